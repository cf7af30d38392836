#include "talvorn/arith/CrtReduce.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "talvorn/arith/CrtReduceInternal.h"

namespace talvorn::crt {
namespace {

constexpr uint64_t kNeg = ~0ULL;
constexpr uint64_t kBelow52 = (1ULL << 52) - 1;

// floor(2^64 / p) for odd p >= 3.
uint64_t Barrett(uint64_t p) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(1) << 64) / p);
}

// The oracle: v mod p in [0, p) through 128-bit arithmetic.
uint64_t Expected(uint64_t magnitude, uint64_t sign, uint64_t p) {
  const uint64_t r = static_cast<uint64_t>(static_cast<unsigned __int128>(magnitude) % p);
  return (sign != 0 && r != 0) ? p - r : r;
}

// Primes at the width thresholds: the smallest valid prime, both sides of 2^31
// (u64 only above it), of 2^32, of 2^52, of 2^53, and just below 2^62 and 2^63.
// The "short" primes have 2^64 mod p close to p, so floor(2^64 / p) makes the
// quotient estimate one short for many magnitudes and the correction runs.
const std::vector<uint64_t> kPrimes32 = {
    3, 5, 65537, 998244353, 1000000007, 2147483647, 120811, 1073727637, 2147431843,  // short
};
const std::vector<uint64_t> kPrimes64 = {
    3,
    65537,
    2147483647,
    2147483659,
    4294967291,
    4294967311,
    4503599627370449,     // 2^52 - 47
    4503599627370517,     // 2^52 + 21, short
    9007199254740881,     // 2^53 - 111
    4611686018427387847,  // 2^62 - 57
    9223372036854775783,  // 2^63 - 25
    35184305047201,       // short
    2251524969328673,     // short
    2635249153387078927,  // short
    3689348814741910379,  // short
    6148914691236517223,  // short, just above 2^64 / 3
};

// Magnitudes that sit on the boundaries of the reduction for prime p, each
// paired with both sign masks, limited to max_magnitude.
struct Stream {
  std::vector<uint64_t> magnitudes;
  std::vector<uint64_t> signs;
};

Stream EdgeValues(uint64_t p, uint64_t max_magnitude) {
  std::vector<uint64_t> edges = {0,
                                 1,
                                 2,
                                 p - 1,
                                 p,
                                 p + 1,
                                 2 * p - 1,
                                 2 * p,
                                 3 * p - 1,
                                 max_magnitude,
                                 max_magnitude - 1,
                                 max_magnitude / p * p,
                                 max_magnitude / p * p - 1};
  Stream s;
  for (uint64_t e : edges) {
    if (e > max_magnitude) continue;  // multiples of p past the narrow bound
    for (uint64_t sign : {uint64_t{0}, kNeg}) {
      s.magnitudes.push_back(e);
      s.signs.push_back(sign);
    }
  }
  return s;
}

// n random values below max_magnitude + 1: a mix of full-range values and
// values below a few p, where the quotient estimate is most often off by one.
Stream RandomValues(uint64_t p, uint64_t max_magnitude, int n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  Stream s;
  for (int k = 0; k < n; ++k) {
    uint64_t x = rng();
    if (k % 3 == 1) x %= 4 * p;
    if (max_magnitude != ~0ULL) x %= max_magnitude + 1;
    s.magnitudes.push_back(x);
    s.signs.push_back((rng() & 1) ? kNeg : 0);
  }
  return s;
}

// Runs kernel on stream and compares every word with the oracle; a guard past
// the end must stay untouched.
template <typename T, typename Kernel>
void ExpectMatches(Kernel kernel, const Stream& s, uint64_t p) {
  const int n = static_cast<int>(s.magnitudes.size());
  constexpr T kGuard = static_cast<T>(0x5a5a5a5a5a5a5a5aULL);
  std::vector<T> out(n + 9, kGuard);
  kernel(out.data(), s.magnitudes.data(), s.signs.data(), n, p, Barrett(p));
  for (int k = 0; k < n; ++k) {
    ASSERT_EQ(out[k], static_cast<T>(Expected(s.magnitudes[k], s.signs[k], p)))
        << "k=" << k << " n=" << n << " x=" << s.magnitudes[k]
        << (s.signs[k] ? " negative" : " non-negative");
  }
  for (int k = n; k < n + 9; ++k) ASSERT_EQ(out[k], kGuard) << "written past n at " << k;
}

