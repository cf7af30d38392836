// The key holder's rotation and conjugation keys through the key-type
// interface: each wraps as the automorphism key of its Galois element, its
// rows are encryptions under the wrapped key's "to" secret expression, and
// it comes back unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "talvorn/client/UserInterface.h"
#include "talvorn/core/KeyTypes.h"
#include "tests/client/ClientTestUtil.h"
#include "tests/client/KeyTestUtil.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::Automorphism;
using testing::ClientSetup;
using testing::ExpectKeyRows;
using testing::PowerOfFive;
using testing::SecretCoefficients;
using testing::ToNttForm;

// The words of a key's rows, b then a per row.
template <typename T>
std::vector<std::vector<T>> RowWords(const EvaluationKey<T>& key) {
  std::vector<std::vector<T>> words;
  for (size_t i = 0; i < key.bx_.size(); ++i) {
    words.emplace_back(key.bx_[i].data(), key.bx_[i].data() + key.bx_[i].size());
    words.emplace_back(key.ax_[i].data(), key.ax_[i].data() + key.ax_[i].size());
  }
  return words;
}

template <typename T>
class UserInterfaceKeyTypesTest : public ::testing::Test {};
TYPED_TEST_SUITE(UserInterfaceKeyTypesTest, talvorn::testing::WordTypes);

TYPED_TEST(UserInterfaceKeyTypesTest, RotationAndConjugationKeysAreAutomorphismKeys) {
  using T = TypeParam;
  ClientSetup<T> s(testing::TinyArgs<T>());
  auto holder = s.Holder(/*seeded=*/true, prng::kShake256);
  const SecretId id = s.parameter->NativeSecretId();
  const RingId ring{kStandard, s.N()};
  const uint64_t two_n = 2 * static_cast<uint64_t>(s.N());
  const int slots = s.parameter->GetMaxNumSlots();
  const std::vector<int64_t> coeffs = SecretCoefficients(s, *holder, id);

  struct Case {
    const char* name;
    int rotation;  // 0: the conjugation key
    NPInfo np;
  } cases[] = {
      {"rotation 1, whole pool", 1, NPInfo(3, 2, 2)},
      {"rotation 2, one aux prime", 2, NPInfo(2, 2, 1)},
      {"last rotation, fewer main primes", slots - 1, NPInfo(1, 2, 2)},
      {"conjugation", 0, NPInfo(3, 2, 2)},
      {"conjugation, fewer terminal primes", 0, NPInfo(3, 1, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int index = c.rotation == 0 ? EvkMap<T>::kConjugationKeyIndex : c.rotation;
    GaloisElement p;
    if (c.rotation == 0) {
      holder->PrepareConjugationKey(index, c.np);
      p = two_n - 1;
    } else {
      holder->PrepareRotationKeyForNP(index, c.rotation, c.np, true);
      p = PowerOfFive(c.rotation, two_n);
    }
    EvaluationKey<T> evk = std::move(holder->MutableEvkMap().at(EvkIndex{index, id}));
    holder->MutableEvkMap().erase(EvkIndex{index, id});
    const auto words = RowWords(evk);
    const std::vector<std::optional<prng::SeedInfo>> seeds = evk.seed_;
    ASSERT_TRUE(seeds[0].has_value());  // a seeded holder keeps the seeds of a
    const NPInfo np = evk.GetNP();
    const PolynomialFormat format = evk.GetFormat();

    const SecretExpr to(id, InverseGaloisElement(p, ring));
    KeySwitchLayout<T> layout(*s.parameter, np, 0, format);
    AutomorphismKey<T> key =
        TakeAutomorphismKey(SwitchingKey<T>(layout, SecretExpr(id, 1), to, std::move(evk)), p);
    key.Validate();
    const AutomorphismKey<T>& ckey = key;
    for (uint64_t r = 0; r < layout.NumDigits(); ++r) {
      EXPECT_EQ(RowAsCiphertext(ckey, r).Secret(), to);
      EXPECT_EQ(RowAsCiphertext(ckey, r).Basis(), layout.Basis());
    }

    SwitchingKey<T> back = TakeSwitchingKey(std::move(key));
    const EvaluationKey<T>& storage = back.Storage();
    EXPECT_EQ(RowWords(storage), words);
    EXPECT_EQ(storage.seed_, seeds);
    EXPECT_EQ(storage.GetNP(), np);
    EXPECT_EQ(storage.GetFormat(), format);
    EXPECT_EQ(storage.GetSecretId(), id);
    EXPECT_EQ(storage.GetSecretAction(), 1u);
    EXPECT_EQ(back.From(), SecretExpr(id, 1));
    EXPECT_EQ(back.To(), to);
    // The rows encrypt P * s under s acted on by p^-1: "to" is the secret
    // they are encrypted under.
    ExpectKeyRows(s, storage, ToNttForm(s, Automorphism(coeffs, to.Action()), np),
                  ToNttForm(s, coeffs, np));
  }
}

}  // namespace
}  // namespace talvorn
