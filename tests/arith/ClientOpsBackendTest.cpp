// The one-limb encryption loops: the portable twins against exact
// arithmetic, every vector back-end against its twin, the fused key-row limb
// against the sequence of separate passes it replaces, and the choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "talvorn/arith/ClientOps.h"
#include "talvorn/arith/ClientOpsInternal.h"
#include "talvorn/arith/ElementWise.h"
#include "talvorn/arith/ElementWiseInternal.h"
#include "talvorn/arith/NTTInternal.h"
#include "tests/arith/NttTestUtil.h"
#include "tests/support/ParameterFixtures.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::RefMontMul;

// Exact reference: the sum is formed in 128 bits, so even two 63-bit residues cannot wrap before
// the reduction mod q.
uint64_t RefAdd(uint64_t a, uint64_t b, uint64_t q) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) + b) % q);
}
// Adds q before subtracting, so the 128-bit value stays non-negative for any b up to a + q; e.g. a
// = 2, b = 5, q = 7 gives (2 + 7 - 5) % 7 = 4.
uint64_t RefSub(uint64_t a, uint64_t b, uint64_t q) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) + q - b) % q);
}

// The two largest primes of each size at the width thresholds: near 2^31
// and 2^30 for 32-bit words; near 2^63, 2^62, 2^60, 2^51, 2^50 and 2^31
// for 64-bit words; and small ones.
template <typename T>
std::vector<T> ThresholdPrimes() {
  // Each list pairs the sizes where a word's spare top bits run out with small sizes. At the
  // smallest size, SignedErrors has to narrow its range below 19.
  const std::vector<int> sizes = sizeof(T) == 4 ? std::vector<int>{31, 30, 17, 3}
                                                : std::vector<int>{63, 62, 61, 60, 51, 50, 31, 3};
  std::vector<T> out;
  for (int bits : sizes) {
    // Every size in either list is at most the word width, so the narrowing cast keeps each prime
    // intact.
    for (uint64_t q : testing::FindNttPrimes(bits, 2, 2)) out.push_back(static_cast<T>(q));
  }
  return out;
}

// The inverse word every limb loop takes as q_inv, from the NTT code's InvPrimes over a one-prime
// list.
template <typename T>
T InvWord(T q) {
  return static_cast<T>(cpu_ntt::detail::InvPrimes<T>({q})[0]);
}

// Residues of q with the edges 0, 1, q-1, q/2, 2^32 - 1 mod q and the
// largest multiple of 2^32 below q (a zero low digit under the largest high
// one) in every pairing over the first 36 words of the first two arrays.
template <typename T>
struct Inputs {
  // Four arrays of n residues each, plus one scalar c. The limb loops read them as y, x, a and z.
  std::vector<T> y, x, a, z;
  T c;

  // Starts from random residues, then overwrites the first min(n, 36) words with edge values. For
  // n = 0 or 1, almost nothing is overwritten.
  Inputs(std::mt19937_64& rng, int n, T q)
      : y(testing::RandomResidues<T>(rng, n, q)),
        x(testing::RandomResidues<T>(rng, n, q)),
        a(testing::RandomResidues<T>(rng, n, q)),
        z(testing::RandomResidues<T>(rng, n, q)),
        c(static_cast<T>(rng() % q)) {
    // For a 32-bit q, the last entry is 0, since q >> 32 is 0. For a 64-bit odd prime, it is q
    // with its low 32 bits cleared, which is always below q.
    const T edges[] = {0,
                       1,
                       static_cast<T>(q - 1),
                       static_cast<T>(q / 2),
                       static_cast<T>(0xFFFFFFFFu % q),
                       static_cast<T>(uint64_t{q} >> 32 << 32)};
    constexpr int kEdges = sizeof(edges) / sizeof(edges[0]);
    // x follows i % 6 and a follows i / 6, so (x, a) runs through all 36 pairs. y and z are
    // shifted so they vary too; e.g. i = 7 gives x = 1, a = 1, y = q-1, z = q/2.
    for (int i = 0; i < kEdges * kEdges && i < n; ++i) {
      x[i] = edges[i % kEdges];
      a[i] = edges[i / kEdges];
      y[i] = edges[(i + 1) % kEdges];
      z[i] = edges[(i / kEdges + 2) % kEdges];
    }
  }
};

