#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // ctest runs each binary as a few processes that split its cases (gtest
  // sharding), so one process runs many cases in turn. The fast death-test
  // style (fork without re-executing the binary) is far cheaper under ASan
  // and safe as long as no thread is alive when a death test forks: tests
  // join the threads they start, and the tests that leave threads running
  // start them inside the death-test child.
  GTEST_FLAG_SET(death_test_style, "fast");
  return RUN_ALL_TESTS();
}
