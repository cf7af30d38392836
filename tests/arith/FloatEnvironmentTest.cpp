// Every kernel family that produces words, on every back-end this CPU
// offers and for both word types, called under each floating-point
// environment a caller may have set (DAZ and FTZ, each rounding mode): the
// words are those of the same call under the default environment. The
// families: forward and inverse transforms, element-wise loops, encryption
// loops, the CRT reduction, the word and narrow samplers, the lane
// expansion (on worker threads), the Box-Muller errors, and the encoder and
// decoder (whose decoded doubles are compared bit for bit); and what a
// parameter set computes from doubles: its level scales, bit for bit, and
// its key sizing at budgets that tie with its sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "talvorn/arith/ClientOpsInternal.h"
#include "talvorn/arith/CrtReduceInternal.h"
#include "talvorn/arith/ElementWiseInternal.h"
#include "talvorn/arith/EncodeInternal.h"
#include "talvorn/arith/GaussianErrorsInternal.h"
#include "talvorn/arith/NTTInternal.h"
#include "talvorn/core/Container.h"
#include "talvorn/prng/CpuSupportInternal.h"
#include "talvorn/prng/RejectionSampleInternal.h"
#include "talvorn/prng/ShakeLaneExpansionInternal.h"
#include "tests/arith/EncodeTestUtil.h"
#include "tests/arith/GaussianErrorsTestUtil.h"
#include "tests/arith/NttTestUtil.h"
#include "tests/prng/LaneBackends.h"
#include "tests/support/FloatEnvironments.h"
#include "tests/support/HostWords.h"
#include "tests/support/ParameterFixtures.h"

