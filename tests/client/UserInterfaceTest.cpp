/*
 * Checks how UserInterface derives its secrets and exposes its state, once for each word type in
 * WordTypes. Each test builds a ClientSetup from ParameterArgs and makes key holders through its
 * Holder helper. Holder takes a flag, a stream backend, an optional secret seed and an optional
 * lower holder. Secrets are read back through MainSecretConstView, either as raw words or as
 * centred coefficients per prime. The tests pin a known-answer native secret, determinism from the
 * seed across backends, Hamming weights, extension from a lower ring, the multi-ring key-map view,
 * construction refusals and two client_internal helpers.
 */
#include "talvorn/client/UserInterface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "talvorn/client/UserInterfaceInternal.h"
#include "tests/client/ClientTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::ChainArgs;
using testing::ClientSetup;
using testing::CountingSeed;
using testing::ParameterArgs;
using testing::Ternary;

// N = 128 with 13 primes of 30 bits (1 mod 256), the largest ones: 2
// terminal, 8 main, 3 aux; both word types hold them.
template <typename T>
ParameterArgs<T> KnownAnswerArgs() {
  ParameterArgs<T> args;
  // log_degree 7 gives N = 2^7 = 128, and the scale 2^30 matches the prime size.
  args.log_degree = 7;
  args.scale = std::ldexp(1.0, 30);
  args.max_residual_level = 1;
  for (int m = 0; m <= 8; ++m) args.levels.emplace_back(m, 2);
  // 2 terminal + 8 main + 3 aux = 13 primes, the limb count the known-answer test asserts.
  args.terminal = {1073738753, 1073736449};
  args.main = {1073734913, 1073732609, 1073731073, 1073730817,
               1073726977, 1073716993, 1073713409, 1073707009};
  args.aux = {1073702657, 1073702401, 1073698817};
  args.additional_base = {0, 1};
  args.default_num_aux = -1;
  args.ring = kStandard;
  return args;
}

// Computed once by a separate model from the documented derivation (the
// 94-byte transcript over the two-round prime digest, SHAKE256 of it as the
// stream seed, positions by partial shuffle then signs), with secret seed
// bytes (7i + 3) mod 256, native id 0 and weight 64; not by this library.
const char* const kKnownNativeSecret =
    "0-0000-0--+0+0-0000-0+-0000-+-00000+0+++++0+0+000-0--0-0+--++0000-++++-0-+0+00-+00-+--+-00-"
    "00-00-0000++-0-000+0+0--0+-00-00++00-";

// Byte i is (7i + 3) mod 256, so the seed starts 3, 10, 17, 24. The pattern must stay in step with
// the one kKnownNativeSecret was computed from.
prng::Seed KnownSeed() {
  prng::Seed seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>((7 * i + 3) % 256);
  return seed;
}

// Centres the native secret's words from offset 0, giving one coefficient vector per limb of the
// pool, so a ternary secret reads as -1, 0 and +1.
template <typename T>
std::vector<std::vector<int64_t>> NativeSecret(const ClientSetup<T>& s,
                                               const UserInterface<T>& ui) {
  return testing::CentredCoefficients(
      s, ui.MainSecretConstView(s.parameter->NativeSecretId(), 0).data(), s.Pool());
}

// Copies N words for each of the pool's GetNumTotal primes from the start of the view, so holders
// are compared on the stored words themselves, not only on centred values.
template <typename T>
std::vector<T> SecretWords(const ClientSetup<T>& s, const UserInterface<T>& ui, SecretId id) {
  const T* data = ui.MainSecretConstView(id, 0).data();
  return std::vector<T>(data, data + static_cast<size_t>(s.N()) * s.Pool().GetNumTotal());
}

template <typename T>
class UserInterfaceTest : public ::testing::Test {};
// Every typed test below runs once per word type listed in WordTypes.
TYPED_TEST_SUITE(UserInterfaceTest, talvorn::testing::WordTypes);

TYPED_TEST(UserInterfaceTest, NativeSecretMatchesKnownAnswer) {
  const ClientSetup<TypeParam> s(KnownAnswerArgs<TypeParam>());
  const auto ui = s.Holder(false, prng::kShake128, KnownSeed());
  const auto limbs = NativeSecret(s, *ui);
  // One limb per prime: 2 terminal + 8 main + 3 aux.
  ASSERT_EQ(limbs.size(), 13u);
  // The secret is one ternary polynomial reduced by each prime, so every centred limb must equal
  // the same fixed answer.
  for (const auto& limb : limbs) {
    EXPECT_EQ(limb, Ternary<int64_t>(kKnownNativeSecret));
  }
  // A supplied seed is reported back unchanged.
  EXPECT_EQ(ui->GetSecretSeed(), KnownSeed());
}

