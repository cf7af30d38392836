// Ciphertext maps between adjacent rings: the words against the shuffles
// written out here, the metadata of the result, round trips through key
// holders, and every refusal in order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "talvorn/arith/ElementWise.h"
#include "talvorn/client/ClientContext.h"
#include "talvorn/client/UserInterface.h"
#include "tests/client/AdjacentTestUtil.h"
#include "tests/client/ClientTestUtil.h"
#include "tests/client/KeyTestUtil.h"
#include "tests/support/DeathTest.h"
#include "tests/support/HostWords.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::CentredCoefficients;
using testing::ClientSetup;
using testing::HostWords;
using testing::LowerRingArgs;
using testing::SecretCoefficients;
using testing::Spread;
using testing::ToNttForm;
using testing::UpperRingArgs;

// A ciphertext of s's ring over np with uniform words below each prime.
template <typename T>
Ciphertext<T> RandomCiphertext(const ClientSetup<T>& s, const NPInfo& np, uint64_t seed) {
  // Made without rx and bound to s's basis. Words are written limb-major, so limb l's N words
  // start at l * N, the layout the tests below index by hand.
  Ciphertext<T> ct = s.context->NewCiphertext(np, false);
  const std::vector<T> primes = s.parameter->GetPrimeVector(np);
  std::mt19937_64 rng(seed);
  for (DeviceVector<T>* c : {&ct.bx_, &ct.ax_}) {
    for (int l = 0; l < np.GetNumTotal(); ++l) {
      for (int i = 0; i < s.N(); ++i) {
        // Reducing modulo the limb's own prime keeps every word a valid residue. For 32-bit words
        // the 64-bit draw is reduced before the narrowing cast, so no word reaches q.
        c->data()[static_cast<size_t>(l) * s.N() + i] =
            static_cast<T>(rng() % primes[static_cast<size_t>(l)]);
      }
    }
  }
  // A scale and slot count that no factory sets, so ExpectMetadata can tell that the maps carry
  // them over rather than resetting them.
  ct.SetScale(1234.5);
  ct.SetNumSlots(8);
  return ct;
}

// Checks what a map must produce besides its words: the destination's NP at the same level with no
// aux limbs, and the destination's ring and its very basis object (pointer equality). It also
// requires no secret id (-1, since RandomCiphertext never sets one), identity action 1,
// RandomCiphertext's scale and slot count, and neither rx nor a seed.
template <typename T>
void ExpectMetadata(const Ciphertext<T>& out, const ClientSetup<T>& destination, int level) {
  EXPECT_EQ(out.GetNP(), destination.parameter->LevelToNP(level, 0));
  EXPECT_EQ(out.GetRingType(), destination.context->GetRingId().type);
  EXPECT_EQ(out.GetRingDegree(), destination.N());
  EXPECT_EQ(out.GetParameters().get(), destination.parameter->GetBasisParameters().get());
  EXPECT_EQ(out.GetSecretId(), -1);
  EXPECT_EQ(out.GetSecretAction(), 1u);
  EXPECT_EQ(out.GetScale(), 1234.5);
  EXPECT_EQ(out.GetNumSlots(), 8);
  EXPECT_FALSE(out.HasRx());
  EXPECT_FALSE(out.seed_.has_value());
}

template <typename T>
class ClientContextAdjacentTest : public ::testing::Test {};
TYPED_TEST_SUITE(ClientContextAdjacentTest, talvorn::testing::WordTypes);

// The (lower, upper) pairs the maps accept. In all three the upper ring has twice the lower ring's
// words per limb, as the expected vectors below assume.
struct RingPair {
  RingType lower, upper;
};
constexpr RingPair kAdjacentPairs[] = {
    {kStandard, kStandard},
    {kConjugateInvariant, kConjugateInvariant},
    {kConjugateInvariant, kStandard},
};