// Signed errors: the Gaussian range [-19, 19] (narrowed to |e| < q for
// tiny q), with 0, -1, 1 and the extremes |e| = min(q - 1, 2^31 - 1) at the
// start.
template <typename T>
std::vector<int32_t> SignedErrors(std::mt19937_64& rng, int n, T q) {
  // Keeps |e| below q, so (e + q) % q in the tests is a plain residue; e.g. q = 7 gives width 6,
  // for errors in [-6, 6].
  const int64_t width = std::min<int64_t>(19, static_cast<int64_t>(q) - 1);
  std::vector<int32_t> e(n);
  // rng() % (2w+1) lies in [0, 2w]; subtracting w centres it; e.g. w = 19 maps 0..38 onto -19..19.
  for (auto& v : e) v = static_cast<int32_t>(static_cast<int64_t>(rng() % (2 * width + 1)) - width);
  // For a 64-bit prime this is INT32_MAX, since the error type is 32-bit. For a 32-bit prime below
  // 2^31 it is q - 1.
  const auto big = static_cast<int32_t>(std::min<uint64_t>(q - 1, INT32_MAX));
  const int32_t edges[] = {0, -1, 1, big, -big};
  // Only the first five words get the edges, fewer when n < 5.
  for (int i = 0; i < 5 && i < n; ++i) e[i] = edges[i];
  return e;
}

template <typename T>
class ClientOpsLimbTest : public ::testing::Test {};
// Every test of this suite runs once for each word type.
TYPED_TEST_SUITE(ClientOpsLimbTest, talvorn::testing::WordTypes);

TYPED_TEST(ClientOpsLimbTest, PortableLoopsMatchExactArithmetic) {
  using T = TypeParam;
  // A fixed seed, so a failing q and index reproduce from run to run.
  std::mt19937_64 rng(21);
  const int n = 64;
  for (const T q : ThresholdPrimes<T>()) {
    SCOPED_TRACE(::testing::Message() << "q=" << q);
    const T q_inv = InvWord(q);
    const Inputs<T> in(rng, n, q);
    // add_scaled starts as a copy of y because AddScaledLimbPortable accumulates into its
    // destination; it takes no separate y.
    std::vector<T> sub_mul(n), sub_mul_add(n), scaled(n), add_scaled = in.y, residues(n);
    client_ops::SubMulLimbPortable<T>(sub_mul.data(), in.y.data(), in.x.data(), in.a.data(), n, q,
                                      q_inv);
    client_ops::SubMulAddLimbPortable<T>(sub_mul_add.data(), in.y.data(), in.x.data(), in.a.data(),
                                         in.z.data(), n, q, q_inv);
    client_ops::SubMulAddScaledLimbPortable<T>(scaled.data(), in.y.data(), in.x.data(), in.a.data(),
                                               in.z.data(), in.c, n, q, q_inv);
    client_ops::AddScaledLimbPortable<T>(add_scaled.data(), in.x.data(), in.c, n, q, q_inv);
    const std::vector<int32_t> e = SignedErrors<T>(rng, n, q);
    client_ops::SignedToResidueLimbPortable<T>(residues.data(), e.data(), n, q);
    for (int k = 0; k < n; ++k) {
      // d = y - mont(x, a) is the sub_mul result. Each of the other three loops is checked as d or
      // y plus one more term.
      const uint64_t d = RefSub(in.y[k], RefMontMul<T>(in.x[k], in.a[k], q), q);
      ASSERT_EQ(sub_mul[k], d) << k;
      ASSERT_EQ(sub_mul_add[k], RefAdd(d, in.z[k], q)) << k;
      ASSERT_EQ(scaled[k], RefAdd(d, RefMontMul<T>(in.c, in.z[k], q), q)) << k;
      ASSERT_EQ(add_scaled[k], RefAdd(in.y[k], RefMontMul<T>(in.c, in.x[k], q), q)) << k;
      // Computed in 128 bits so e + q cannot overflow; e.g. q = 7, e = -3 gives 4, and e = -1
      // gives q - 1.
      const __int128 want = (static_cast<__int128>(e[k]) + q) % q;
      ASSERT_EQ(residues[k], static_cast<T>(want)) << k << " e=" << e[k];
    }
  }
}