TYPED_TEST(UserInterfaceTest, SameSeedSameSecretsWhateverTheStreamArguments) {
  const ClientSetup<TypeParam> s(testing::MidArgs<TypeParam>());
  const prng::Seed seed = CountingSeed(1, 1);
  const auto a = s.Holder(false, prng::kShake128, seed);
  // b differs from a in both the flag and the backend. c passes backend value 4, which is accepted
  // here with the flag false, although ConstructionRefusals shows it refused when the flag is
  // true.
  const auto b = s.Holder(true, prng::kAes256Ctr, seed);
  const auto c = s.Holder(false, static_cast<prng::Backend>(4), seed);
  const SecretId native = s.parameter->NativeSecretId();
  EXPECT_EQ(SecretWords(s, *a, native), SecretWords(s, *b, native));
  EXPECT_EQ(SecretWords(s, *a, native), SecretWords(s, *c, native));
  // Re-preparing recomputes the same form.
  b->PrepareMainSecret(native);
  EXPECT_EQ(SecretWords(s, *a, native), SecretWords(s, *b, native));

  // Another seed, or another prime in the pool, gives another secret.
  const auto d = s.Holder(false, prng::kShake128, CountingSeed(2, 1));
  EXPECT_NE(NativeSecret(s, *a)[0], NativeSecret(s, *d)[0]);
  ParameterArgs<TypeParam> other_args = testing::MidArgs<TypeParam>();
  // Only the aux list is shortened, so N and the seed stay the same and any change in limb 0 must
  // come from the pool.
  other_args.aux.pop_back();
  const ClientSetup<TypeParam> other(other_args);
  const auto e = other.Holder(false, prng::kShake128, seed);
  EXPECT_NE(NativeSecret(s, *a)[0], NativeSecret(other, *e)[0]);
}

TYPED_TEST(UserInterfaceTest, NativeSecretHasTheRegisteredWeight) {
  const ClientSetup<TypeParam> s(testing::MidArgs<TypeParam>());
  // Holder() draws a fresh seed, so the coefficients differ from run to run and only their
  // properties are checked.
  const auto ui = s.Holder();
  const auto limbs = NativeSecret(s, *ui);
  int weight = 0;
  for (int64_t c : limbs[0]) {
    // ASSERT stops at the first coefficient outside {-1, 0, 1} instead of reporting the whole
    // limb.
    ASSERT_TRUE(c == 0 || c == 1 || c == -1);
    weight += c != 0;
  }
  EXPECT_EQ(weight, s.parameter->GetDenseHammingWeight());
  // Every limb equals limb 0, as the same ternary polynomial is stored under each prime.
  for (const auto& limb : limbs) EXPECT_EQ(limb, limbs[0]);
  // Fresh secret seeds differ between key holders.
  EXPECT_NE(ui->GetSecretSeed(), s.Holder()->GetSecretSeed());
}

TYPED_TEST(UserInterfaceTest, SparseSecretIsPreparedOnRequest) {
  const ClientSetup<TypeParam> s(testing::MidArgs<TypeParam>());
  // This precondition guards the test: without sparse-secret encapsulation in MidArgs there is no
  // sparse id to prepare.
  ASSERT_TRUE(s.parameter->IsUsingSparseSecretEncapsulation());
  const SecretId sparse = s.parameter->SparseSecretId();
  const auto ui = s.Holder(false, prng::kShake128, CountingSeed(5, 3));
  EXPECT_TRUE(ui->HasSecret(s.parameter->NativeSecretId()));
  // Only the native secret exists after construction; the sparse one exists only after
  // PrepareMainSecret.
  EXPECT_FALSE(ui->HasSecret(sparse));
  ui->PrepareMainSecret(sparse);
  EXPECT_TRUE(ui->HasSecret(sparse));
  const auto limbs =
      testing::CentredCoefficients(s, ui->MainSecretConstView(sparse, 0).data(), s.Pool());
  int weight = 0;
  for (int64_t c : limbs[0]) weight += c != 0;
  EXPECT_EQ(weight, s.parameter->GetSparseHammingWeight());
  // Deterministic from the seed too.
  const auto again = s.Holder(true, prng::kShake256, CountingSeed(5, 3));
  again->PrepareMainSecret(sparse);
  EXPECT_EQ(SecretWords(s, *ui, sparse), SecretWords(s, *again, sparse));
}