// The maps act on NTT-form words directly. Equal types duplicate each word: with n = 4, word 1 of
// a limb lands at upper positions 2 and 3. Conjugate-invariant under standard mirrors it instead:
// word 1 lands at 1 and at 2n - 1 - 1 = 6.
TYPED_TEST(ClientContextAdjacentTest, EmbeddingDuplicatesOrMirrorsEveryWord) {
  using T = TypeParam;
  for (const RingPair& pair : kAdjacentPairs) {
    SCOPED_TRACE(::testing::Message() << "lower " << pair.lower << " upper " << pair.upper);
    const auto up_args = UpperRingArgs<T>(8, pair.upper);
    const ClientSetup<T> upper(up_args);
    const ClientSetup<T> lower(LowerRingArgs(up_args, pair.lower));
    const int n = lower.N();
    // Level 1 with no aux limbs; the output must stay at level 1 of the upper table.
    const Ciphertext<T> ct = RandomCiphertext(lower, lower.parameter->LevelToNP(1, 0), 3);
    const Ciphertext<T> out = upper.context->EmbedFromLowerRing(*lower.context, ct);
    ExpectMetadata(out, upper, 1);
    const int limbs = ct.GetNP().GetNumTotal();
    // Both components share one layout, and upper limb l starts at 2 * l * n because the upper
    // degree is 2n.
    for (const auto& [src, dst] : {std::pair{&ct.bx_, &out.bx_}, std::pair{&ct.ax_, &out.ax_}}) {
      std::vector<T> expected(static_cast<size_t>(2 * n * limbs));
      for (int l = 0; l < limbs; ++l) {
        for (int i = 0; i < n; ++i) {
          const T w = src->data()[static_cast<size_t>(l * n + i)];
          if (pair.lower == pair.upper) {
            expected[static_cast<size_t>(2 * l * n + 2 * i)] = w;
            expected[static_cast<size_t>(2 * l * n + 2 * i + 1)] = w;
          } else {
            expected[static_cast<size_t>(2 * l * n + i)] = w;
            expected[static_cast<size_t>(2 * l * n + 2 * n - 1 - i)] = w;
          }
        }
      }
      EXPECT_EQ(HostWords(*dst), expected);
    }
  }
}

TYPED_TEST(ClientContextAdjacentTest, ExtractionKeepsEvenCoefficientsOrFoldsConjugatePairs) {
  using T = TypeParam;
  for (const RingPair& pair : kAdjacentPairs) {
    SCOPED_TRACE(::testing::Message() << "lower " << pair.lower << " upper " << pair.upper);
    const auto up_args = UpperRingArgs<T>(8, pair.upper);
    const ClientSetup<T> upper(up_args);
    const ClientSetup<T> lower(LowerRingArgs(up_args, pair.lower));
    // Here n is the upper degree, so each output limb has n / 2 words.
    const int n = upper.N();
    const NPInfo np = upper.parameter->LevelToNP(1, 0);
    const std::vector<T> primes = upper.parameter->GetPrimeVector(np);
    // For mismatched types the words stay uniform random, since the expected fold is computed on
    // the words themselves.
    Ciphertext<T> ct = RandomCiphertext(upper, np, 5);
    // Equal types: b and a come from known coefficients, whose even ones
    // must come out in the lower ring's transform.
    std::vector<std::vector<int64_t>> coefficients;
    if (pair.lower == pair.upper) {
      std::mt19937_64 rng(11);
      for (DeviceVector<T>* c : {&ct.bx_, &ct.ax_}) {
        std::vector<int64_t> poly(static_cast<size_t>(n));
        // Small centred coefficients in [-1000, 1000], kept as plain integers so the even ones can
        // be transformed again on their own.
        for (int64_t& v : poly) v = static_cast<int64_t>(rng() % 2001) - 1000;
        const std::vector<T> form = ToNttForm(upper, poly, np);
        // The NTT form overwrites the random words of every limb, so ct's b and a are exactly
        // these polynomials.
        std::copy(form.begin(), form.end(), c->data());
        coefficients.push_back(poly);
      }
    }
    const Ciphertext<T> out = lower.context->ExtractFromUpperRing(*upper.context, ct);
    ExpectMetadata(out, lower, 1);
    const int limbs = np.GetNumTotal();
    // Counts components in the order bx then ax, matching the order the coefficients were pushed
    // above. It is read only for equal types.
    int component = 0;
    for (const auto& [src, dst] : {std::pair{&ct.bx_, &out.bx_}, std::pair{&ct.ax_, &out.ax_}}) {
      std::vector<T> expected;
      if (pair.lower == pair.upper) {
        std::vector<int64_t> even(static_cast<size_t>(n / 2));
        for (int i = 0; i < n / 2; ++i) {
          // Even coefficients 0, 2, 4, ... of the upper polynomial become coefficients 0, 1, 2,
          // ... of the lower one, transformed over the same np.
          even[static_cast<size_t>(i)] = coefficients[static_cast<size_t>(component)][2 * i];
        }
        expected = ToNttForm(lower, even, np);
      } else {
        for (int l = 0; l < limbs; ++l) {
          // Folding adds word j to its mirror n - 1 - j modulo the limb's prime. The 128-bit sum
          // keeps two 64-bit words from wrapping; with q = 17, words 10 and 12 give 22 mod 17 = 5.
          const unsigned __int128 q = primes[static_cast<size_t>(l)];
          for (int j = 0; j < n / 2; ++j) {
            const unsigned __int128 sum =
                static_cast<unsigned __int128>(src->data()[static_cast<size_t>(l * n + j)]) +
                src->data()[static_cast<size_t>(l * n + n - 1 - j)];
            expected.push_back(static_cast<T>(sum % q));
          }
        }
      }
      EXPECT_EQ(HostWords(*dst), expected);
      ++component;
    }
  }
}

