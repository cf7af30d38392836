// The ciphertext archive at N = 2^16 over 24 Q primes (2 terminal, 22 main;
// 60-bit primes in 64-bit words, 30-bit primes in 32-bit words): writing and
// reading full and seeded bodies, the same through cereal's archive one
// item per word, the receipt of a record (a seed expanded again), and the
// encryption a seeded receipt is compared with.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "talvorn/client/ClientContext.h"
#include "talvorn/client/UserInterface.h"
#include "talvorn/wire/Ciphertext.h"
#include "tests/support/ParameterFixtures.h"

namespace {

using talvorn::NPInfo;

// Reads a fixed byte range without copying it.
class MemoryBuf : public std::streambuf {
 public:
  explicit MemoryBuf(const std::string& bytes) {
    char* begin = const_cast<char*>(bytes.data());
    // Reading starts at the first byte and ends at the string's end, where the default underflow
    // reports end of file. The string must outlive the buffer; Setup's bodies last for the whole
    // process.
    setg(begin, begin, begin + bytes.size());
  }
};

// Appends into a string kept across iterations (cleared, capacity kept).
class StringSink : public std::streambuf {
 public:
  // No put area is set, so every write the stream makes reaches xsputn or overflow and is appended
  // directly to out_, which must outlive the sink.
  explicit StringSink(std::string& out) : out_(out) {}

 protected:
  // Reporting all n characters as written keeps the stream from marking a failure.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out_.append(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    // Only a real character is appended; the end-of-file value carries no byte.
    if (!traits_type::eq_int_type(c, traits_type::eof())) out_.push_back(static_cast<char>(c));
    return c;
  }

 private:
  std::string& out_;
};

// Built once per word type through Get and then shared by every benchmark of that type.
template <typename T>
struct Setup {
  static talvorn::testing::ParameterArgs<T> Args() {
    constexpr int bits = talvorn::testing::kWidePrimeBits<T>;
    // With the wide prime bits of 60 or 30, the last argument is 120 / 120 = 1 or 120 / 60 = 2.
    // The arguments 2 and 22 give the 24 Q primes that the labels name.
    return talvorn::testing::ChainArgs<T>(16, talvorn::kStandard, bits, 2, 22, 4, 120 / (2 * bits));
  }

  // Members are initialised in declaration order: parameter before the context made from it, and
  // the context before holder, pt and ct. Setup lives only in Get's static, so parameter never
  // moves.
  Setup()
      : parameter(Args().Build()),
        context(talvorn::ClientContext<T>::Create(parameter)),
        holder(context, true, talvorn::prng::kShake128, false, std::nullopt),
        pt(context->NewPlaintext(NPInfo(0, 0, 0))),
        ct(context->NewCiphertext(NPInfo(0, 0, 0), false)) {
    level = parameter.max_level_;
    const int slots = parameter.GetMaxNumSlots();
    // A fixed seed gives every run the same slot values and therefore bodies of the same shape.
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> re(static_cast<size_t>(slots)), im(static_cast<size_t>(slots));
    for (int i = 0; i < slots; ++i) {
      re[static_cast<size_t>(i)] = dist(rng);
      im[static_cast<size_t>(i)] = dist(rng);
    }
    // The plaintext takes the native secret id before it is encoded and then encrypted.
    pt.SetSecretId(parameter.NativeSecretId());
    const auto& encoder = context->GetEncoder();
    encoder.EncodeSlots(pt, level, encoder.GetScale(level), re, im, 0, 0);
    holder.Encrypt(ct, pt);
    // The first encryption keeps its seed, so this wire carries A as a seed.
    seeded = talvorn::ToPayload(ct, parameter, level, false);
    talvorn::Ciphertext<T> unseeded = context->NewCiphertext(NPInfo(0, 0, 0), false);
    holder.Encrypt(unseeded, pt);
    // A second encryption is used so that ct keeps its seed; clearing the seed makes ToPayload
    // write A in full.
    unseeded.seed_.reset();
    full = talvorn::ToPayload(unseeded, parameter, level, false);
    // Each wire is serialised once here. These bodies are what Finish counts, what the
    // item-by-item writer is compared against and what every reader parses.
    for (auto* wire : {&seeded, &full}) {
      std::ostringstream out;
      talvorn::SerializeCiphertextCereal(out, *wire);
      (wire == &seeded ? seeded_body : full_body) = out.str();
    }
  }