// Every loop of a back-end against the portable twin at lengths that leave
// every tail, out of place and in place over y (dst = y, as a key row's b
// over its error).
template <typename T>
void CheckAgainstPortable(const client_ops::LimbKernels<T>& k, T below = 0) {
  std::mt19937_64 rng(22);
  for (const T q : ThresholdPrimes<T>()) {
    if (below != 0 && q >= below) continue;
    const T q_inv = InvWord(q);
    // 0 covers empty input. The other lengths sit just under, at and over 8 and 16 words, plus one
    // long run, so any block loop is left a tail.
    for (int n : {0, 1, 3, 7, 8, 15, 16, 17, 33, 1001}) {
      SCOPED_TRACE(::testing::Message() << k.name << " q=" << q << " n=" << n);
      // Fresh inputs for each (q, n). Below 36 words, only some edge pairings fit.
      const Inputs<T> in(rng, n, q);
      std::vector<T> want(n), got(n);

      client_ops::SubMulLimbPortable<T>(want.data(), in.y.data(), in.x.data(), in.a.data(), n, q,
                                        q_inv);
      k.sub_mul(got.data(), in.y.data(), in.x.data(), in.a.data(), n, q, q_inv);
      ASSERT_EQ(got, want) << "sub_mul";
      // Second call with the destination aliasing y, the way a key row's b is written over its
      // error.
      got = in.y;
      k.sub_mul(got.data(), got.data(), in.x.data(), in.a.data(), n, q, q_inv);
      ASSERT_EQ(got, want) << "sub_mul in place";

      client_ops::SubMulAddLimbPortable<T>(want.data(), in.y.data(), in.x.data(), in.a.data(),
                                           in.z.data(), n, q, q_inv);
      k.sub_mul_add(got.data(), in.y.data(), in.x.data(), in.a.data(), in.z.data(), n, q, q_inv);
      ASSERT_EQ(got, want) << "sub_mul_add";

      // Besides a random scalar, c takes 0, 1 and q - 1, the edges of the multiplier.
      for (const T c : {in.c, T{0}, T{1}, static_cast<T>(q - 1)}) {
        client_ops::SubMulAddScaledLimbPortable<T>(want.data(), in.y.data(), in.x.data(),
                                                   in.a.data(), in.z.data(), c, n, q, q_inv);
        // sub_mul_add_scaled is checked only in place; its out-of-place form goes unchecked here.
        got = in.y;
        k.sub_mul_add_scaled(got.data(), got.data(), in.x.data(), in.a.data(), in.z.data(), c, n, q,
                             q_inv);
        ASSERT_EQ(got, want) << "sub_mul_add_scaled c=" << c;

        // want is reset to y before each call, since add_scaled accumulates into its destination.
        want = in.y;
        client_ops::AddScaledLimbPortable<T>(want.data(), in.x.data(), c, n, q, q_inv);
        got = in.y;
        k.add_scaled(got.data(), in.x.data(), c, n, q, q_inv);
        ASSERT_EQ(got, want) << "add_scaled c=" << c;
      }

      // The error path is checked once per (q, n), with the same edge errors as the portable test.
      const std::vector<int32_t> e = SignedErrors<T>(rng, n, q);
      client_ops::SignedToResidueLimbPortable<T>(want.data(), e.data(), n, q);
      k.signed_to_residue(got.data(), e.data(), n, q);
      ASSERT_EQ(got, want) << "signed_to_residue";
    }
  }
}