TYPED_TEST(UserInterfaceTest, SecretStreamsDependOnIdAndWeight) {
  ParameterArgs<TypeParam> args = testing::MidArgs<TypeParam>();
  const ClientSetup<TypeParam> s(args);
  const auto ui = s.Holder(false, prng::kShake128, CountingSeed(0, 1));
  // Returns the first uniform word the stream yields for the bound ~0.
  auto draw = [](prng::Prng stream) { return stream.SampleUniformWord<uint64_t>(~uint64_t{0}); };
  const uint64_t native = draw(ui->SecretPrng(0));
  // Two streams made for id 0 yield the same first word, so each SecretPrng call starts again from
  // the seed.
  EXPECT_EQ(native, draw(ui->SecretPrng(0)));
  EXPECT_NE(native, draw(ui->SecretPrng(1)));
  // The same id with another Hamming weight.
  const ClientSetup<TypeParam> heavier(args);
  // Same args and seed, but the dense weight is lowered by 2. The first word must change, so the
  // weight enters the stream derivation.
  heavier.parameter->SetDenseHammingWeight(s.parameter->GetDenseHammingWeight() - 2);
  const auto other = heavier.Holder(false, prng::kShake128, CountingSeed(0, 1));
  EXPECT_NE(native, draw(other->SecretPrng(0)));
}

TYPED_TEST(UserInterfaceTest, ExtendsTheSecretOfALowerKeyHolder) {
  // Lower ring N = 2^11 (weight 2^10), upper N = 2^12 (weight 2^11), and a
  // second doubling up to 2^13.
  const ClientSetup<TypeParam> lower(ChainArgs<TypeParam>(11, kStandard, 30, 2, 2, 1, 1));
  const ClientSetup<TypeParam> upper(ChainArgs<TypeParam>(12, kStandard, 30, 2, 2, 1, 1));
  const ClientSetup<TypeParam> top(ChainArgs<TypeParam>(13, kStandard, 30, 2, 2, 1, 1));
  const auto low = lower.Holder(false, prng::kShake128, CountingSeed(9, 1));
  // Passing low makes this holder extend low's native secret instead of drawing an independent
  // one.
  const auto up = upper.Holder(false, prng::kShake128, CountingSeed(10, 1), low.get());
  const auto up_again = upper.Holder(true, prng::kAes128Ctr, CountingSeed(10, 1), low.get());
  // top extends low directly across two doublings, from 2^11 to 2^13.
  const auto topmost = top.Holder(false, prng::kShake128, CountingSeed(11, 1), low.get());
  const auto l = NativeSecret(lower, *low)[0];
  const auto u = NativeSecret(upper, *up)[0];
  const auto t = NativeSecret(top, *topmost)[0];
  int weight_u = 0, weight_t = 0;
  // Coefficient i of the lower secret reappears at index 2i one doubling up and at 4i two
  // doublings up. For example, l[3] must equal u[6] and t[12].
  for (size_t i = 0; i < l.size(); ++i) {
    ASSERT_EQ(u[2 * i], l[i]);
    ASSERT_EQ(t[4 * i], l[i]);
  }
  for (int64_t c : u) weight_u += c != 0;
  for (int64_t c : t) weight_t += c != 0;
  // Besides the embedded lower coefficients, the added ones must bring each nonzero count to that
  // ring's own dense weight.
  EXPECT_EQ(weight_u, upper.parameter->GetDenseHammingWeight());
  EXPECT_EQ(weight_t, top.parameter->GetDenseHammingWeight());
  // The same seed and lower holder with another flag and backend give the same extended secret.
  EXPECT_EQ(NativeSecret(upper, *up), NativeSecret(upper, *up_again));
}

TYPED_TEST(UserInterfaceTest, AccessorsAndInitialState) {
  const ClientSetup<TypeParam> s(testing::MidArgs<TypeParam>());
  const auto ui = s.Holder(true, prng::kShake256);
  // The holder made with true reports IsSeeded, and the default Holder() does not.
  EXPECT_TRUE(ui->IsSeeded());
  EXPECT_FALSE(s.Holder()->IsSeeded());
  EXPECT_EQ(ui->GetEncodingMode(), kSlots);
  // The mode is stored as given, so 7 is read back unchanged.
  ui->SetEncodingMode(static_cast<EncodingMode>(7));
  EXPECT_EQ(ui->GetEncodingMode(), static_cast<EncodingMode>(7));
  EXPECT_TRUE(ui->GetEvkMap().empty());
  EXPECT_FALSE(ui->HasMultiplicationKey(s.parameter->NativeSecretId()));
  EXPECT_FALSE(ui->HasSecret(7));
  // The holder refers to the setup's own context object, as the address comparison shows.
  EXPECT_EQ(&ui->GetContext(), s.context.get());
  // The second argument selects a limb: limb 1 starts N words after limb 0.
  EXPECT_EQ(ui->MainSecretConstView(0, 1).data(), ui->MainSecretConstView(0, 0).data() + s.N());
  // Id 1 has no main secret yet, so the lookup throws std::out_of_range.
  EXPECT_THROW(ui->MainSecretConstView(1, 0), std::out_of_range);
}

