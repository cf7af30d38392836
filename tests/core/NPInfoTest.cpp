/*
 * Exercises NPInfo, a checked triple of main, terminal and aux prime counts, and UncheckedNPInfo,
 * which holds the same counts without checks and converts to NPInfo. The death tests pin which
 * negative field is named first, show that copying, assigning and converting check the source
 * again, and fix the exact output and exit code of Fail.
 */
#include "talvorn/core/NPInfo.h"

#include <gtest/gtest.h>

#include "talvorn/core/Fail.h"
#include "tests/support/DeathTest.h"

namespace talvorn {
namespace {

// GetNumQ adds only the main and terminal counts and GetNumTotal adds aux too, so (3, 2, 1) gives
// 5 and 6; subset and superset compare each count on its own.
TEST(NPInfoTest, CountsAndSubsets) {
  NPInfo zero(0, 0, 0);
  EXPECT_EQ(zero.GetNumQ(), 0);
  EXPECT_EQ(zero.GetNumTotal(), 0);
  NPInfo np(3, 2, 1);
  EXPECT_EQ(np.GetNumQ(), 5);
  EXPECT_EQ(np.GetNumTotal(), 6);
  EXPECT_TRUE(zero.IsSubsetOf(np));
  EXPECT_TRUE(np.IsSupersetOf(zero));
  EXPECT_TRUE(np.IsSubsetOf(np));
  EXPECT_TRUE(np.IsSupersetOf(np));

  // Neither contains the other: subset and superset are not complements.
  NPInfo a(2, 0, 1), b(1, 1, 1);
  EXPECT_FALSE(a.IsSubsetOf(b));
  EXPECT_FALSE(a.IsSupersetOf(b));
  EXPECT_FALSE(b.IsSubsetOf(a));
  EXPECT_FALSE(b.IsSupersetOf(a));
}

// Fields are checked main, terminal, aux and the first negative one is named, so (-1, -1, -1)
// reports main and (0, -1, -1) reports terminal.
TEST(NPInfoDeathTest, NegativeCountsFailInFieldOrder) {
  struct Case {
    int main, ter, aux;
    const char* message;
  } cases[] = {
      {-1, -1, -1, "Negative num_main given"},
      {-1, 0, 0, "Negative num_main given"},
      {0, -1, -1, "Negative num_ter given"},
      {0, 0, -1, "Negative num_aux given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FAIL(NPInfo(c.main, c.ter, c.aux), c.message);
  }
}

TEST(NPInfoDeathTest, CopyChecksTheSourceBeforeWriting) {
  NPInfo bad(1, 1, 1);
  // The fields are public, so a direct write skips the constructor's check; copy construction and
  // copy assignment then refuse the source.
  bad.num_aux = -1;
  EXPECT_FAIL(NPInfo copy(bad), "Negative num_aux given");
  NPInfo target(4, 5, 6);
  EXPECT_FAIL(target = bad, "Negative num_aux given");
  bad.num_aux = 1;
  bad.num_ter = -2;
  EXPECT_FAIL(target = bad, "Negative num_ter given");
  EXPECT_EQ(target, NPInfo(4, 5, 6));
}

TEST(FailDeathTest, WritesOneLineAndExitsWithOne) {
  EXPECT_FAIL(Fail("x"), "x");
  // Fail writes "ERROR: ", the message and one newline to stderr, then exits with status 1; StrEq
  // demands exactly that text.
  EXPECT_EXIT(Fail("x"), ::testing::ExitedWithCode(1), ::testing::StrEq("ERROR: x\n"));
}

TEST(UncheckedNPInfoTest, RecordsKeepNegativeCountsThroughCopies) {
  UncheckedNPInfo np(-1, -2, -3);
  UncheckedNPInfo copy(np);
  UncheckedNPInfo moved(std::move(copy));
  UncheckedNPInfo assigned;
  assigned = moved;
  EXPECT_EQ(assigned.num_main, -1);
  EXPECT_EQ(assigned.num_ter, -2);
  EXPECT_EQ(assigned.num_aux, -3);
  const NPInfo& as_np = assigned;
  // The negative counts are summed as they stand: -1 + -2 + -3 gives -6.
  EXPECT_EQ(as_np.GetNumTotal(), -6);
  assigned = NPInfo(1, 2, 3);
  EXPECT_EQ(assigned, NPInfo(1, 2, 3));
  // A default UncheckedNPInfo holds zero in every count.
  EXPECT_EQ(UncheckedNPInfo(), NPInfo(0, 0, 0));
}

TEST(UncheckedNPInfoDeathTest, ConvertingToAPlainNPInfoChecks) {
  const UncheckedNPInfo np(0, -2, 0);
  // Building a plain NPInfo from the unchecked record runs the same negative-count check.
  EXPECT_FAIL(NPInfo checked(np), "Negative num_ter given");
}

}  // namespace
}  // namespace talvorn
