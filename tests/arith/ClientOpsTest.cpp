/*
 * Checks the client-side modular kernels of ClientOps against a naive 128-bit reference that
 * shares no code with them, for each word type in WordTypes. A fixture builds a tiny parameter
 * set, four odd moduli at the edges of the word and their signed Newton inverses. It also fills
 * limb-major random inputs in which each limb starts with the values 0 and q - 1. The tests
 * compare Encrypt, EncryptZero and AddEvkPart word by word with the reference, and check that the
 * seeded sampler reproduces the PRNG expanders exactly. A death-test subclass checks that an
 * unknown backend and a wrong output count are refused.
 */
#include "talvorn/arith/ClientOps.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "talvorn/prng/AesCtrDrbgExpander.h"
#include "talvorn/prng/ShakeExpanders.h"
#include "tests/support/DeathTest.h"
#include "tests/support/ParameterFixtures.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using u128 = unsigned __int128;

// Naive reference arithmetic, independent of the kernels' Montgomery code:
// MontMul(a, b) = a * b * 2^-w mod q with 2^-w from the extended Euclid.
template <typename T>
struct Reference {
  // The word width w, which makes 2^w the Montgomery radix that MontMul divides out.
  static constexpr int kBits = 8 * sizeof(T);

  explicit Reference(T q) : q(q) {
    // Example: for a 32-bit word and q = 3, 2^32 mod 3 = 1, so the inverse found below is also 1.
    const u128 r_mod_q = (u128{1} << kBits) % q;
    // Extended Euclid over signed 128-bit values.
    __int128 old_r = static_cast<__int128>(r_mod_q), r = q, old_s = 1, s = 0;
    // Each step keeps old_s * r_mod_q ≡ old_r (mod q). For odd q, 2^w mod q is coprime to q, so
    // old_r ends at 1 and old_s is then the inverse.
    while (r != 0) {
      const __int128 quotient = old_r / r;
      __int128 t = old_r - quotient * r;
      old_r = r;
      r = t;
      t = old_s - quotient * s;
      old_s = s;
      s = t;
    }
    // C++ % keeps the sign of old_s, so adding q and reducing again lands in [0, q). For example,
    // old_s = -1 and q = 5 give 4.
    r_inv = static_cast<u128>((old_s % static_cast<__int128>(q) + q) % q);
  }
  T MontMul(T a, T b) const {
    // Reducing the product before multiplying by r_inv keeps the second product below q * q, which
    // fits in 128 bits.
    const u128 plain = static_cast<u128>(a) * b % q;
    return static_cast<T>(plain * r_inv % q);
  }
  // Adding q before subtracting keeps the unsigned difference from wrapping when b <= q.
  T Sub(T a, T b) const { return static_cast<T>((static_cast<u128>(a) + q - b) % q); }
  T Add(T a, T b) const { return static_cast<T>((static_cast<u128>(a) + b) % q); }

  T q;
  u128 r_inv;
};

// q^-1 mod 2^w by Newton's iteration, as a signed word.
template <typename T>
std::make_signed_t<T> InverseModWord(T q) {
  // Starting from q is right to 3 bits, because q * q ≡ 1 mod 8 for odd q. Each step doubles the
  // correct bits: 3, 6, 12, 24, 48, 96, so six steps cover 64-bit words.
  T inv = q;
  for (int i = 0; i < 6; ++i) inv *= static_cast<T>(2) - q * inv;
  return static_cast<std::make_signed_t<T>>(inv);
}

// Odd moduli at the edges of the word: tiny, mid-size and just below
// 2^(w-1), the largest a limb may use.
template <typename T>
std::vector<T> EdgePrimes() {
  if constexpr (sizeof(T) == 4) {
    return {3, 65537, 1073741789, 2147483647};
  } else {
    return {3, 1000003, 2305843009213693951ull, 9223372036854775783ull};
  }
}

template <typename T>
class ClientOpsTest : public ::testing::Test {
 protected:
  // ops_ is built from parameter_, so parameter_ must stay declared before ops_. q_inv_[l] is the
  // inverse for primes_[l].
  ClientOpsTest() : parameter_(testing::MakeTinyParameter<T>()), ops_(parameter_) {
    n_ = parameter_.degree_;
    primes_ = EdgePrimes<T>();
    for (T q : primes_) q_inv_.push_back(InverseModWord(q));
  }

