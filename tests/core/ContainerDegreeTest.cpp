// The process-wide default degree of containers. Every case runs in a child
// process, so the one-shot value never leaks into other tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "talvorn/core/Container.h"
#include "talvorn/core/EvaluationKey.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

// The other word type, whose default degree is separate.
template <typename T>
using OtherWord = std::conditional_t<std::is_same_v<T, uint32_t>, uint64_t, uint32_t>;

template <typename T>
class ContainerDegreeDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(ContainerDegreeDeathTest, talvorn::testing::WordTypes);

TYPED_TEST(ContainerDegreeDeathTest, SetOnceThenRefusesAnotherValue) {
  using C = Container<TypeParam>;
  EXPECT_FAIL(
      {
        C::SetDegree(65536);
        C::SetDegree(65536);
        C::SetDegree(32768);
      },
      "Container degree is already 65536, cannot also be 32768");
  EXPECT_FAIL(
      {
        C::SetDegree(2);
        C::SetDegree(1 << 30);
      },
      "Container degree is already 2, cannot also be 1073741824");
  EXPECT_FAIL(C::SetDegree(0), "IsPowOfTwo only accepts positive values");
  EXPECT_FAIL(C::SetDegree(-65536), "IsPowOfTwo only accepts positive values");
  EXPECT_FAIL(C::SetDegree(48), "Container degree must be a power of two");
  // The shape of the value is checked before the one-shot rule.
  EXPECT_FAIL(
      {
        C::SetDegree(65536);
        C::SetDegree(48);
      },
      "Container degree must be a power of two");
  // Each word type has its own default.
  EXPECT_FAIL(
      {
        C::SetDegree(65536);
        Container<OtherWord<TypeParam>>::SetDegree(32768);
        C::SetDegree(32768);
      },
      "Container degree is already 65536, cannot also be 32768");
}

// A negative degree takes the default: 0 before SetDegree, the set value
// after, for this word type only.
TYPED_TEST(ContainerDegreeDeathTest, NegativeDegreeTakesTheDefault) {
  using T = TypeParam;
  auto run = [] {
    Plaintext<T> before(NPInfo(1, 0, 0), -1, kStandard);
    Container<T>::SetDegree(65536);
    Plaintext<T> after(NPInfo(1, 0, 0), -1, kConjugateInvariant);
    Ciphertext<T> ct(NPInfo(0, 0, 0), false, -7, kStandard);
    EvaluationKey<T> key(NPInfo(0, 0, 0), 1, -1, kStandard);
    Secret<T> explicit_degree(NPInfo(0, 0, 0), 16, kStandard);
    Plaintext<OtherWord<T>> other(NPInfo(0, 0, 0), -1, kStandard);
    std::fprintf(stderr, "%d %d %d %d %d %d %d %d %d\n", before.GetRingDegree(),
                 before.GetNumSlots(), after.GetRingDegree(), after.Buffer().size(),
                 after.GetNumSlots(), ct.GetRingDegree(), key.GetRingDegree(),
                 explicit_degree.GetRingDegree(), other.GetRingDegree());
    std::exit(Container<T>::DefaultDegree() == 65536 ? 0 : 2);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
              talvorn::testing::LastLineIs("0 0 65536 65536 65536 65536 65536 16 0"));
}

// Several context creations may set the same degree at once.
TYPED_TEST(ContainerDegreeDeathTest, ConcurrentEqualValuesAgree) {
  using T = TypeParam;
  auto run = [] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { Container<T>::SetDegree(4096); });
    for (auto& t : threads) t.join();
    std::fprintf(stderr, "%d\n", Container<T>::DefaultDegree());
    std::exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), talvorn::testing::LastLineIs("4096"));
}

}  // namespace
}  // namespace talvorn