  static Setup& Get() {
    static Setup setup;
    return setup;
  }

  const talvorn::CiphertextWire<T>& Wire(bool with_seed) const { return with_seed ? seeded : full; }
  const std::string& Body(bool with_seed) const { return with_seed ? seeded_body : full_body; }
  // Words of bx and of a full A part.
  int64_t Words(bool with_seed) const {
    const auto& w = Wire(with_seed);
    // Counts bx words plus whatever ax.full holds in the chosen wire.
    return static_cast<int64_t>(w.bx.size() + w.ax.full.size());
  }

  talvorn::Parameter<T> parameter;
  std::shared_ptr<talvorn::ClientContext<T>> context;
  talvorn::UserInterface<T> holder;
  talvorn::Plaintext<T> pt;
  talvorn::Ciphertext<T> ct;
  int level = 0;
  talvorn::CiphertextWire<T> seeded, full;
  std::string seeded_body, full_body;
};

template <typename T>
void Finish(benchmark::State& state, const Setup<T>& s, bool with_seed) {
  // Bytes processed are the body's size in every benchmark, so writer and reader rates can be
  // compared directly.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.Body(with_seed).size()));
  state.SetItemsProcessed(state.iterations() * s.Words(with_seed));
  state.SetLabel(std::string(with_seed ? "seeded" : "full") +
                 " Q primes:24 bytes:" + std::to_string(s.Body(with_seed).size()));
}

// Into a fresh string stream, as the send functions write.
template <typename T>
void BM_SerializeCiphertext(benchmark::State& state) {
  auto& s = Setup<T>::Get();
  const bool with_seed = state.range(0) != 0;
  for (auto _ : state) {
    // A fresh stream each iteration includes the growth of its buffer in the time.
    std::ostringstream out;
    talvorn::SerializeCiphertextCereal(out, s.Wire(with_seed));
    benchmark::DoNotOptimize(out);
  }
  Finish(state, s, with_seed);
}

// Into a buffer whose capacity is kept: the archive's own cost.
template <typename T>
void BM_SerializeCiphertextToSink(benchmark::State& state) {
  auto& s = Setup<T>::Get();
  const bool with_seed = state.range(0) != 0;
  std::string bytes;
  // The capacity reserved here is kept by clear(), so the loop measures writing without
  // reallocation.
  bytes.reserve(s.Body(with_seed).size());
  for (auto _ : state) {
    bytes.clear();
    // The sink and stream are rebuilt each iteration; they hold only a reference to bytes.
    StringSink sink(bytes);
    std::ostream out(&sink);
    talvorn::SerializeCiphertextCereal(out, s.Wire(with_seed));
    benchmark::DoNotOptimize(bytes.data());
  }
  Finish(state, s, with_seed);
}

// cereal's own archive, one item per word: the bytes are the same.
template <typename T>
void BM_SerializeCiphertextItemByItem(benchmark::State& state) {
  auto& s = Setup<T>::Get();
  const bool with_seed = state.range(0) != 0;
  std::string bytes;
  bytes.reserve(s.Body(with_seed).size());
  for (auto _ : state) {
    bytes.clear();
    StringSink sink(bytes);
    std::ostream out(&sink);
    cereal::PortableBinaryOutputArchive ar(out);
    // The wire is handed whole to cereal's portable binary archive, which writes it through its
    // own serialisation.
    ar(s.Wire(with_seed));
    benchmark::DoNotOptimize(bytes.data());
  }
  // After the loop, bytes holds the last iteration's output; it must equal the reference body.
  // Only the full body is registered for this benchmark.
  if (bytes != s.Body(with_seed)) state.SkipWithError("bytes differ");
  Finish(state, s, with_seed);
}

template <typename T>
void BM_DeserializeCiphertext(benchmark::State& state) {
  auto& s = Setup<T>::Get();
  const bool with_seed = state.range(0) != 0;
  for (auto _ : state) {
    // The body is read in place on every iteration, with no copy into the stream.
    MemoryBuf buf(s.Body(with_seed));
    std::istream in(&buf);
    auto wire = talvorn::DeserializeCiphertextCereal<T>(in);
    benchmark::DoNotOptimize(wire.bx.data());
  }
  Finish(state, s, with_seed);
}