  // Random words below each limb's prime, with forced edges 0 and q - 1.
  std::vector<T> Random(int limbs, uint64_t seed) const {
    // The fixed seed makes every failing case repeat.
    std::mt19937_64 rng(seed);
    // Limb l occupies words [l*n, (l+1)*n). This needs limbs <= 4, the number of edge primes, and
    // n_ >= 2 for the two forced words.
    std::vector<T> out(static_cast<size_t>(limbs * n_));
    for (int l = 0; l < limbs; ++l) {
      const T q = primes_[static_cast<size_t>(l)];
      for (int i = 0; i < n_; ++i) {
        out[static_cast<size_t>(l * n_ + i)] = static_cast<T>(rng() % q);
      }
      out[static_cast<size_t>(l * n_)] = 0;
      out[static_cast<size_t>(l * n_ + 1)] = q - 1;
    }
    return out;
  }

  Parameter<T> parameter_;
  ClientOps<T> ops_;
  int n_ = 0;
  std::vector<T> primes_;
  // The inverses are signed, matching the q_inv argument the kernels take.
  std::vector<std::make_signed_t<T>> q_inv_;
};
TYPED_TEST_SUITE(ClientOpsTest, talvorn::testing::WordTypes);

TYPED_TEST(ClientOpsTest, EncryptMatchesReferenceWithAuxOffset) {
  using T = TypeParam;
  const int n = this->n_;
  const int limbs = 4;
  const int num_q = 2;
  // x spans two extra Q limbs (garbage here) before its aux limbs.
  const int aux_offset = 2 * n;
  const std::vector<T> x_used = this->Random(limbs, 1);
  std::vector<T> x(x_used.begin(), x_used.begin() + num_q * n);
  // All-ones words lie above every prime in the gap between the Q and aux limbs. A read from the
  // gap therefore gives a wrong result that the check below catches.
  x.insert(x.end(), static_cast<size_t>(2 * n), ~T{0});
  x.insert(x.end(), x_used.begin() + num_q * n, x_used.end());
  const std::vector<T> a = this->Random(limbs, 2);
  const std::vector<T> y = this->Random(limbs, 3);
  const std::vector<T> z = this->Random(limbs, 4);
  // Odd lengths: whole limbs, and a cut inside the last limb.
  for (int words : {limbs * n, limbs * n - 3, 1, 0}) {
    SCOPED_TRACE(words);
    // Prefilling b with 12345 shows whether Encrypt writes at or past `words`.
    std::vector<T> b(static_cast<size_t>(limbs * n), 12345);
    OutputPtrList<T, 2> out;
    out.ptrs[0] = b.data();
    // The second output slot carries a, which the reference takes as the multiplier of x.
    out.ptrs[1] = const_cast<T*>(a.data());
    this->ops_.Encrypt(out, this->primes_.data(), this->q_inv_.data(), num_q,
                       {x.data(), aux_offset}, {y.data(), 0}, {z.data(), 0}, words);
    for (int i = 0; i < limbs * n; ++i) {
      const Reference<T> ref(this->primes_[static_cast<size_t>(i / n)]);
      const size_t k = static_cast<size_t>(i);
      // Each limb checks b = y - x*a*2^-w + z mod q, where the limb is i / n. For example, i = n +
      // 5 uses primes_[1]. Words from `words` on must keep 12345.
      const T want = i < words ? ref.Add(ref.Sub(y[k], ref.MontMul(x_used[k], a[k])), z[k]) : 12345;
      ASSERT_EQ(b[k], want) << "word " << i;
    }
  }
}