TEST(ClientOpsBackendTest, Avx2U32MatchesPortable) {
  if (!cpu_ntt::GetCpuFeatures().avx2) GTEST_SKIP() << "no AVX2";
  // Fields in struct order: the five loops, then the name that ChooseLimbKernels reports. The test
  // is skipped when the CPU lacks AVX2.
  CheckAgainstPortable<uint32_t>({client_ops::SubMulLimbAvx2U32, client_ops::SubMulAddLimbAvx2U32,
                                  client_ops::SubMulAddScaledLimbAvx2U32,
                                  client_ops::AddScaledLimbAvx2U32,
                                  client_ops::SignedToResidueLimbAvx2U32, "avx2"});
}

TEST(ClientOpsBackendTest, Avx2U64MatchesPortable) {
  if (!cpu_ntt::GetCpuFeatures().avx2) GTEST_SKIP() << "no AVX2";
  CheckAgainstPortable<uint64_t>({client_ops::SubMulLimbAvx2U64, client_ops::SubMulAddLimbAvx2U64,
                                  client_ops::SubMulAddScaledLimbAvx2U64,
                                  client_ops::AddScaledLimbAvx2U64,
                                  client_ops::SignedToResidueLimbAvx2U64, "avx2"});
}

TEST(ClientOpsBackendTest, Avx512U32MatchesPortable) {
  if (!cpu_ntt::GetCpuFeatures().avx512) GTEST_SKIP() << "no AVX-512";
  CheckAgainstPortable<uint32_t>(
      {client_ops::SubMulLimbAvx512U32, client_ops::SubMulAddLimbAvx512U32,
       client_ops::SubMulAddScaledLimbAvx512U32, client_ops::AddScaledLimbAvx512U32,
       client_ops::SignedToResidueLimbAvx512U32, "avx512"});
}

TEST(ClientOpsBackendTest, Avx512U64MatchesPortable) {
  if (!cpu_ntt::GetCpuFeatures().avx512) GTEST_SKIP() << "no AVX-512";
  CheckAgainstPortable<uint64_t>(
      {client_ops::SubMulLimbAvx512U64, client_ops::SubMulAddLimbAvx512U64,
       client_ops::SubMulAddScaledLimbAvx512U64, client_ops::AddScaledLimbAvx512U64,
       client_ops::SignedToResidueLimbAvx512U64, "avx512"});
}

TEST(ClientOpsBackendTest, Avx512IfmaU64MatchesPortableBelow2To50) {
  if (!cpu_ntt::GetCpuFeatures().avx512_ifma) GTEST_SKIP() << "no AVX-512 IFMA";
  // The IFMA set reuses the AVX-512 u64 signed_to_residue loop. Primes of 2^50 and above are
  // skipped, as the test's name requires.
  CheckAgainstPortable<uint64_t>(
      {client_ops::SubMulLimbAvx512IfmaU64, client_ops::SubMulAddLimbAvx512IfmaU64,
       client_ops::SubMulAddScaledLimbAvx512IfmaU64, client_ops::AddScaledLimbAvx512IfmaU64,
       client_ops::SignedToResidueLimbAvx512U64, "avx512ifma"},
      uint64_t{1} << 50);
}