// Extraction undoes duplication word for word at every level from 0 to 3. The mixed pair is left
// out because mirroring then folding doubles each word.
TYPED_TEST(ClientContextAdjacentTest, EqualTypeEmbedThenExtractReturnsTheSameWords) {
  using T = TypeParam;
  for (RingType type : {kStandard, kConjugateInvariant}) {
    SCOPED_TRACE(type);
    const auto up_args = UpperRingArgs<T>(9, type, 3);
    const ClientSetup<T> upper(up_args);
    const ClientSetup<T> lower(LowerRingArgs(up_args, type, 3));
    for (int level = 0; level <= 3; ++level) {
      const Ciphertext<T> ct = RandomCiphertext(lower, lower.parameter->LevelToNP(level, 0), 7);
      const Ciphertext<T> up = upper.context->EmbedFromLowerRing(*lower.context, ct);
      const Ciphertext<T> back = lower.context->ExtractFromUpperRing(*upper.context, up);
      EXPECT_EQ(HostWords(back.bx_), HostWords(ct.bx_)) << "level " << level;
      EXPECT_EQ(HostWords(back.ax_), HostWords(ct.ax_)) << "level " << level;
      ExpectMetadata(back, lower, level);
    }
  }
}

// Lower ring N, upper ring 2N with the lower secret extended: the embedded
// ciphertext decrypts under s_low(X^2), the even part of the upper secret,
// to the lower message at the even positions, and comes back to the lower
// message.
TYPED_TEST(ClientContextAdjacentTest, RoundTripThroughAdjacentKeyHolders) {
  using T = TypeParam;
  const auto up_args = UpperRingArgs<T>(9, kStandard);
  const ClientSetup<T> upper(up_args);
  const ClientSetup<T> lower(LowerRingArgs(up_args, kStandard));
  // The upper holder is given the lower holder; the assertion below shows that its secret carries
  // s_low at the even coefficients.
  const auto low = lower.Holder(false, prng::kShake128, testing::CountingSeed(1, 3));
  const auto up = upper.Holder(false, prng::kShake128, testing::CountingSeed(2, 5), low.get());
  const SecretId id = lower.parameter->NativeSecretId();
  const auto s_low = SecretCoefficients(lower, *low, id);
  const auto s_up = SecretCoefficients(upper, *up, upper.parameter->NativeSecretId());
  // The hand decryption below relies on this. Only the even coefficients are checked here.
  for (size_t i = 0; i < s_low.size(); ++i) ASSERT_EQ(s_up[2 * i], s_low[i]);

  // Sixteen values from -1.5 up to 2.25 in steps of 0.25, encrypted at level 1 with no aux limbs.
  std::vector<double> re(16);
  for (size_t i = 0; i < re.size(); ++i) re[i] = 0.25 * static_cast<double>(i) - 1.5;
  Ciphertext<T> ct = lower.context->NewCiphertext(NPInfo(1, 0, 0), false);
  low->EncryptMessage(ct, re, {}, 1);
  Plaintext<T> pt = lower.context->NewPlaintext(ct.GetNP());
  low->Decrypt(pt, ct);
  const NPInfo np = ct.GetNP();
  // The decrypted coefficients, noise included, are the reference: the embedded decryption must
  // match them exactly, not just approximately.
  const auto message = CentredCoefficients(lower, pt.Buffer().data(), np);

  const Ciphertext<T> embedded = upper.context->EmbedFromLowerRing(*lower.context, ct);
  // Spread places s_low at even positions, which is s_low(X^2). Its NTT over the upper ring is the
  // secret the embedded ciphertext should decrypt under.
  const std::vector<T> s_emb = ToNttForm(upper, Spread(s_low), np);
  DeviceVector<T> m_up(upper.N() * np.GetNumTotal());
  std::vector<DvView<T>> dst{m_up.View(0, 0)};
  // Combines the embedded a and b with s_emb through the element-wise accumulator into m_up, a
  // decryption done by hand without any key holder.
  ElementWiseHandler<T>(*upper.parameter)
      .PAccum(dst, np, {{embedded.ax_.ConstView(0, 0)}, {embedded.bx_.ConstView(0, 0)}},
              {DvConstView<T>(s_emb.data(), static_cast<int>(s_emb.size()), 0)});
  const auto message_up = CentredCoefficients(upper, m_up.data(), np);
  for (size_t l = 0; l < message.size(); ++l) {
    for (size_t i = 0; i < message[l].size(); ++i) {
      // In every limb, coefficient 2i of the embedded decryption equals coefficient i of the lower
      // one, and every odd coefficient is zero.
      ASSERT_EQ(message_up[l][2 * i], message[l][i]) << "limb " << l << " coefficient " << i;
      ASSERT_EQ(message_up[l][2 * i + 1], 0) << "limb " << l << " coefficient " << i;
    }
  }

  Ciphertext<T> back = lower.context->ExtractFromUpperRing(*upper.context, embedded);
  // Extraction leaves the secret id at -1, as ExpectMetadata checks, so the lower secret is named
  // before the holder decrypts.
  back.SetSecretId(id);
  std::vector<double> re_out, im_out;
  low->DecryptMessage(re_out, im_out, back);
  ASSERT_EQ(re_out.size(), re.size());
  // 1e-4 absorbs the encoding and encryption noise; the embedding step was shown above to change
  // no coefficient.
  for (size_t i = 0; i < re.size(); ++i) EXPECT_NEAR(re_out[i], re[i], 1e-4);
}