// Every edge value at every lane position, for tails of 1, 3, 7, 9 and 17
// values and for whole groups, then long random streams of odd lengths.
template <typename T, typename Kernel>
void ExpectKernelMatches(Kernel kernel, const std::vector<uint64_t>& primes,
                         uint64_t max_magnitude) {
  for (uint64_t p : primes) {
    SCOPED_TRACE("p=" + std::to_string(p));
    const Stream edges = EdgeValues(p, max_magnitude);
    const size_t count = edges.magnitudes.size();
    for (int length : {1, 3, 4, 7, 8, 9, 16, 17}) {
      for (size_t start = 0; start < count; ++start) {
        Stream window;
        for (int k = 0; k < length; ++k) {
          window.magnitudes.push_back(edges.magnitudes[(start + k) % count]);
          window.signs.push_back(edges.signs[(start + k) % count]);
        }
        ExpectMatches<T>(kernel, window, p);
      }
    }
    ExpectMatches<T>(kernel, edges, p);
    for (int length : {33, 1001}) {
      ExpectMatches<T>(kernel, RandomValues(p, max_magnitude, length, 7 + length), p);
    }
  }
}

struct Backend {
  std::string name;
  Reduce32Fn reduce32;
  Reduce64Fn reduce64;
  bool (*available)(const CpuFeatures&);
};

void PrintTo(const Backend& backend, std::ostream* os) { *os << backend.name; }

// Back-ends for any magnitude, then the one for magnitudes below 2^52 only.
const Backend kScalar = {"scalar", ReduceScalar<uint32_t>, ReduceScalar<uint64_t>,
                         [](const CpuFeatures&) { return true; }};
const Backend kAvx2 = {"avx2", ReduceAvx2U32, ReduceAvx2U64,
                       [](const CpuFeatures& f) { return f.avx2; }};
const Backend kAvx512 = {"avx512", ReduceAvx512U32, ReduceAvx512U64,
                         [](const CpuFeatures& f) { return f.avx512f && f.avx512dq; }};
const Backend kAvx512Ifma = {"avx512ifma", ReduceAvx512IfmaU32, ReduceAvx512IfmaU64,
                             [](const CpuFeatures& f) { return f.avx512f && f.avx512ifma; }};

// Tests valid for every back-end (magnitudes below 2^52).
class CrtBackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!GetParam().available(QueryCpuFeatures())) {
      GTEST_SKIP() << "no " << GetParam().name << " on this processor";
    }
  }
};

// Tests with magnitudes of 2^52 and above: the general back-ends only.
class CrtFullRangeBackendTest : public CrtBackendTest {};

TEST_P(CrtFullRangeBackendTest, FullRangeMagnitudesMatchReference) {
  ExpectKernelMatches<uint32_t>(GetParam().reduce32, kPrimes32, ~0ULL);
  ExpectKernelMatches<uint64_t>(GetParam().reduce64, kPrimes64, ~0ULL);
}

TEST_P(CrtBackendTest, MagnitudesBelow2To52MatchReference) {
  ExpectKernelMatches<uint32_t>(GetParam().reduce32, kPrimes32, kBelow52);
  ExpectKernelMatches<uint64_t>(GetParam().reduce64, kPrimes64, kBelow52);
}

TEST_P(CrtFullRangeBackendTest, LargestMagnitudeWithPrimeJustBelow2To63) {
  const uint64_t p = 9223372036854775783ULL;  // 2^63 - 25
  // 2^64 - 1 = 2p + 49, and the magnitudes around it.
  std::vector<uint64_t> mags = {~0ULL, ~0ULL - 1, ~0ULL - 49, ~0ULL - 50, ~0ULL,
                                ~0ULL, ~0ULL - 1, ~0ULL - 49, ~0ULL - 50};
  std::vector<uint64_t> signs = {0, 0, 0, 0, kNeg, kNeg, kNeg, kNeg, kNeg};
  std::vector<uint64_t> want = {49, 48, 0, p - 1, p - 49, p - 49, p - 48, 0, 1};
  std::vector<uint64_t> out(mags.size());
  GetParam().reduce64(out.data(), mags.data(), signs.data(), 9, p, Barrett(p));
  EXPECT_EQ(out, want);
}