// The choice follows the CPU and, with a prime of 64-bit words, its size.
TEST(ClientOpsBackendTest, ChoiceFollowsCpuAndPrime) {
  const cpu_ntt::CpuFeatures& cpu = cpu_ntt::GetCpuFeatures();
  // Without a prime, the expected name depends only on the CPU: avx512, else avx2, else portable.
  // It is the same for both word types.
  const std::string u32 = cpu.avx512 ? "avx512" : cpu.avx2 ? "avx2" : "portable";
  const std::string u64 = u32;
  EXPECT_EQ(client_ops::ChooseLimbKernels<uint32_t>().name, u32);
  // A 32-bit prime argument does not change the choice.
  EXPECT_EQ(client_ops::ChooseLimbKernels<uint32_t>(2147483647u).name, u32);
  EXPECT_EQ(client_ops::ChooseLimbKernels<uint64_t>().name, u64);
  // One value just under 2^50 and one just over. Only the lower one may pick avx512ifma, and only
  // on a CPU with IFMA.
  const uint64_t below50 = (uint64_t{1} << 50) - 27;
  const uint64_t at50 = (uint64_t{1} << 50) + 55;
  EXPECT_EQ(client_ops::ChooseLimbKernels<uint64_t>(below50).name,
            cpu.avx512_ifma ? std::string("avx512ifma") : u64);
  EXPECT_EQ(client_ops::ChooseLimbKernels<uint64_t>(at50).name, u64);
}

// The key row's limb in one pass gives the words of the passes it replaced:
// the element-wise product a*s, then b = e - product, then the gadget part
// through AddEvkPart on the limbs of the row's digit.
TYPED_TEST(ClientOpsLimbTest, KeyRowLimbIsProductThenDifferenceThenGadget) {
  using T = TypeParam;
  const Parameter<T> parameter = testing::MakeTinyParameter<T>();
  const ClientOps<T> ops(parameter);
  // The limb length is the tiny parameter set's degree, not the 64 words of the other tests.
  const int n = parameter.degree_;
  std::mt19937_64 rng(23);
  for (const T q : ThresholdPrimes<T>()) {
    SCOPED_TRACE(::testing::Message() << "q=" << q);
    const T q_inv = InvWord(q);
    // The same inverse word, reinterpreted as signed, the form KeyRowLimb and AddEvkPart take.
    const auto signed_inv = static_cast<std::make_signed_t<T>>(q_inv);
    const Inputs<T> in(rng, n, q);  // y: e, x: a, a: s, z: the target secret
    for (const bool digit : {false, true}) {
      std::vector<T> want(n);
      element_wise::MultLimbPortable<T>(want.data(), in.x.data(), in.a.data(), n, q, q_inv);
      for (int k = 0; k < n; ++k) {
        // Conditional subtraction keeps b = e - product within [0, q) without a division.
        want[k] = in.y[k] >= want[k] ? in.y[k] - want[k] : in.y[k] + (q - want[k]);
      }
      // With a digit, the gadget part is added for this one prime with scalar c. Without one,
      // KeyRowLimb gets a null target and adds nothing.
      if (digit) ops.AddEvkPart(want.data(), &q, &signed_inv, in.z.data(), &in.c, n);

      // Prefilled with 7 so any word the one-pass loop fails to write differs from the expected
      // value, rather than matching a zero.
      std::vector<T> got(n, 7);
      ops.KeyRowLimb(got.data(), in.y.data(), in.x.data(), in.a.data(),
                     digit ? in.z.data() : nullptr, in.c, q, signed_inv);
      ASSERT_EQ(got, want) << "digit " << digit;
      got = in.y;  // b over its own error
      ops.KeyRowLimb(got.data(), got.data(), in.x.data(), in.a.data(),
                     digit ? in.z.data() : nullptr, in.c, q, signed_inv);
      ASSERT_EQ(got, want) << "in place, digit " << digit;
    }
    const std::vector<int32_t> e = SignedErrors<T>(rng, n, q);
    std::vector<T> residues(n), want(n);
    // ErrorResiduesLimb must give exactly the portable signed-to-residue words for the same
    // errors, extremes included.
    ops.ErrorResiduesLimb(residues.data(), e.data(), q);
    client_ops::SignedToResidueLimbPortable<T>(want.data(), e.data(), n, q);
    ASSERT_EQ(residues, want);
  }
}

}  // namespace
}  // namespace talvorn