// Conjugate-invariant lower ring under a standard one: mirror then fold
// doubles, so the message comes back twice over at the same scale.
TYPED_TEST(ClientContextAdjacentTest, MirrorThenFoldDecryptsToTwiceTheMessage) {
  using T = TypeParam;
  const auto up_args = UpperRingArgs<T>(9, kStandard);
  const ClientSetup<T> upper(up_args);
  const ClientSetup<T> lower(LowerRingArgs(up_args, kConjugateInvariant));
  const auto low = lower.Holder(false, prng::kShake128, testing::CountingSeed(4, 1));
  std::vector<double> re(32);
  for (size_t i = 0; i < re.size(); ++i) re[i] = std::sin(static_cast<double>(i));
  Ciphertext<T> ct = lower.context->NewCiphertext(NPInfo(1, 0, 0), false);
  low->EncryptMessage(ct, re, {}, 1);
  // Embedding puts each word w at a position and at its mirror, and folding adds a word to its
  // mirror. Every limb therefore holds w + w = 2w, so the decrypted values double while the scale
  // stays unchanged.
  const Ciphertext<T> embedded = upper.context->EmbedFromLowerRing(*lower.context, ct);
  Ciphertext<T> back = lower.context->ExtractFromUpperRing(*upper.context, embedded);
  EXPECT_EQ(back.GetScale(), ct.GetScale());
  back.SetSecretId(lower.parameter->NativeSecretId());
  std::vector<double> re_out, im_out;
  low->DecryptMessage(re_out, im_out, back);
  ASSERT_EQ(re_out.size(), re.size());
  for (size_t i = 0; i < re.size(); ++i) EXPECT_NEAR(re_out[i], 2 * re[i], 1e-4);
}