// Magnitudes whose 64 x 64-bit high product carries twice out of the middle
// 32-bit column while the Barrett quotient is also one short, so a lost carry
// would leave r >= 3p (found once by a search over random magnitudes).
TEST_P(CrtFullRangeBackendTest, DoubleCarryInTheHighProduct) {
  const struct {
    uint64_t p;
    std::vector<uint64_t> magnitudes;
  } cases[] = {
      {120811, {17833870712928220220ULL, 18367391077233567150ULL, 17896423621107428808ULL}},
      {998244353, {18418393355205164156ULL, 15203155346909542469ULL, 17267364509645300529ULL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("p=" + std::to_string(c.p));
    Stream s;
    for (int copy = 0; copy < 3; ++copy) {  // in vector lanes and in the tail
      for (uint64_t x : c.magnitudes) {
        s.magnitudes.push_back(x);
        s.signs.push_back(copy == 1 ? kNeg : 0);
      }
    }
    ExpectMatches<uint32_t>(GetParam().reduce32, s, c.p);
    ExpectMatches<uint64_t>(GetParam().reduce64, s, c.p);
  }
}

TEST_P(CrtBackendTest, PrimeAtOrAbove2To52KeepsNarrowMagnitudes) {
  for (uint64_t p : {4503599627370517ULL, 9223372036854775783ULL}) {
    SCOPED_TRACE("p=" + std::to_string(p));
    Stream s = RandomValues(p, kBelow52, 41, 3);
    s.magnitudes[0] = 0;
    s.signs[0] = kNeg;
    s.magnitudes[9] = kBelow52;
    s.signs[9] = kNeg;
    std::vector<uint64_t> out(s.magnitudes.size());
    GetParam().reduce64(out.data(), s.magnitudes.data(), s.signs.data(), 41, p, Barrett(p));
    for (int k = 0; k < 41; ++k) {
      const uint64_t x = s.magnitudes[k];
      ASSERT_EQ(out[k], s.signs[k] == 0 ? x : (x == 0 ? 0 : p - x)) << "k=" << k;
    }
  }
}

TEST_P(CrtBackendTest, NonPositiveCountWritesNothing) {
  const std::vector<uint64_t> mags(16, 5), signs(16, 0);
  for (int n : {0, -1, -8, -2147483647 - 1}) {
    std::vector<uint32_t> out32(16, 77);
    std::vector<uint64_t> out64(16, 77);
    GetParam().reduce32(out32.data(), mags.data(), signs.data(), n, 3, Barrett(3));
    GetParam().reduce64(out64.data(), mags.data(), signs.data(), n, 3, Barrett(3));
    EXPECT_EQ(out32, std::vector<uint32_t>(16, 77)) << "n=" << n;
    EXPECT_EQ(out64, std::vector<uint64_t>(16, 77)) << "n=" << n;
  }
}

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Backend, CrtBackendTest,
                         ::testing::Values(kScalar, kAvx2, kAvx512, kAvx512Ifma), BackendName);
INSTANTIATE_TEST_SUITE_P(Backend, CrtFullRangeBackendTest,
                         ::testing::Values(kScalar, kAvx2, kAvx512), BackendName);

TEST(CrtReduceTest, EntryPointsMatchReference) {
  ExpectKernelMatches<uint32_t>(ReducePrimeU32, kPrimes32, ~0ULL);
  ExpectKernelMatches<uint64_t>(ReducePrimeU64, kPrimes64, ~0ULL);
  ExpectKernelMatches<uint32_t>(ReducePrimeU32Lo52, kPrimes32, kBelow52);
  ExpectKernelMatches<uint64_t>(ReducePrimeU64Lo52, kPrimes64, kBelow52);
}

TEST(CrtReduceTest, EntryPointsWithNonPositiveCountWriteNothing) {
  const uint64_t mag = 5, sign = 0;
  uint32_t out32 = 77;
  uint64_t out64 = 77;
  for (int n : {0, -3}) {
    ReducePrimeU32(&out32, &mag, &sign, n, 3, Barrett(3));
    ReducePrimeU32Lo52(&out32, &mag, &sign, n, 3, Barrett(3));
    ReducePrimeU64(&out64, &mag, &sign, n, 3, Barrett(3));
    ReducePrimeU64Lo52(&out64, &mag, &sign, n, 3, Barrett(3));
  }
  EXPECT_EQ(out32, 77u);
  EXPECT_EQ(out64, 77u);
}

TEST(CrtReduceTest, ActiveNamesFollowThisProcessor) {
  const BackendChoice choice = ChooseBackends(QueryCpuFeatures());
  EXPECT_STREQ(ActiveBackendName(), choice.name);
  EXPECT_STREQ(ActiveBackendNameLo52(), choice.name_lo52);
  // The choice never changes: the same static strings on every call.
  EXPECT_EQ(ActiveBackendName(), ActiveBackendName());
  EXPECT_EQ(ActiveBackendNameLo52(), ActiveBackendNameLo52());
}

TEST(CrtReduceTest, ChoiceFollowsFeatureRules) {
  struct Case {
    CpuFeatures features;
    const char* name;
    const char* name_lo52;
    Reduce64Fn reduce64;
    Reduce64Fn reduce64_lo52;
    Reduce32Fn reduce32;
    Reduce32Fn reduce32_lo52;
  } cases[] = {
      {{false, false, false, false},
       "scalar",
       "scalar",
       ReduceScalar<uint64_t>,
       ReduceScalar<uint64_t>,
       ReduceScalar<uint32_t>,
       ReduceScalar<uint32_t>},
      {{true, false, false, false},
       "avx2",
       "avx2",
       ReduceAvx2U64,
       ReduceAvx2U64,
       ReduceAvx2U32,
       ReduceAvx2U32},
      // F alone does not make "avx512"; DQ alone is not enough either.
      {{true, true, false, false},
       "avx2",
       "avx2",
       ReduceAvx2U64,
       ReduceAvx2U64,
       ReduceAvx2U32,
       ReduceAvx2U32},
      {{false, false, true, true},
       "scalar",
       "scalar",
       ReduceScalar<uint64_t>,
       ReduceScalar<uint64_t>,
       ReduceScalar<uint32_t>,
       ReduceScalar<uint32_t>},
      {{true, true, true, false},
       "avx512",
       "avx512",
       ReduceAvx512U64,
       ReduceAvx512U64,
       ReduceAvx512U32,
       ReduceAvx512U32},
      {{false, true, true, false},
       "avx512",
       "avx512",
       ReduceAvx512U64,
       ReduceAvx512U64,
       ReduceAvx512U32,
       ReduceAvx512U32},
      {{true, true, true, true},
       "avx512",
       "avx512ifma",
       ReduceAvx512U64,
       ReduceAvx512IfmaU64,
       ReduceAvx512U32,
       ReduceAvx512IfmaU32},
      // IFMA without DQ: the general choice falls back, the narrow one keeps IFMA.
      {{true, true, false, true},
       "avx2",
       "avx512ifma",
       ReduceAvx2U64,
       ReduceAvx512IfmaU64,
       ReduceAvx2U32,
       ReduceAvx512IfmaU32},
      {{false, true, false, true},
       "scalar",
       "avx512ifma",
       ReduceScalar<uint64_t>,
       ReduceAvx512IfmaU64,
       ReduceScalar<uint32_t>,
       ReduceAvx512IfmaU32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "avx2=" << c.features.avx2 << " f=" << c.features.avx512f
                 << " dq=" << c.features.avx512dq << " ifma=" << c.features.avx512ifma);
    const BackendChoice choice = ChooseBackends(c.features);
    EXPECT_STREQ(choice.name, c.name);
    EXPECT_STREQ(choice.name_lo52, c.name_lo52);
    EXPECT_EQ(choice.reduce32, c.reduce32);
    EXPECT_EQ(choice.reduce64, c.reduce64);
    EXPECT_EQ(choice.reduce32_lo52, c.reduce32_lo52);
    EXPECT_EQ(choice.reduce64_lo52, c.reduce64_lo52);
  }
}

// Threads racing on the first call each see a complete choice. ctest runs
// every case in its own process, so here the race is on the very first call.
TEST(CrtReduceTest, ConcurrentFirstUseSeesCompleteChoice) {
  const uint64_t p = 4294967311ULL;
  const Stream s = RandomValues(p, kBelow52, 37, 11);
  std::vector<std::vector<uint64_t>> outs(8, std::vector<uint64_t>(37));
  std::vector<std::string> names(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      if (t % 2 == 0) {
        ReducePrimeU64Lo52(outs[t].data(), s.magnitudes.data(), s.signs.data(), 37, p, Barrett(p));
        names[t] = ActiveBackendNameLo52();
      } else {
        ReducePrimeU64(outs[t].data(), s.magnitudes.data(), s.signs.data(), 37, p, Barrett(p));
        names[t] = ActiveBackendName();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const BackendChoice choice = ChooseBackends(QueryCpuFeatures());
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(names[t], t % 2 == 0 ? choice.name_lo52 : choice.name);
    for (int k = 0; k < 37; ++k) {
      ASSERT_EQ(outs[t][k], Expected(s.magnitudes[k], s.signs[k], p)) << "t=" << t;
    }
  }
}

}  // namespace
}  // namespace talvorn::crt