namespace talvorn {
namespace {

using Words = std::vector<uint64_t>;
// Builds a case's inputs (under the default environment) and returns the
// call whose words are compared.
using PrepareWords = std::function<std::function<Words()>()>;

struct EnvKernelCase {
  std::string name;
  bool runs_here;
  PrepareWords prepare;
};

void PrintTo(const EnvKernelCase& c, std::ostream* os) { *os << c.name; }

template <typename T>
void AppendWords(Words& out, const std::vector<T>& words) {
  out.insert(out.end(), words.begin(), words.end());
}

void AppendDoubleBits(Words& out, const std::vector<double>& values) {
  for (double v : values) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    out.push_back(bits);
  }
}

// q^-1 mod 2^w for odd q (Newton's iteration doubles the correct bits).
template <typename T>
T InverseModWord(T q) {
  T inv = q;
  for (int i = 0; i < 6; ++i) inv = static_cast<T>(inv * (T{2} - q * inv));
  return inv;
}

const cpu_ntt::CpuFeatures& Cpu() { return cpu_ntt::GetCpuFeatures(); }

bool HasAvx512Errors() {
  return prng::CpuSupports(prng::CpuFeature::kAvx512f) &&
         prng::CpuSupports(prng::CpuFeature::kAvx512dq);
}

bool HasAvx512Vbmi() {
  return prng::CpuSupports(prng::CpuFeature::kAvx512f) &&
         prng::CpuSupports(prng::CpuFeature::kAvx512bw) &&
         prng::CpuSupports(prng::CpuFeature::kAvx512vbmi);
}

// Primes at the width thresholds, each 1 mod 2^14: for 64-bit words a
// 40-bit one and the largest below 2^50 (the double-precision and 52-bit
// multipliers serve those only), then the smallest above 2^50 and primes of
// 60 and 63 bits.
const std::vector<uint32_t>& EnvPrimes32() {
  static const std::vector<uint32_t> primes = {65537u, 1073692673u, 2146959361u};
  return primes;
}
const std::vector<uint64_t>& EnvPrimes64() {
  static const std::vector<uint64_t> primes = {65537ull,
                                               testing::FindNttPrimes(40, 1 << 14, 1)[0],
                                               1125899906826241ull,
                                               1125899915231233ull,
                                               1152921504606584833ull,
                                               9223372036791336961ull};
  return primes;
}

// ---- Transforms ----

template <typename T>
struct EnvNttBackend {
  const char* name;
  bool available;
  uint64_t prime_limit;  // 0: every prime
  void (*forward)(T*, const cpu_ntt::PrimeTwiddles<T>&, int, bool);
  void (*inverse)(T*, const cpu_ntt::PrimeTwiddles<T>&, int, T, cpu_ntt::FinalReduce);
};

// Forward (both input forms) and inverse (both scales, both output ranges)
// of random residues at 2^4 and 2^12 words over every prime the back-end
// takes.
template <typename T>
PrepareWords NttCase(const EnvNttBackend<T>& b, const std::vector<T>& primes) {
  return [b, primes] {
    struct Input {
      cpu_ntt::PrimeTwiddles<T> tw;
      std::vector<T> words;
    };
    auto inputs = std::make_shared<std::vector<Input>>();
    std::mt19937_64 rng(7);
    for (T q : primes) {
      if (b.prime_limit != 0 && q >= b.prime_limit) continue;
      for (int n : {16, 4096}) {
        inputs->push_back(
            {cpu_ntt::TwiddlesFromRoot<T>(q, n, static_cast<T>(testing::RefRootOfUnity(2 * n, q))),
             testing::RandomResidues<T>(rng, n, q)});
      }
    }
    return std::function<Words()>([b, inputs] {
      Words out;
      for (const Input& in : *inputs) {
        const int n = static_cast<int>(in.words.size());
        for (bool mont : {false, true}) {
          std::vector<T> a = in.words;
          b.forward(a.data(), in.tw, n, mont);
          AppendWords(out, a);
        }
        for (T scale : {in.tw.n_inv, in.tw.n_inv_mont}) {
          for (cpu_ntt::FinalReduce mode : {cpu_ntt::kNonNegative, cpu_ntt::kCentered}) {
            std::vector<T> a = in.words;
            b.inverse(a.data(), in.tw, n, scale, mode);
            AppendWords(out, a);
          }
        }
      }
      return out;
    });
  };
}

void AddNttCases(std::vector<EnvKernelCase>& cases) {
  using namespace cpu_ntt;
  const uint64_t below50 = uint64_t{1} << 50;
  const EnvNttBackend<uint32_t> b32[] = {
      {"portable", true, 0, NttForwardPortable<uint32_t>, NttInversePortable<uint32_t>},
      {"avx2", Cpu().avx2, 0, NttForwardAvx2U32, NttInverseAvx2U32},
      {"avx512", Cpu().avx512, 0, NttForwardAvx512U32, NttInverseAvx512U32}};
  const EnvNttBackend<uint64_t> b64[] = {
      {"portable", true, 0, NttForwardPortable<uint64_t>, NttInversePortable<uint64_t>},
      {"avx2", Cpu().avx2, 0, NttForwardAvx2U64, NttInverseAvx2U64},
      {"avx2fma", Cpu().avx2_fma, below50, NttForwardAvx2FmaU64, NttInverseAvx2FmaU64},
      {"avx512", Cpu().avx512, 0, NttForwardAvx512U64, NttInverseAvx512U64},
      {"avx512ifma", Cpu().avx512_ifma, below50, NttForwardAvx512IfmaU64, NttInverseAvx512IfmaU64}};
  for (const auto& b : b32) {
    cases.push_back({std::string("ntt_u32_") + b.name, b.available, NttCase(b, EnvPrimes32())});
  }
  for (const auto& b : b64) {
    cases.push_back({std::string("ntt_u64_") + b.name, b.available, NttCase(b, EnvPrimes64())});
  }
}

// ---- Element-wise and encryption loops ----

// Random residues over each prime below `limit` (0: all), n words with a
// tail no vector width divides; `run` appends its words for (q, inputs).
template <typename T>
using LimbRun = std::function<void(Words&, T q, const std::vector<std::vector<T>>& in)>;

template <typename T>
PrepareWords LimbCase(const std::vector<T>& primes, uint64_t limit, LimbRun<T> run) {
  return [primes, limit, run] {
    constexpr int kWords = 1031;
    auto inputs = std::make_shared<std::vector<std::pair<T, std::vector<std::vector<T>>>>>();
    std::mt19937_64 rng(9);
    for (T q : primes) {
      if (limit != 0 && q >= limit) continue;
      // Below 2^(w-1): what the Montgomery loops take.
      if (q >> (8 * sizeof(T) - 1)) continue;
      std::vector<std::vector<T>> in;
      for (int k = 0; k < 4; ++k) in.push_back(testing::RandomResidues<T>(rng, kWords, q));
      inputs->emplace_back(q, std::move(in));
    }
    return std::function<Words()>([inputs, run] {
      Words out;
      for (const auto& [q, in] : *inputs) run(out, q, in);
      return out;
    });
  };
}

template <typename T>
struct EnvElementWiseBackend {
  const char* name;
  bool available;
  uint64_t prime_limit;
  element_wise::MultLimbFn<T> mult;
  element_wise::MulAddLimbFn<T> mul_add;
};

template <typename T>
LimbRun<T> ElementWiseRun(const EnvElementWiseBackend<T>& b) {
  return [b](Words& out, T q, const std::vector<std::vector<T>>& in) {
    const int n = static_cast<int>(in[0].size());
    const T q_inv = InverseModWord<T>(q);
    std::vector<T> dst(in[0].size());
    b.mult(dst.data(), in[0].data(), in[1].data(), n, q, q_inv);
    AppendWords(out, dst);
    b.mul_add(dst.data(), in[0].data(), in[1].data(), in[2].data(), n, q, q_inv);
    AppendWords(out, dst);
  };
}

void AddElementWiseCases(std::vector<EnvKernelCase>& cases) {
  using namespace element_wise;
  const EnvElementWiseBackend<uint32_t> b32[] = {
      {"portable", true, 0, MultLimbPortable<uint32_t>, MulAddLimbPortable<uint32_t>},
      {"avx2", Cpu().avx2, 0, MultLimbAvx2U32, MulAddLimbAvx2U32},
      {"avx512", Cpu().avx512, 0, MultLimbAvx512U32, MulAddLimbAvx512U32}};
  const EnvElementWiseBackend<uint64_t> b64[] = {
      {"portable", true, 0, MultLimbPortable<uint64_t>, MulAddLimbPortable<uint64_t>},
      {"avx2", Cpu().avx2, 0, MultLimbAvx2U64, MulAddLimbAvx2U64},
      {"avx512", Cpu().avx512, 0, MultLimbAvx512U64, MulAddLimbAvx512U64},
      {"avx512ifma", Cpu().avx512_ifma, uint64_t{1} << 50, MultLimbAvx512IfmaU64,
       MulAddLimbAvx512IfmaU64},
      {"avx512ifma62", Cpu().avx512_ifma, uint64_t{1} << 62, MultLimbAvx512Ifma62U64,
       MulAddLimbAvx512Ifma62U64}};
  for (const auto& b : b32) {
    cases.push_back({std::string("element_wise_u32_") + b.name, b.available,
                     LimbCase<uint32_t>(EnvPrimes32(), b.prime_limit, ElementWiseRun(b))});
  }
  for (const auto& b : b64) {
    cases.push_back({std::string("element_wise_u64_") + b.name, b.available,
                     LimbCase<uint64_t>(EnvPrimes64(), b.prime_limit, ElementWiseRun(b))});
  }
}

template <typename T>
struct EnvClientOpsBackend {
  const char* name;
  bool available;
  uint64_t prime_limit;
  client_ops::LimbKernels<T> kernels;  // signed_to_residue may be null
};

template <typename T>
LimbRun<T> ClientOpsRun(const EnvClientOpsBackend<T>& b) {
  return [b](Words& out, T q, const std::vector<std::vector<T>>& in) {
    const int n = static_cast<int>(in[0].size());
    const T q_inv = InverseModWord<T>(q);
    const T c = in[3][0];
    const auto& k = b.kernels;
    std::vector<T> dst(in[0].size());
    k.sub_mul(dst.data(), in[0].data(), in[1].data(), in[2].data(), n, q, q_inv);
    AppendWords(out, dst);
    k.sub_mul_add(dst.data(), in[0].data(), in[1].data(), in[2].data(), in[3].data(), n, q, q_inv);
    AppendWords(out, dst);
    k.sub_mul_add_scaled(dst.data(), in[0].data(), in[1].data(), in[2].data(), in[3].data(), c, n,
                         q, q_inv);
    AppendWords(out, dst);
    dst = in[0];
    k.add_scaled(dst.data(), in[1].data(), c, n, q, q_inv);
    AppendWords(out, dst);
    if (k.signed_to_residue != nullptr) {
      std::vector<int32_t> errors(in[0].size());
      for (size_t i = 0; i < errors.size(); ++i) {
        errors[i] = static_cast<int32_t>(in[1][i] % 39) - 19;
      }
      k.signed_to_residue(dst.data(), errors.data(), n, q);
      AppendWords(out, dst);
    }
  };
}

void AddClientOpsCases(std::vector<EnvKernelCase>& cases) {
  using namespace client_ops;
  const EnvClientOpsBackend<uint32_t> b32[] = {
      {"portable",
       true,
       0,
       {SubMulLimbPortable<uint32_t>, SubMulAddLimbPortable<uint32_t>,
        SubMulAddScaledLimbPortable<uint32_t>, AddScaledLimbPortable<uint32_t>,
        SignedToResidueLimbPortable<uint32_t>, "portable"}},
      {"avx2",
       Cpu().avx2,
       0,
       {SubMulLimbAvx2U32, SubMulAddLimbAvx2U32, SubMulAddScaledLimbAvx2U32, AddScaledLimbAvx2U32,
        SignedToResidueLimbAvx2U32, "avx2"}},
      {"avx512",
       Cpu().avx512,
       0,
       {SubMulLimbAvx512U32, SubMulAddLimbAvx512U32, SubMulAddScaledLimbAvx512U32,
        AddScaledLimbAvx512U32, SignedToResidueLimbAvx512U32, "avx512"}}};
  const EnvClientOpsBackend<uint64_t> b64[] = {
      {"portable",
       true,
       0,
       {SubMulLimbPortable<uint64_t>, SubMulAddLimbPortable<uint64_t>,
        SubMulAddScaledLimbPortable<uint64_t>, AddScaledLimbPortable<uint64_t>,
        SignedToResidueLimbPortable<uint64_t>, "portable"}},
      {"avx2",
       Cpu().avx2,
       0,
       {SubMulLimbAvx2U64, SubMulAddLimbAvx2U64, SubMulAddScaledLimbAvx2U64, AddScaledLimbAvx2U64,
        SignedToResidueLimbAvx2U64, "avx2"}},
      {"avx512",
       Cpu().avx512,
       0,
       {SubMulLimbAvx512U64, SubMulAddLimbAvx512U64, SubMulAddScaledLimbAvx512U64,
        AddScaledLimbAvx512U64, SignedToResidueLimbAvx512U64, "avx512"}},
      {"avx512ifma",
       Cpu().avx512_ifma,
       uint64_t{1} << 50,
       {SubMulLimbAvx512IfmaU64, SubMulAddLimbAvx512IfmaU64, SubMulAddScaledLimbAvx512IfmaU64,
        AddScaledLimbAvx512IfmaU64, nullptr, "avx512ifma"}}};
  for (const auto& b : b32) {
    cases.push_back({std::string("client_ops_u32_") + b.name, b.available,
                     LimbCase<uint32_t>(EnvPrimes32(), b.prime_limit, ClientOpsRun(b))});
  }
  for (const auto& b : b64) {
    cases.push_back({std::string("client_ops_u64_") + b.name, b.available,
                     LimbCase<uint64_t>(EnvPrimes64(), b.prime_limit, ClientOpsRun(b))});
  }
}

// ---- CRT reduction ----

// Signed magnitudes (below 2^52 for the narrow kernels, else the full
// range) modulo primes of both widths and at 2^50 and 2^60.
PrepareWords CrtCase(crt::Reduce32Fn reduce32, crt::Reduce64Fn reduce64, bool narrow) {
  return [reduce32, reduce64, narrow] {
    constexpr int kValues = 1029;
    auto magnitudes = std::make_shared<std::vector<uint64_t>>(kValues);
    auto signs = std::make_shared<std::vector<uint64_t>>(kValues);
    std::mt19937_64 rng(13);
    for (int k = 0; k < kValues; ++k) {
      (*magnitudes)[k] = rng() >> (narrow ? 12 : 1 + rng() % 40);
      (*signs)[k] = rng() % 2 ? ~uint64_t{0} : 0;
    }
    return std::function<Words()>([=] {
      Words out;
      const auto barrett = [](uint64_t p) {
        return static_cast<uint64_t>(~static_cast<unsigned __int128>(0) / p >> 64);
      };
      for (uint64_t p : {uint64_t{65537}, uint64_t{2146959361}}) {
        std::vector<uint32_t> r(kValues);
        reduce32(r.data(), magnitudes->data(), signs->data(), kValues, p, barrett(p));
        AppendWords(out, r);
      }
      for (uint64_t p : {uint64_t{1125899862016001}, uint64_t{1152921504606584833}}) {
        std::vector<uint64_t> r(kValues);
        reduce64(r.data(), magnitudes->data(), signs->data(), kValues, p, barrett(p));
        AppendWords(out, r);
      }
      return out;
    });
  };
}

void AddCrtCases(std::vector<EnvKernelCase>& cases) {
  using namespace crt;
  const CpuFeatures f = QueryCpuFeatures();
  cases.push_back(
      {"crt_scalar", true, CrtCase(ReduceScalar<uint32_t>, ReduceScalar<uint64_t>, false)});
  cases.push_back({"crt_avx2", f.avx2, CrtCase(ReduceAvx2U32, ReduceAvx2U64, false)});
  cases.push_back(
      {"crt_avx512", f.avx512f && f.avx512dq, CrtCase(ReduceAvx512U32, ReduceAvx512U64, false)});
  cases.push_back({"crt_avx512ifma", f.avx512f && f.avx512ifma,
                   CrtCase(ReduceAvx512IfmaU32, ReduceAvx512IfmaU64, true)});
}

// ---- Samplers and the lane expansion ----

// Random bytes through a word sampler (bound q - 1 of a full-width prime)
// or a narrow one (bound of `bits` bits, attempts of (bits + 7) / 8 bytes).
template <typename T, typename Sample>
PrepareWords SamplerCase(int bits, Sample sample) {
  return [bits, sample] {
    constexpr int kAttempts = 2053;
    auto bytes = std::make_shared<std::vector<uint8_t>>(kAttempts * sizeof(T));
    std::mt19937_64 rng(17);
    for (uint8_t& b : *bytes) b = static_cast<uint8_t>(rng());
    return std::function<Words()>([=] {
      const T bound = static_cast<T>((T{1} << (bits - 1)) + 12345);
      const prng::UniformRule<T> rule(bound);
      std::vector<T> out(kAttempts);
      int32_t used = 0;
      const int32_t kept = sample(out.data(), kAttempts, rule, bytes->data(), &used);
      out.resize(static_cast<size_t>(kept));
      Words words = {static_cast<uint64_t>(used)};
      AppendWords(words, out);
      return words;
    });
  };
}

template <typename T>
auto WordSampler(prng::SampleWords32Fn f32, prng::SampleWords64Fn f64) {
  return [f32, f64](T* out, int32_t n, const prng::UniformRule<T>& rule, const uint8_t* bytes,
                    int32_t* used) {
    const auto words = static_cast<int32_t>(n);
    if constexpr (sizeof(T) == 4) {
      return f32(out, n, rule.bound, rule.mask, bytes, words, used);
    } else {
      return f64(out, n, rule.bound, rule.mask, bytes, words, used);
    }
  };
}

template <typename T>
auto NarrowSampler(prng::SampleNarrowFn<T> f) {
  return [f](T* out, int32_t n, const prng::UniformRule<T>& rule, const uint8_t* bytes,
             int32_t* used) {
    const auto attempts = static_cast<int32_t>(n * sizeof(T) / rule.bytes);
    return f(out, n, rule.bound, rule.mask, rule.bytes, bytes, attempts, used);
  };
}

void AddSamplerCases(std::vector<EnvKernelCase>& cases) {
  using namespace prng;
  const KeccakCpuFeatures f = QueryKeccakCpuFeatures();
  cases.push_back(
      {"sample_words_u32_portable", true,
       SamplerCase<uint32_t>(31, WordSampler<uint32_t>(SampleWordsPortable<uint32_t>,
                                                       SampleWordsPortable<uint64_t>))});
  cases.push_back(
      {"sample_words_u64_portable", true,
       SamplerCase<uint64_t>(63, WordSampler<uint64_t>(SampleWordsPortable<uint32_t>,
                                                       SampleWordsPortable<uint64_t>))});
  cases.push_back({"sample_words_u64_avx2", f.avx2,
                   SamplerCase<uint64_t>(63, WordSampler<uint64_t>(SampleWordsPortable<uint32_t>,
                                                                   SampleWordsAvx2U64))});
  cases.push_back({"sample_words_u32_avx512", f.avx512f,
                   SamplerCase<uint32_t>(
                       31, WordSampler<uint32_t>(SampleWordsAvx512U32, SampleWordsAvx512U64))});
  cases.push_back({"sample_words_u64_avx512", f.avx512f,
                   SamplerCase<uint64_t>(
                       63, WordSampler<uint64_t>(SampleWordsAvx512U32, SampleWordsAvx512U64))});
  cases.push_back(
      {"sample_narrow_u32_portable", true,
       SamplerCase<uint32_t>(20, NarrowSampler<uint32_t>(SampleNarrowPortable<uint32_t>))});
  cases.push_back(
      {"sample_narrow_u64_portable", true,
       SamplerCase<uint64_t>(40, NarrowSampler<uint64_t>(SampleNarrowPortable<uint64_t>))});
  cases.push_back({"sample_narrow_u64_avx2", f.avx2,
                   SamplerCase<uint64_t>(40, NarrowSampler<uint64_t>(SampleNarrowAvx2U64))});
  cases.push_back({"sample_narrow_u32_avx512vbmi", HasAvx512Vbmi(),
                   SamplerCase<uint32_t>(20, NarrowSampler<uint32_t>(SampleNarrowAvx512VbmiU32))});
  cases.push_back({"sample_narrow_u64_avx512vbmi", HasAvx512Vbmi(),
                   SamplerCase<uint64_t>(40, NarrowSampler<uint64_t>(SampleNarrowAvx512VbmiU64))});
}

// Both sponges and word types over a full-width and a narrow prime, 1000
// words a limb (a short last chunk), on three workers.
PrepareWords LaneExpansionCase(const prng::KeccakLanesBackend& backend) {
  return [backend] {
    return std::function<Words()>([backend] {
      constexpr int32_t kN = 1000;
      constexpr int32_t kWorkers = 3;
      uint8_t seed[32];
      for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(3 * i + 1);
      const uint32_t p32[] = {2146959361u, 65537u};
      const uint64_t p64[] = {1152921504606584833ull, 1125899862016001ull};
      Words out;
      std::vector<uint32_t> w32(2 * kN);
      std::vector<uint64_t> w64(2 * kN);
      prng::ExpandShakeInLanes<prng::Shake128Ops, uint32_t>(seed, w32.data(), p32, 2, kN, kWorkers,
                                                            backend);
      AppendWords(out, w32);
      prng::ExpandShakeInLanes<prng::Shake256Ops, uint64_t>(seed, w64.data(), p64, 2, kN, kWorkers,
                                                            backend);
      AppendWords(out, w64);
      return out;
    });
  };
}

void AddLaneExpansionCases(std::vector<EnvKernelCase>& cases) {
  for (const auto& c : prng::testing::LaneBackendCases()) {
    cases.push_back({"lane_expansion_" + c.name, c.runs_here(), LaneExpansionCase(c.backend)});
  }
}

// ---- Errors ----

// Draws next to every rounding boundary of sigma 3.2 and of 10.5, where the
// last bit of x decides the word.
PrepareWords ErrorsCase(void (*errors)(const uint64_t*, int, double, int32_t*)) {
  return [errors] {
    auto draws = std::make_shared<std::vector<std::vector<uint64_t>>>();
    for (double sigma : {3.2, 10.5}) draws->push_back(testing::BoundaryDraws(sigma));
    return std::function<Words()>([errors, draws] {
      Words out;
      const double sigmas[] = {3.2, 10.5};
      for (size_t s = 0; s < draws->size(); ++s) {
        const std::vector<uint64_t>& d = (*draws)[s];
        std::vector<int32_t> e(d.size() / 2);
        errors(d.data(), static_cast<int>(e.size()), sigmas[s], e.data());
        for (int32_t v : e) out.push_back(static_cast<uint64_t>(static_cast<int64_t>(v)));
      }
      return out;
    });
  };
}

void AddErrorsCases(std::vector<EnvKernelCase>& cases) {
  cases.push_back({"errors_portable", true, ErrorsCase(client_ops::ErrorsFromDrawsPortable)});
  cases.push_back(
      {"errors_avx512", HasAvx512Errors(), ErrorsCase(client_ops::ErrorsFromDrawsAvx512)});
}

// ---- Encoder and decoder ----

// Slots, coefficients (boosted deflation) and a constant encoded into a
// level's plaintext, and fixed plaintexts decoded, on the set's ring, with
// the chosen kernels or (portable) the portable ones.
template <typename T>
PrepareWords EncoderCase(std::function<testing::ParameterArgs<T>()> args, bool portable) {
  return [args, portable] {
    struct State {
      explicit State(Parameter<T> p) : setup(std::move(p)) {}
      testing::EncoderSetup<T> setup;
      std::vector<double> re, im;
      Plaintext<T> slots{NPInfo(0, 0, 0), 0, kStandard};
      Plaintext<T> boosted{NPInfo(0, 0, 0), 0, kStandard};
    };
    auto s = std::make_shared<State>(args().Build());
    const Encoder<T>& e = s->setup.encoder;
    const bool complex = !s->setup.param.IsConjugateInvariant();
    const int slots = s->setup.param.GetMaxNumSlots();
    std::mt19937_64 rng(19);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (int k = 0; k < slots; ++k) s->re.push_back(dist(rng));
    if (complex) {
      for (int k = 0; k < slots; ++k) s->im.push_back(dist(rng));
    }
    const int level = 1;
    e.EncodeSlots(s->slots, level, e.GetScale(level), s->re, s->im, 0, 0);
    if (complex) e.EncodeForBoostedDeflation(s->boosted, 0, e.GetScale(0), s->re, s->im, 0);
    return std::function<Words()>([s, portable, complex, level] {
      std::unique_ptr<detail::PortableKernelsScope> scope;
      if (portable) scope = std::make_unique<detail::PortableKernelsScope>();
      const Encoder<T>& e = s->setup.encoder;
      Words out;
      Plaintext<T> pt(NPInfo(0, 0, 0), 0, kStandard);
      e.EncodeSlots(pt, level, e.GetScale(level), s->re, s->im, 1, 0);
      AppendWords(out, testing::HostWords(pt.Buffer()));
      Constant<T> c(NPInfo(0, 0, 0), 0, kStandard);
      e.EncodeConstant(c, level, e.GetScale(level), {0.3, complex ? -0.7 : 0.0}, 1);
      AppendWords(out, testing::HostWords(c.Buffer()));
      std::vector<double> re, im;
      e.DecodeSlots(re, im, s->slots);
      AppendDoubleBits(out, re);
      AppendDoubleBits(out, im);
      if (complex) {
        e.EncodeForBoostedDeflation(pt, 0, e.GetScale(0), s->re, s->im, 0);
        AppendWords(out, testing::HostWords(pt.Buffer()));
        e.DecodeForBoostedDeflation(re, im, s->boosted);
        AppendDoubleBits(out, re);
        AppendDoubleBits(out, im);
      }
      return out;
    });
  };
}

// The Mid sets of both rings and, for 64-bit words, one of 40-bit primes
// (the transforms below 2^50).
template <typename T>
void AddEncoderCases(std::vector<EnvKernelCase>& cases, const std::string& word) {
  std::vector<std::pair<std::string, std::function<testing::ParameterArgs<T>()>>> sets = {
      {"standard", [] { return testing::MidArgs<T>(kStandard); }},
      {"conjugate_invariant", [] { return testing::MidArgs<T>(kConjugateInvariant); }}};
  if (sizeof(T) == 8) {
    sets.emplace_back("standard_40bit",
                      [] { return testing::ChainArgs<T>(12, kStandard, 40, 2, 3, 1, 1); });
  }
  for (const auto& [name, args] : sets) {
    for (bool portable : {false, true}) {
      cases.push_back({"encoder_" + word + "_" + name + (portable ? "_portable" : ""), true,
                       EncoderCase<T>(args, portable)});
    }
  }
}

// ---- Parameter sets ----

// Entry j = the sum of log2 of pool[0..j), in pool order: the sums a set
// keeps for its key sizing, worked out here under the default environment.
template <typename T>
std::vector<double> Log2Sums(const std::vector<T>& pool) {
  std::vector<double> sums(pool.size() + 1, 0.0);
  for (size_t j = 0; j < pool.size(); ++j) {
    sums[j + 1] = sums[j] + std::log2(static_cast<double>(pool[j]));
  }
  return sums;
}

// A set built under the environment: every level's scale and prime ratio,
// then its key sizing at budgets that tie exactly with its log2 sums as the
// default environment adds them (the sizing's own order: aux + (terminal +
// main), main + (terminal + aux)): for each level the aux count of its
// level-specific key at the budget where the count it takes just fits, and
// for each main count n the main primes of the default key at the budget
// where n just fit; and the least positive budget, accepted.
template <typename T>
PrepareWords ParameterCase(std::function<testing::ParameterArgs<T>()> make_args) {
  return [make_args] {
    const auto args = std::make_shared<const testing::ParameterArgs<T>>(make_args());
    const std::vector<double> ter = Log2Sums(args->terminal);
    const std::vector<double> main = Log2Sums(args->main);
    const std::vector<double> aux = Log2Sums(args->aux);
    const int cap = std::min(30, static_cast<int>(args->aux.size()));
    auto level_budgets = std::make_shared<std::vector<double>>();
    for (const auto& [m, t] : args->levels) {
      // The most aux primes of d digits over the level's m + t primes.
      const int nq = m + t;
      int k = 0;
      for (int d = 1; d <= nq && k == 0; ++d) {
        if ((nq + d - 1) / d <= cap) k = (nq + d - 1) / d;
      }
      level_budgets->push_back(aux[static_cast<size_t>(k)] + (ter[t] + main[m]));
    }
    auto main_budgets = std::make_shared<std::vector<double>>();
    const size_t default_aux =
        args->default_num_aux < 0 ? args->aux.size() : static_cast<size_t>(args->default_num_aux);
    for (size_t n = 1; n < main.size(); ++n) {
      main_budgets->push_back(main[n] + (ter.back() + aux[default_aux]));
    }
    return std::function<Words()>([args, level_budgets, main_budgets] {
      Parameter<T> p = args->Build();
      std::vector<double> ratios;
      std::vector<double> scales = {p.GetScale(0)};
      for (int level = 1; level <= p.max_level_; ++level) {
        scales.push_back(p.GetScale(level));
        ratios.push_back(p.GetRescalePrimeProd(level));
      }
      Words out;
      AppendDoubleBits(out, scales);
      AppendDoubleBits(out, ratios);
      const SecretId native = p.NativeSecretId();
      for (int level = 0; level <= p.max_level_; ++level) {
        p.SetMaxLogPQ((*level_budgets)[static_cast<size_t>(level)]);
        out.push_back(static_cast<uint64_t>(p.OptimalNumAuxForRelinExact(level, native)));
      }
      for (double budget : *main_budgets) {
        p.SetMaxLogPQ(budget);
        out.push_back(static_cast<uint64_t>(p.DefaultKeyMaxMain(native)));
      }
      // The least positive budget is positive (nothing fits it) also for a
      // caller whose DAZ reads it as 0.
      p.SetMaxLogPQ(std::numeric_limits<double>::denorm_min());
      out.push_back(static_cast<uint64_t>(p.DefaultKeyMaxMain(native)));
      return out;
    });
  };
}

// The README's program sets (the 13 largest primes of 60 or 31 bits that
// are 1 mod 2^17, 9 levels) and the 17- and 33-level chains of 60- and
// 30-bit primes.
void AddParameterCases(std::vector<EnvKernelCase>& cases) {
  cases.push_back({"parameter_u64_program", true, ParameterCase<uint64_t>([] {
                     return testing::ChainArgs<uint64_t>(16, kStandard, 60, 2, 8, 3, 1);
                   })});
  cases.push_back({"parameter_u32_program", true, ParameterCase<uint32_t>([] {
                     return testing::ChainArgs<uint32_t>(16, kStandard, 31, 2, 8, 3, 1);
                   })});
  cases.push_back({"parameter_u64_realistic", true,
                   ParameterCase<uint64_t>([] { return testing::RealisticArgs<uint64_t>(); })});
  cases.push_back({"parameter_u32_realistic", true,
                   ParameterCase<uint32_t>([] { return testing::RealisticArgs<uint32_t>(); })});
}

std::vector<EnvKernelCase> EnvKernelCases() {
  std::vector<EnvKernelCase> cases;
  AddNttCases(cases);
  AddElementWiseCases(cases);
  AddClientOpsCases(cases);
  AddCrtCases(cases);
  AddSamplerCases(cases);
  AddLaneExpansionCases(cases);
  AddErrorsCases(cases);
  AddEncoderCases<uint32_t>(cases, "u32");
  AddEncoderCases<uint64_t>(cases, "u64");
  AddParameterCases(cases);
  return cases;
}

class FloatEnvironmentTest : public ::testing::TestWithParam<EnvKernelCase> {};

TEST_P(FloatEnvironmentTest, WordsDoNotDependOnTheCallersEnvironment) {
  const EnvKernelCase& c = GetParam();
  if (!c.runs_here) GTEST_SKIP() << "no " << c.name << " on this processor";
  const std::function<Words()> run = c.prepare();
  const Words want = run();
  ASSERT_FALSE(want.empty());
  for (const testing::FloatEnvironment& env : testing::CallerFloatEnvironments()) {
    SCOPED_TRACE(env.name);
    const Words got = testing::RunUnder(env, run);
    ASSERT_EQ(got.size(), want.size());
    size_t differ = 0, first = 0;
    for (size_t i = got.size(); i-- > 0;) {
      if (got[i] != want[i]) {
        ++differ;
        first = i;
      }
    }
    EXPECT_EQ(differ, 0u) << "of " << want.size() << " words; the first at " << first << ": "
                          << got[first] << " instead of " << want[first];
  }
}

std::string EnvKernelCaseName(const ::testing::TestParamInfo<EnvKernelCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Kernels, FloatEnvironmentTest, ::testing::ValuesIn(EnvKernelCases()),
                         EnvKernelCaseName);

}  // namespace
}  // namespace talvorn