TYPED_TEST(ClientOpsTest, EncryptZeroIsEncryptWithoutError) {
  using T = TypeParam;
  const int n = this->n_;
  const int limbs = 4;
  const std::vector<T> x = this->Random(limbs, 5);
  const std::vector<T> a = this->Random(limbs, 6);
  const std::vector<T> y = this->Random(limbs, 7);
  const std::vector<T> zero(static_cast<size_t>(limbs * n), 0);
  std::vector<T> b1(zero.size()), b2(zero.size());
  OutputPtrList<T, 2> out1, out2;
  out1.ptrs[0] = b1.data();
  out1.ptrs[1] = const_cast<T*>(a.data());
  out2.ptrs[0] = b2.data();
  out2.ptrs[1] = const_cast<T*>(a.data());
  // num_q = 3 here, with no aux offset, unlike the first test.
  this->ops_.Encrypt(out1, this->primes_.data(), this->q_inv_.data(), 3, {x.data(), 0},
                     {y.data(), 0}, {zero.data(), 0}, limbs * n);
  this->ops_.EncryptZero(out2, this->primes_.data(), this->q_inv_.data(), 3, {x.data(), 0},
                         {y.data(), 0}, limbs * n);
  EXPECT_EQ(b1, b2);

  // y = 0: b = -(x * a) mod q, that is 0 exactly where the product is 0.
  this->ops_.EncryptZero(out2, this->primes_.data(), this->q_inv_.data(), 3, {x.data(), 0},
                         {zero.data(), 0}, limbs * n);
  for (int i = 0; i < limbs * n; ++i) {
    const Reference<T> ref(this->primes_[static_cast<size_t>(i / n)]);
    const T t = ref.MontMul(x[static_cast<size_t>(i)], a[static_cast<size_t>(i)]);
    // Negating t in [0, q) gives 0 for 0 and q - t otherwise.
    ASSERT_EQ(b2[static_cast<size_t>(i)], t == 0 ? 0 : ref.q - t) << i;
  }
  // x = 0: b = y + z.
  const std::vector<T> z = this->Random(limbs, 8);
  // With x all zero the product vanishes, so only the sum y + z is left.
  this->ops_.Encrypt(out1, this->primes_.data(), this->q_inv_.data(), 3, {zero.data(), 0},
                     {y.data(), 0}, {z.data(), 0}, limbs * n);
  for (int i = 0; i < limbs * n; ++i) {
    const Reference<T> ref(this->primes_[static_cast<size_t>(i / n)]);
    ASSERT_EQ(b1[static_cast<size_t>(i)],
              ref.Add(y[static_cast<size_t>(i)], z[static_cast<size_t>(i)]));
  }
}

TYPED_TEST(ClientOpsTest, AddEvkPartMatchesReference) {
  using T = TypeParam;
  const int n = this->n_;
  const int limbs = 4;
  std::vector<T> x = this->Random(limbs, 9);
  // Zeroing x in limb 2 makes c*x vanish, so dst there must equal start.
  for (int i = 0; i < n; ++i) x[static_cast<size_t>(2 * n + i)] = 0;  // limb 2 adds nothing
  const std::vector<T> start = this->Random(limbs, 10);
  std::vector<T> c(limbs);
  for (int l = 0; l < limbs; ++l)
    c[static_cast<size_t>(l)] = this->primes_[static_cast<size_t>(l)] - 2;
  std::vector<T> dst = start;
  this->ops_.AddEvkPart(dst.data(), this->primes_.data(), this->q_inv_.data(), x.data(), c.data(),
                        limbs * n - 1);
  for (int i = 0; i < limbs * n; ++i) {
    const size_t k = static_cast<size_t>(i);
    const Reference<T> ref(this->primes_[k / static_cast<size_t>(n)]);
    const T want = i < limbs * n - 1 ? ref.Add(start[k], ref.MontMul(c[k / n], x[k])) : start[k];
    ASSERT_EQ(dst[k], want) << i;
    // Results must stay fully reduced, not just congruent.
    ASSERT_LT(dst[k], ref.q);
  }
}