template <typename T>
class ClientContextAdjacentDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(ClientContextAdjacentDeathTest, talvorn::testing::WordTypes);

TYPED_TEST(ClientContextAdjacentDeathTest, RefusalsInOrder) {
  using T = TypeParam;
  // The upper and lower tables differ in their third argument (1 against 3). at2 below is valid
  // for the lower ring but refused by this destination.
  const auto up_args = UpperRingArgs<T>(8, kStandard, 1);
  const ClientSetup<T> upper(up_args);
  const ClientSetup<T> lower(LowerRingArgs(up_args, kStandard, 3));
  const ClientSetup<T> lower_ci(LowerRingArgs(up_args, kConjugateInvariant, 1));
  const auto ci_args = UpperRingArgs<T>(8, kConjugateInvariant, 1);
  const ClientSetup<T> upper_ci(ci_args);
  const ClientSetup<T> lower_of_ci(LowerRingArgs(ci_args, kStandard, 1));
  // Destination with a residual bound past its two levels.
  auto short_args = up_args;
  // Two levels and one main prime, but a residual bound of 5. Level 2 passes the residual check
  // and is then refused as outside this destination's table.
  short_args.levels.resize(2);
  short_args.main.resize(1);
  short_args.max_residual_level = 5;
  const ClientSetup<T> upper_short(short_args);
  auto other_args = up_args;
  {
    // Gathers every prime already in use so FindNttPrimes returns a fresh NTT-friendly prime.
    // Putting it in as main[0] gives a destination whose prime pool differs from the source's.
    std::vector<uint64_t> pool;
    for (const auto* v : {&up_args.main, &up_args.aux, &up_args.terminal})
      pool.insert(pool.end(), v->begin(), v->end());
    other_args.main[0] = static_cast<T>(testing::FindNttPrimes(
        testing::kWidePrimeBits<T>, testing::RootOrder(8, kStandard), 1, pool)[0]);
  }
  const ClientSetup<T> upper_other(other_args);

  const Ciphertext<T> at1 = RandomCiphertext(lower, lower.parameter->LevelToNP(1, 0), 1);
  const Ciphertext<T> at2 = RandomCiphertext(lower, lower.parameter->LevelToNP(2, 0), 1);
  // Nonzero aux limbs; the embedding refuses these with the prime pool message.
  Ciphertext<T> with_aux = RandomCiphertext(lower, NPInfo(1, 3, 1), 1);
  // Counts absent from the lower level table, so the lookup fails with NPInfo not found.
  const Ciphertext<T> off_table = RandomCiphertext(lower, NPInfo(1, 2, 0), 1);
  Ciphertext<T> coefficients = RandomCiphertext(lower, lower.parameter->LevelToNP(1, 0), 1);
  coefficients.SetFormat(kCoefficient);
  Ciphertext<T> rotated = RandomCiphertext(lower, lower.parameter->LevelToNP(1, 0), 1);
  rotated.SetSecretAction(5);
  // Level -1, the short base, which is not a residual level.
  const Ciphertext<T> short_base = RandomCiphertext(lower, lower.parameter->LevelToNP(-1, 0), 1);
  const Ciphertext<T> lower_of_ci_ct =
      RandomCiphertext(lower_of_ci, lower_of_ci.parameter->LevelToNP(1, 0), 1);
  const Ciphertext<T> upper_ci_ct =
      RandomCiphertext(upper_ci, upper_ci.parameter->LevelToNP(1, 0), 1);
  Ciphertext<T> wide = RandomCiphertext(upper, upper.parameter->LevelToNP(1, 0), 1);
  // Half the upper degree in slots, more than the lower ring can hold, so extraction refuses it.
  wide.SetNumSlots(upper.N() / 2);
  const Ciphertext<T> up_ct = RandomCiphertext(upper, upper.parameter->LevelToNP(1, 0), 1);

  const auto& U = *upper.context;
  const auto& L = *lower.context;
  // Each case is built to fail one check. Here the source belongs to the upper ring, not to L, the
  // context it is embedded from.
  EXPECT_FAIL(U.EmbedFromLowerRing(L, up_ct), "Object ring does not match context ring");
  EXPECT_FAIL(U.EmbedFromLowerRing(L, coefficients),
              "Evaluator requires an NTT/Montgomery ciphertext");
  EXPECT_FAIL(U.EmbedFromLowerRing(L, rotated), "Evaluator requires an identity secret action");
  // A standard lower ring under a conjugate-invariant one, same degrees,
  // two steps apart.
  EXPECT_FAIL(upper_ci.context->EmbedFromLowerRing(*lower_of_ci.context, lower_of_ci_ct),
              "EmbedFromLowerRing requires adjacent rings");
  EXPECT_FAIL(lower_of_ci.context->ExtractFromUpperRing(*upper_ci.context, upper_ci_ct),
              "ExtractFromUpperRing requires adjacent rings");
  // A context paired with itself is not adjacent, nor are two lower rings of equal degree.
  EXPECT_FAIL(L.EmbedFromLowerRing(L, at1), "EmbedFromLowerRing requires adjacent rings");
  EXPECT_FAIL(U.ExtractFromUpperRing(U, up_ct), "ExtractFromUpperRing requires adjacent rings");
  EXPECT_FAIL(lower_ci.context->EmbedFromLowerRing(L, at1),
              "EmbedFromLowerRing requires adjacent rings");
  EXPECT_FAIL(U.EmbedFromLowerRing(L, off_table), "NPInfo not found");
  EXPECT_FAIL(U.EmbedFromLowerRing(L, short_base),
              "Adjacent ring maps require a residual source level");
  // Level 2 of this upper table is refused as not residual before any check on the destination.
  EXPECT_FAIL(lower_ci.context->ExtractFromUpperRing(
                  U, RandomCiphertext(upper, upper.parameter->LevelToNP(2, 0), 1)),
              "Adjacent ring maps require a residual source level");
  EXPECT_FAIL(U.EmbedFromLowerRing(L, at2),
              "Adjacent ring map destination does not support the source level");
  EXPECT_FAIL(upper_short.context->EmbedFromLowerRing(L, at2),
              "EmbedFromLowerRing: residual level 2 is outside the destination level table");
  EXPECT_FAIL(L.ExtractFromUpperRing(U, wide),
              "Adjacent ring map destination cannot hold the source slot count");
  EXPECT_FAIL(U.EmbedFromLowerRing(L, with_aux),
              "Adjacent ring map source and destination do not share the same prime pool");
  EXPECT_FAIL(upper_other.context->EmbedFromLowerRing(L, at1),
              "Adjacent ring map source and destination do not share the same prime pool");
}

}  // namespace
}  // namespace talvorn
