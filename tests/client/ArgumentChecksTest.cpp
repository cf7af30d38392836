// Values that make no sense where they enter the library: each call ends the
// process through Fail with a message that names the operation and the
// value, like every other failed check.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "talvorn/client/EvkMap.h"
#include "talvorn/client/EvkRequest.h"
#include "talvorn/client/Random.h"
#include "talvorn/client/UserInterface.h"
#include "talvorn/core/KeyMode.h"
#include "talvorn/core/Parameter.h"
#include "talvorn/core/ParameterBasis.h"
#include "talvorn/prng/ShakeExpanders.h"
#include "tests/client/ClientTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/ParameterFixtures.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

template <typename T>
class ArgumentChecksDeathTest : public ::testing::Test {
 protected:
  ArgumentChecksDeathTest() : s_(testing::TinyArgs<T>()) {}

  testing::ClientSetup<T> s_;
};
TYPED_TEST_SUITE(ArgumentChecksDeathTest, testing::WordTypes);

TYPED_TEST(ArgumentChecksDeathTest, NonsenseValuesAreRefusedByName) {
  using T = TypeParam;
  Parameter<T>& p = *this->s_.parameter;
  const auto holder = this->s_.Holder();
  const SecretId native = p.NativeSecretId();
  const RingType seven = static_cast<RingType>(7);
  const KeyMode ninety_nine = static_cast<KeyMode>(99);
  const std::string ring = " is neither kStandard (0) nor kConjugateInvariant (1)";
  const std::string mode = " is not kAmbient (0), kPreferDefaultKey (1) or kLevelSpecific (2)";
  const std::string q_limbs = std::to_string(p.GetMaxNumQ());
  const std::string top = std::to_string(p.max_level_);
  struct Case {
    std::string message;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      // An unbounded budget would admit keys of any modulus; NaN fails the
      // positivity test already.
      {"SetMaxLogPQ: budget inf must be finite", [&] { p.SetMaxLogPQ(HUGE_VAL); }},
      {"SetMaxLogPQ: budget must be positive", [&] { p.SetMaxLogPQ(-HUGE_VAL); }},
      {"SetMaxLogPQ: budget must be positive", [&] { p.SetMaxLogPQ(std::nan("")); }},
      // Ring types: the parameter set, the shared basis, the adjacent-ring key
      // indices (type 7 at level 0 would be the index of level 3's key).
      {"Parameter: ring type 7" + ring,
       [&] {
         testing::ParameterArgs<T> args = testing::TinyArgs<T>();
         args.ring = seven;
         args.Build();
       }},
      {"ParameterBasis: ring type 7" + ring,
       [&] {
         ParameterBasis<T>({seven, 8}, p.main_primes_, p.terminal_primes_, p.aux_primes_);
       }},
      {"AdjacentRingKeyIndex: ring type 7" + ring, [&] { EvkMap<T>::PromotionKeyIndex(0, seven); }},
      {"AdjacentRingKeyIndex: ring type -1" + ring,
       [&] { EvkMap<T>::DescentKeyIndex(0, static_cast<RingType>(-1)); }},
      // Key modes, given or ambient, in the resolver, the requests and the
      // key store's lookups.
      {"ResolveKeySwitchConfig: key mode 99" + mode,
       [&] { p.ResolveKeySwitchConfig(0, ninety_nine, false, native); }},
      {"ResolveKeySwitchConfig: ambient key mode 99" + mode,
       [&] {
         AmbientKeyMode() = ninety_nine;
         p.ResolveKeySwitchConfig(0, kAmbient, false, native);
       }},
      {"AddRequest: key mode 99" + mode,
       [&] { holder->PrepareRotationKey(1, native, -1, false, ninety_nine); }},
      {"GetMultiplicationKey: key mode 99" + mode,
       [&] { holder->GetEvkMap().GetMultiplicationKey(native, p, 0, ninety_nine); }},
      {"GetConjugationKey: key mode -4" + mode,
       [&] { holder->GetEvkMap().GetConjugationKey(native, p, 0, static_cast<KeyMode>(-4)); }},
      {"GetRotationKey: key mode 99" + mode,
       [&] { holder->GetRotationKey(1, 0, native, ninety_nine); }},
      // Windows of the prepared secret from a limb it has.
      {"MainSecretConstView: first limb 999 is not between 0 and the secret's " + q_limbs +
           " Q limbs",
       [&] { holder->MainSecretConstView(native, 999); }},
      {"MainSecretView: first limb -1 is not between 0 and the secret's " + q_limbs + " Q limbs",
       [&] { holder->MainSecretView(native, -1); }},
      // Levels of the table, and -1 for the short base.
      {"GetNPForEvk: level 1000 is not between -1 and " + top, [&] { holder->GetNPForEvk(1000); }},
      {"GetNPForEvk: level -2 is not between -1 and " + top, [&] { holder->GetNPForEvk(-2); }},
      {"SampleWithoutReplacement: cannot draw 4 distinct values from the 3 values of [5, 7]",
       [&] {
         const prng::Seed seed{};
         prng::Prng rng(prng::ShakeExpander<prng::Shake256Ops>(seed.data()));
         int out[4];
         Random::SampleWithoutReplacement<int>(out, 4, 5, 7, rng);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FAIL(c.call(), c.message);
  }
  // The edges pass: a window of the aux limbs alone, the short base.
  const DvConstView<T> aux_only = holder->MainSecretConstView(native, p.GetMaxNumQ());
  EXPECT_EQ(aux_only.QSize(), 0);
  EXPECT_EQ(aux_only.AuxSize(), p.degree_ * p.GetMaxNumAux());
  EXPECT_EQ(holder->GetNPForEvk(-1), p.LevelToNP(-1, p.GetSSENumAux()));
}

}  // namespace
}  // namespace talvorn