TYPED_TEST(ClientOpsTest, SeededPolynomialIsTheExpandersOutput) {
  using T = TypeParam;
  const int n = 300;  // more than one 256-word chunk, not a multiple
  // The primes are out of fixture order, so each limb must use its own prime and not one picked by
  // position.
  const std::vector<T> primes = {this->primes_[1], this->primes_[3], this->primes_[2]};
  prng::Seed seed;
  // A fixed non-zero pattern of bytes 1, 4, 7, … makes the expected streams repeat.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(3 * i + 1);
  std::vector<std::vector<T>> outputs;
  for (prng::Backend backend :
       {prng::kShake128, prng::kShake256, prng::kAes128Ctr, prng::kAes256Ctr}) {
    SCOPED_TRACE(static_cast<int>(backend));
    std::vector<T> got(primes.size() * n), again(primes.size() * n), want(primes.size() * n);
    this->ops_.SampleSeededPolynomial(got.data(), primes.data(), 3, n, seed, backend);
    // A second call with the same seed must give identical words, so the sampler keeps no state
    // between calls.
    this->ops_.SampleSeededPolynomial(again.data(), primes.data(), 3, n, seed, backend);
    switch (backend) {
      case prng::kShake128:
        prng::ShakeExpander<prng::Shake128Ops>(seed.data())
            .ExpandSeededPolynomial(want.data(), primes.data(), 3, n, 1);
        break;
      case prng::kShake256:
        prng::ShakeExpander<prng::Shake256Ops>(seed.data())
            .ExpandSeededPolynomial(want.data(), primes.data(), 3, n, 1);
        break;
      case prng::kAes128Ctr:
        prng::AesCtrDrbgExpander<prng::Aes128CtrDrbg>(seed.data())
            .ExpandSeededPolynomial(want.data(), primes.data(), 3, n, 1);
        break;
      case prng::kAes256Ctr:
        prng::AesCtrDrbgExpander<prng::Aes256CtrDrbg>(seed.data())
            .ExpandSeededPolynomial(want.data(), primes.data(), 3, n, 1);
        break;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(got, again);
    for (size_t i = 0; i < got.size(); ++i) {
      // Word i belongs to limb i / n and must lie below that limb's prime.
      ASSERT_LT(got[i], primes[i / n]);
    }
    // Limb by limb and by a pair of limbs: the slices of the whole
    // expansion, for the SHAKE streams; the others decline and write nothing.
    const bool shake = backend == prng::kShake128 || backend == prng::kShake256;
    for (const auto& [first, count] :
         {std::pair{0, 1}, std::pair{1, 1}, std::pair{2, 1}, std::pair{1, 2}, std::pair{0, 3}}) {
      // Prefilling with 7 shows any write by a backend that declines.
      std::vector<T> slice(static_cast<size_t>(count) * n, 7);
      EXPECT_EQ(this->ops_.SampleSeededLimbs(slice.data(), primes.data() + first, first, count, n,
                                             seed, backend, 2),
                shake);
      // For SHAKE, limbs first..first+count-1 must equal that slice of the whole expansion. For
      // example, first = 1, count = 2 is got[n, 3n).
      const std::vector<T> expected =
          shake ? std::vector<T>(got.begin() + first * n, got.begin() + (first + count) * n)
                : std::vector<T>(static_cast<size_t>(count) * n, 7);
      EXPECT_EQ(slice, expected) << "limbs " << first << " + " << count;
    }
    outputs.push_back(got);
  }
  // Each backend's stream must differ from the first backend's stream for the same seed.
  for (size_t i = 1; i < outputs.size(); ++i) EXPECT_NE(outputs[0], outputs[i]);
}

// Under gtest's convention, suites named with the DeathTest suffix run before the other tests.
template <typename T>
class ClientOpsDeathTest : public ClientOpsTest<T> {};
TYPED_TEST_SUITE(ClientOpsDeathTest, talvorn::testing::WordTypes);

TYPED_TEST(ClientOpsDeathTest, Refusals) {
  using T = TypeParam;
  std::vector<T> out(8);
  const T prime = this->primes_[1];
  const prng::Seed seed{};
  // Backend values 4 and -1 fall outside the four that are listed, so sampling must fail with the
  // unknown-backend message.
  EXPECT_FAIL(this->ops_.SampleSeededPolynomial(out.data(), &prime, 1, 8, seed,
                                                static_cast<prng::Backend>(4)),
              "Prng: unknown backend :(");
  EXPECT_FAIL(this->ops_.SampleSeededPolynomial(out.data(), &prime, 1, 8, seed,
                                                static_cast<prng::Backend>(-1)),
              "Prng: unknown backend :(");
  DeviceVector<T> buffer(8);
  const std::vector<DvView<T>> one{buffer.View(0, 0)};
  const std::vector<DvView<T>> three{buffer.View(0, 0), buffer.View(0, 0), buffer.View(0, 0)};
  // Building an OutputPtrList<T, 2> needs exactly two views, so one or three must fail.
  EXPECT_FAIL((OutputPtrList<T, 2>(one)), "OutputPtrList size mismatch");
  EXPECT_FAIL((OutputPtrList<T, 2>(three)), "OutputPtrList size mismatch");
}

}  // namespace
}  // namespace talvorn