TYPED_TEST(UserInterfaceTest, MultiRingViewPointsAtEachKeyStore) {
  const ClientSetup<TypeParam> lower(ChainArgs<TypeParam>(11, kStandard, 30, 2, 2, 1, 1));
  const ClientSetup<TypeParam> upper(ChainArgs<TypeParam>(12, kStandard, 30, 2, 2, 1, 1));
  std::vector<std::unique_ptr<UserInterface<TypeParam>>> chain;
  chain.push_back(lower.Holder());
  // std::nullopt lets the upper holder draw its own seed while still extending chain[0].
  chain.push_back(upper.Holder(false, prng::kShake128, std::nullopt, chain[0].get()));
  // The view maps each holder's RingId to the address of that holder's key map, so its entries
  // stay valid only while the holders in chain exist.
  const auto view = UserInterface<TypeParam>::GetMultiRingEvkMapView(chain);
  ASSERT_EQ(view.size(), 2u);
  // 2048 = 2^11 and 4096 = 2^12 come from the log degrees passed to ChainArgs.
  EXPECT_EQ(view.at(RingId{kStandard, 2048}), &chain[0]->GetEvkMap());
  EXPECT_EQ(view.at(RingId{kStandard, 4096}), &chain[1]->GetEvkMap());
}

TEST(UserInterfaceHelpersTest, RingLabels) {
  // The label is a ring-type letter followed by log2 N: 65536 = 2^16 gives N16, and 2048 = 2^11 on
  // the conjugate-invariant ring gives C11.
  EXPECT_EQ(client_internal::RingLabel({kStandard, 65536}), "N16");
  EXPECT_EQ(client_internal::RingLabel({kConjugateInvariant, 2048}), "C11");
  EXPECT_EQ(client_internal::RingLabel({kStandard, 0}), "N32");
}

// Eight threads call GenerateSeed concurrently, and each writes only its own slot, so the vector
// needs no lock. The threads are joined before any comparison.
TEST(UserInterfaceHelpersTest, FreshSeedsFromManyThreads) {
  std::vector<prng::Seed> seeds(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seeds.size(); ++i) {
    threads.emplace_back([&seeds, i] { seeds[i] = client_internal::GenerateSeed(); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < seeds.size(); ++i) {
    // All 28 pairs of the eight seeds must differ.
    for (size_t j = i + 1; j < seeds.size(); ++j) EXPECT_NE(seeds[i], seeds[j]);
  }
}

template <typename T>
class UserInterfaceDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(UserInterfaceDeathTest, talvorn::testing::WordTypes);

TYPED_TEST(UserInterfaceDeathTest, ConstructionRefusals) {
  using T = TypeParam;
  const ClientSetup<T> s(testing::MidArgs<T>());
  EXPECT_FAIL(s.Holder(true, static_cast<prng::Backend>(4)), "Prng: unknown backend :(");

  // A native weight below twice the lower weight.
  const ClientSetup<T> lower(ChainArgs<T>(11, kStandard, 30, 2, 2, 1, 1));
  const ClientSetup<T> upper(ChainArgs<T>(12, kStandard, 30, 2, 2, 1, 1));
  // 2047 is one below 2 * 1024, the least weight allowed when extending from the lower ring's
  // weight of 1024.
  upper.parameter->SetDenseHammingWeight(2047);
  const auto low = lower.Holder();
  EXPECT_FAIL(upper.Holder(false, prng::kShake128, std::nullopt, low.get()),
              "UserInterface: native secret: Hamming weight 2047 at degree 4096 must be at least "
              "2048 for source degree 2048 with weight 1024; native weights must at least double "
              "at every extension");
  // A lower key holder on a ring that is not smaller.
  const auto same = upper.Holder();
  // Both holders use degree 4096, so the source is not below the destination.
  EXPECT_FAIL(upper.Holder(false, prng::kShake128, std::nullopt, same.get()),
              "UserInterface: native secret: source degree must be a power of two at least 2 "
              "and below the destination degree");

  std::vector<std::unique_ptr<UserInterface<T>>> chain;
  chain.push_back(lower.Holder());
  // A null holder in the chain is refused.
  chain.push_back(nullptr);
  EXPECT_FAIL(UserInterface<T>::GetMultiRingEvkMapView(chain),
              "GetMultiRingEvkMapView: null client in chain");
  // Two holders on ring 2048 would share one key in the view, so the chain is refused.
  chain[1] = lower.Holder();
  EXPECT_FAIL(UserInterface<T>::GetMultiRingEvkMapView(chain),
              "GetMultiRingEvkMapView: duplicate ring in client chain");
}

}  // namespace
}  // namespace talvorn