template <typename T>
void BM_DeserializeCiphertextItemByItem(benchmark::State& state) {
  auto& s = Setup<T>::Get();
  const bool with_seed = state.range(0) != 0;
  for (auto _ : state) {
    MemoryBuf buf(s.Body(with_seed));
    std::istream in(&buf);
    // A fresh wire each iteration makes the archive fill empty containers every time.
    talvorn::CiphertextWire<T> wire;
    cereal::PortableBinaryInputArchive ar(in);
    ar(wire);
    benchmark::DoNotOptimize(wire.bx.data());
  }
  Finish(state, s, with_seed);
}

// Body to ciphertext: reading, the receiver's checks, the copies and, for a
// seeded body, the expansion of A.
template <typename T>
void BM_ReceiveCiphertext(benchmark::State& state) {
  auto& s = Setup<T>::Get();
  const bool with_seed = state.range(0) != 0;
  for (auto _ : state) {
    MemoryBuf buf(s.Body(with_seed));
    std::istream in(&buf);
    talvorn::Ciphertext<T> ct =
        talvorn::FromPayload(talvorn::DeserializeCiphertextCereal<T>(in), s.parameter);
    benchmark::DoNotOptimize(ct.ax_.data());
  }
  Finish(state, s, with_seed);
}

// The encryption of the same shape: a fresh seed, A expanded from it, the
// error sampled, b = e - a*s + m.
template <typename T>
void BM_Encrypt(benchmark::State& state) {
  auto& s = Setup<T>::Get();
  // The ciphertext is created once, outside the timing, and each Encrypt writes into it.
  talvorn::Ciphertext<T> ct = s.context->NewCiphertext(NPInfo(0, 0, 0), false);
  for (auto _ : state) {
    s.holder.Encrypt(ct, s.pt);
    benchmark::DoNotOptimize(ct.bx_.data());
  }
  // No byte or item counts are set, so only the time is comparable with the seeded receipt.
  state.SetLabel("Q primes:24");
}

// Each benchmark's name includes logN:16. The item-by-item pair registers only seeded 0, while the
// others run both bodies.
#define TALVORN_WIRE_BENCHMARKS(T)                                 \
  BENCHMARK(BM_SerializeCiphertext<T>)                             \
      ->Name("BM_SerializeCiphertext<" #T ">/logN:16")             \
      ->ArgName("seeded")                                          \
      ->Arg(0)                                                     \
      ->Arg(1)                                                     \
      ->Unit(benchmark::kMillisecond);                             \
  BENCHMARK(BM_SerializeCiphertextToSink<T>)                       \
      ->Name("BM_SerializeCiphertextToSink<" #T ">/logN:16")       \
      ->ArgName("seeded")                                          \
      ->Arg(0)                                                     \
      ->Arg(1)                                                     \
      ->Unit(benchmark::kMillisecond);                             \
  BENCHMARK(BM_SerializeCiphertextItemByItem<T>)                   \
      ->Name("BM_SerializeCiphertextItemByItem<" #T ">/logN:16")   \
      ->ArgName("seeded")                                          \
      ->Arg(0)                                                     \
      ->Unit(benchmark::kMillisecond);                             \
  BENCHMARK(BM_DeserializeCiphertext<T>)                           \
      ->Name("BM_DeserializeCiphertext<" #T ">/logN:16")           \
      ->ArgName("seeded")                                          \
      ->Arg(0)                                                     \
      ->Arg(1)                                                     \
      ->Unit(benchmark::kMillisecond);                             \
  BENCHMARK(BM_DeserializeCiphertextItemByItem<T>)                 \
      ->Name("BM_DeserializeCiphertextItemByItem<" #T ">/logN:16") \
      ->ArgName("seeded")                                          \
      ->Arg(0)                                                     \
      ->Unit(benchmark::kMillisecond);                             \
  BENCHMARK(BM_ReceiveCiphertext<T>)                               \
      ->Name("BM_ReceiveCiphertext<" #T ">/logN:16")               \
      ->ArgName("seeded")                                          \
      ->Arg(0)                                                     \
      ->Arg(1)                                                     \
      ->Unit(benchmark::kMillisecond);                             \
  BENCHMARK(BM_Encrypt<T>)->Name("BM_Encrypt<" #T ">/logN:16")->Unit(benchmark::kMillisecond);

// Registered once for each word type, giving 60-bit and 30-bit primes.
TALVORN_WIRE_BENCHMARKS(uint64_t)
TALVORN_WIRE_BENCHMARKS(uint32_t)

}  // namespace
