/*
 * Tests the rejection sampler, which draws each word in [0, bound] like this: request just enough
 * bytes for the bound's bit length, read them little-endian, mask to that bit length, and retry
 * while the result exceeds the bound. ScriptedSource and CounterSource feed the bytes and record
 * how much was asked for. The checks compare SampleUniformRange against hand-worked attempts, a
 * naive loop model and its buffered stream form. They then pin Prng's words for each back-end
 * alternative. Last, they check how Prng behaves when empty and when an in-place build fails.
 */
#include "talvorn/prng/RejectionSample.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "talvorn/prng/RejectionSampleInternal.h"
#include "tests/support/WordTypes.h"

namespace talvorn::prng {
namespace {

// Hands out the scripted bytes in order (zeros once they run out) and records
// the length of every request.
class ScriptedSource {
 public:
  explicit ScriptedSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // The lambda captures this, so the ScriptedSource must outlive every ByteSource made from it.
  // Two sources made from one object share the read position.
  ByteSource AsSource() {
    return [this](uint8_t* out, uint64_t length) {
      requests_.push_back(length);
      for (uint64_t i = 0; i < length; ++i) {
        // next_ keeps counting past the end of the script, so Consumed() reports every byte
        // requested, padding zeros included.
        out[i] = next_ < bytes_.size() ? bytes_[next_] : 0;
        ++next_;
      }
    };
  }
  const std::vector<uint64_t>& Requests() const { return requests_; }
  size_t Consumed() const { return next_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t next_ = 0;
  std::vector<uint64_t> requests_;
};

TEST(SampleUniformRangeTest, WorkedExampleOfBound300) {
  // 2C 01 = 300 is accepted; FF 03 masks to 511 and is rejected; 05 00 = 5.
  ScriptedSource source({0x2C, 0x01, 0xFF, 0x03, 0x05, 0x00});
  uint32_t out[2];
  // Two words need three attempts because the second attempt is rejected, so three 2-byte requests
  // are expected.
  SampleUniformRange<uint32_t>(out, 2, 300, source.AsSource());
  EXPECT_EQ(out[0], 300u);
  EXPECT_EQ(out[1], 5u);
  EXPECT_EQ(source.Requests(), (std::vector<uint64_t>{2, 2, 2}));
}

// One attempt per case: the scripted bytes, the bytes per attempt, and
// whether the attempt is accepted (then its value is the masked bytes).
struct EdgeCase {
  const char* name;
  uint64_t bound;
  std::vector<uint8_t> attempt;
  uint64_t bytes;
  bool accepted;
  uint64_t value;
};

const uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
const uint64_t kTopPrime64 = 18446744073709551557ull;  // 2^64 - 59, the largest 64-bit prime
const uint64_t kTopPrime32 = 4294967291ull;            // 2^32 - 5

const EdgeCase kEdges64[] = {
    {"bound 0 draws no bytes", 0, {}, 0, true, 0},
    {"bound 1 keeps one bit", 1, {0xFF}, 1, true, 1},
    {"bound 1 of an even byte", 1, {0xFE}, 1, true, 0},
    {"255 never rejects", 255, {0xFF}, 1, true, 255},
    {"256 masks to nine bits", 256, {0x00, 0x01}, 2, true, 256},
    {"256 rejects 257", 256, {0x01, 0x01}, 2, false, 0},
    {"256 masks away high bits", 256, {0x07, 0xFE}, 2, true, 7},
    {"2^32 - 1 never rejects", 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}, 4, true, 0xFFFFFFFF},
    {"2^32 reads five bytes", 0x100000000, {0x00, 0x00, 0x00, 0x00, 0x01}, 5, true, 0x100000000},
    {"2^64 - 2 rejects only all ones", kMax64 - 1, std::vector<uint8_t>(8, 0xFF), 8, false, 0},
    {"2^64 - 2 accepts itself",
     kMax64 - 1,
     {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     8,
     true,
     kMax64 - 1},
    {"2^64 - 1 accepts all ones", kMax64, std::vector<uint8_t>(8, 0xFF), 8, true, kMax64},
    {"top prime rejects q",
     kTopPrime64 - 1,
     {0xC5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     8,
     false,
     0},
    {"top prime accepts q - 1",
     kTopPrime64 - 1,
     {0xC4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     8,
     true,
     kTopPrime64 - 1},
    {"32-bit top prime rejects q", kTopPrime32 - 1, {0xFB, 0xFF, 0xFF, 0xFF}, 4, false, 0},
    {"32-bit top prime accepts q - 1",
     kTopPrime32 - 1,
     {0xFA, 0xFF, 0xFF, 0xFF},
     4,
     true,
     kTopPrime32 - 1},
};

// out starts at 0x5A so that a missing write cannot pass for the expected value, not even for an
// accepted 0.
template <typename T>
void CheckEdge(const EdgeCase& c) {
  SCOPED_TRACE(c.name);
  // A rejected attempt is followed by an all-zero one, which is accepted.
  std::vector<uint8_t> script = c.attempt;
  ScriptedSource source(script);
  T out = 0x5A;
  SampleUniformRange<T>(&out, 1, static_cast<T>(c.bound), source.AsSource());
  EXPECT_EQ(out, c.accepted ? static_cast<T>(c.value) : T{0});
  // Bound 0 has bit length 0, so its single expected request asks for 0 bytes.
  std::vector<uint64_t> requests(c.accepted ? 1 : 2, c.bytes);
  EXPECT_EQ(source.Requests(), requests);
}

TEST(SampleUniformRangeTest, EdgesOfTheBound) {
  for (const EdgeCase& c : kEdges64) {
    CheckEdge<uint64_t>(c);
    // Only bounds that fit in 32 bits run at uint32_t too. Each must yield the same bytes per
    // attempt and the same value as at uint64_t.
    if (c.bound <= 0xFFFFFFFF) CheckEdge<uint32_t>(c);
  }
}

TEST(SampleUniformRangeTest, TopBitOfTheWord) {
  // A bound with the top bit set: four bytes, mask all ones; all ones is
  // rejected, the bound itself accepted, then the script runs out (zeros).
  ScriptedSource source({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80});
  uint32_t out[2];
  // Bound 0x80000000 has 32 bits, so the mask keeps every bit. FF FF FF FF is then rejected, and
  // 00 00 00 80 reads as exactly the bound.
  SampleUniformRange<uint32_t>(out, 1, 0x80000000u, source.AsSource());
  // A fresh AsSource still reads after the first call's six bytes because the position lives in
  // the ScriptedSource. Its 4 bytes lie beyond the script and are zeros.
  SampleUniformRange<uint32_t>(out + 1, 1, 0xFFFFFFFEu, source.AsSource());
  EXPECT_EQ(out[0], 0x80000000u);
  EXPECT_EQ(out[1], 0u);
  EXPECT_EQ(source.Requests(), (std::vector<uint64_t>{4, 4, 4}));
}

// A counter stream: byte i is a mix of i, so attempts differ.
ByteSource CounterSource(uint64_t& position) {
  // position is captured by reference and advances by one per byte handed out. Tests compare these
  // counters to show that two draws consumed the same number of bytes.
  return [&position](uint8_t* out, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i, ++position) {
      // Multiplies the position by a fixed odd constant and keeps the top 8 bits of the product.
      out[i] = static_cast<uint8_t>((position * 0x9E3779B97F4A7C15ull) >> 56);
    }
  };
}

// A naive model of the rule: bit length by a loop, value byte by byte.
uint64_t NaiveDraw(uint64_t bound, const ByteSource& source) {
  int bits = 0;
  while (bits < 64 && (bound >> bits) != 0) ++bits;
  for (;;) {
    uint8_t bytes[8] = {};
    source(bytes, (bits + 7) / 8);
    uint64_t value = 0;
    // Assembles the bytes little-endian, so byte 0 is the lowest.
    for (int i = (bits + 7) / 8 - 1; i >= 0; --i) value = value << 8 | bytes[i];
    // The reduction is skipped at 64 bits because shifting a uint64_t by 64 is undefined. For 9
    // bits, 0x3FF becomes 511.
    if (bits < 64) value %= uint64_t{1} << bits;
    if (value <= bound) return value;
  }
}

TEST(SampleUniformRangeTest, MatchesNaiveModelAndBothWordsAgree) {
  const uint64_t bounds[] = {2,     3,        5,         100,        1000,       65535,
                             65536, 1u << 20, 123456789, 0xFFFFFFFE, 0x7FFFFFFF, 0x80000000};
  for (uint64_t bound : bounds) {
    SCOPED_TRACE(bound);
    uint64_t p_naive = 0, p64 = 0, p32 = 0;
    ByteSource naive_source = CounterSource(p_naive);
    std::vector<uint64_t> expected(200), got64(200);
    for (uint64_t& v : expected) v = NaiveDraw(bound, naive_source);
    SampleUniformRange<uint64_t>(got64.data(), 200, bound, CounterSource(p64));
    EXPECT_EQ(got64, expected);
    std::vector<uint32_t> got32(200);
    // Every bound in the list is at most 0xFFFFFFFE, so the cast keeps its value and the 32-bit
    // draws must match the 64-bit model word for word.
    SampleUniformRange<uint32_t>(got32.data(), 200, static_cast<uint32_t>(bound),
                                 CounterSource(p32));
    EXPECT_EQ(std::vector<uint64_t>(got32.begin(), got32.end()), expected);
    EXPECT_EQ(p64, p_naive);
    EXPECT_EQ(p32, p_naive);
  }
}

TEST(SampleUniformRangeTest, NothingRequestedNothingDrawn) {
  for (int32_t n : {0, -1, -100}) {
    ScriptedSource source({1, 2, 3});
    uint64_t out = 77;
    SampleUniformRange<uint64_t>(&out, n, 1000, source.AsSource());
    EXPECT_EQ(out, 77u);
    EXPECT_TRUE(source.Requests().empty());
    // An empty ByteSource throws if called, as EmptySourceThrows shows. This call passes only if a
    // count of 0 or below never touches the source.
    SampleUniformRange<uint64_t>(&out, n, 1000, ByteSource());  // never called
  }
}

TEST(SampleUniformRangeTest, SilentSourceYieldsZeros) {
  // The attempt buffer is zeroed before every request.
  ByteSource silent = [](uint8_t*, uint64_t) {};
  std::vector<uint64_t> out(5, 9);
  // The silent source writes nothing, so each attempt reads the zeroed buffer as 0. Under bound
  // kMax64 - 1 that 0 is accepted at once, and all five words become 0.
  SampleUniformRange<uint64_t>(out.data(), 5, kMax64 - 1, silent);
  EXPECT_EQ(out, std::vector<uint64_t>(5, 0));
  ScriptedSource zero_len({});
  SampleUniformRange<uint64_t>(out.data(), 3, 0, zero_len.AsSource());
  // Bound 0 still issues one request per word, each for 0 bytes.
  EXPECT_EQ(zero_len.Requests(), (std::vector<uint64_t>{0, 0, 0}));
}

TEST(SampleUniformRangeTest, EmptySourceThrows) {
  uint32_t out;
  // Calling an empty std::function throws std::bad_function_call, and the sampler lets it
  // propagate.
  EXPECT_THROW(SampleUniformRange<uint32_t>(&out, 1, 10, ByteSource()), std::bad_function_call);
}

// The buffered form draws exactly what the one-attempt form draws.
template <typename T>
class SampleUniformFromStreamTest : public ::testing::Test {};
TYPED_TEST_SUITE(SampleUniformFromStreamTest, talvorn::testing::WordTypes);

TYPED_TEST(SampleUniformFromStreamTest, EqualsTheOneAttemptForm) {
  using T = TypeParam;
  struct CounterStream {
    // Adapts a ByteSource to the Squeeze interface that SampleUniformFromStream reads from.
    void Squeeze(uint8_t* out, uint64_t length) { source(out, length); }
    ByteSource source;
  };
  // The last bound is two thirds of the word's range (0xAAAAAAAA at 32 bits) under an all-ones
  // mask. About a third of attempts are rejected, which exercises retries inside the buffered
  // form.
  for (T bound : {T{0}, T{1}, T{256}, T{40000}, T{0x80000001}, static_cast<T>(~T{0} / 3 * 2)}) {
    for (int32_t n : {0, 1, 255, 256, 257, 700}) {
      SCOPED_TRACE(::testing::Message() << bound << " " << n);
      uint64_t p_ref = 0, p_stream = 0;
      std::vector<T> expected(std::max(n, 0)), got(std::max(n, 0));
      SampleUniformRange<T>(expected.data(), n, bound, CounterSource(p_ref));
      CounterStream stream{CounterSource(p_stream)};
      SampleUniformFromStream(got.data(), n, bound, stream);
      EXPECT_EQ(got, expected);
      // Equal positions show that the buffered form consumed exactly the bytes the one-attempt
      // form did, with no leftover read-ahead.
      EXPECT_EQ(p_stream, p_ref);
    }
  }
}

// Words drawn with SampleUniformWord from seed 01 02 .. 20, in order, for the
// bounds below; computed once with Python's hashlib and the cryptography
// package's AES-CTR by a model of the rule.
TEST(PrngTest, StreamOfEveryBackend) {
  Seed seed;
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i + 1);
  const uint64_t bounds[] = {kMax64 - 1, 300, 1, 0, 0xFFFFFFFF, 12345678901, 255, 256};
  struct Case {
    Backend backend;
    uint64_t words[8];
  } cases[] = {
      {kShake128, {0x178eb85a46e8525d, 0x79, 0x0, 0x0, 0x7130f13a, 0x15fbcdbdd, 0x94, 0xd2}},
      {kShake256, {0x8fe21dfae004a7f6, 0x108, 0x1, 0x0, 0xf1d2ad1a, 0x1f9c49ff6, 0xde, 0x4f}},
      {kAes128Ctr, {0x720e8e87e8a66632, 0x34, 0x0, 0x0, 0x2dc1e24c, 0x46fa71cd, 0x3a, 0x23}},
      {kAes256Ctr, {0x437b7b6676553ca7, 0xa2, 0x1, 0x0, 0x46b530d9, 0x217681f5d, 0xa7, 0x3b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend);
    Prng prng;
    switch (c.backend) {
      case kShake128:
        prng = Prng(ShakeExpander<Shake128Ops>(seed.data()));
        break;
      case kShake256:
        prng = Prng(ShakeExpander<Shake256Ops>(seed.data()));
        break;
      case kAes128Ctr:
        prng.Emplace<3>(seed.data());
        break;
      case kAes256Ctr:
        prng.Emplace<4>(seed.data());
        break;
    }
    // Index() is the backend value plus one. Alternative 0 is the empty state tested in
    // EmptyYieldsZero.
    EXPECT_EQ(prng.Index(), static_cast<size_t>(c.backend) + 1);
    for (int i = 0; i < 8; ++i) {
      // Draws at uint32_t where i is odd and the bound fits in 32 bits, that is at 300, 0 and 256.
      // All other draws are at uint64_t, so both widths interleave on one stream.
      if (bounds[i] <= 0xFFFFFFFF && i % 2 == 1) {
        EXPECT_EQ(prng.SampleUniformWord<uint32_t>(static_cast<uint32_t>(bounds[i])), c.words[i]);
      } else {
        EXPECT_EQ(prng.SampleUniformWord<uint64_t>(bounds[i]), c.words[i]) << i;
      }
    }
  }
}

// Batched draws give the words of word-by-word draws and leave the stream
// where they leave it, also where many attempts are rejected.
template <typename T>
void ExpectBatchEqualsWordByWord(int backend_index, T bound, int32_t n) {
  Seed seed;
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(3 * i + 7);
  // Each call builds a fresh Prng from the same seed. backend_index 0 leaves it empty, so both
  // sides then yield zeros.
  const auto make = [&] {
    Prng prng;
    switch (backend_index) {
      case 1:
        prng.Emplace<1>(seed.data());
        break;
      case 2:
        prng.Emplace<2>(seed.data());
        break;
      case 3:
        prng.Emplace<3>(seed.data());
        break;
      case 4:
        prng.Emplace<4>(seed.data());
        break;
      default:
        break;
    }
    return prng;
  };
  Prng batched = make(), single = make();
  // A negative n gives an empty vector. That n is still passed to the batch call, which must write
  // nothing.
  std::vector<T> got(static_cast<size_t>(std::max(n, 0))), expected(got.size());
  batched.SampleUniformWords<T>(got.data(), n, bound);
  for (T& word : expected) word = single.SampleUniformWord<T>(bound);
  EXPECT_EQ(got, expected);
  // One more full-range draw from each side shows both streams stopped at the same position after
  // the batch.
  EXPECT_EQ(batched.SampleUniformWord<T>(~T{0}), single.SampleUniformWord<T>(~T{0}));
}

TEST(PrngTest, BatchedWordsEqualWordByWordDraws) {
  for (int backend_index = 0; backend_index <= 4; ++backend_index) {
    for (int32_t n : {-1, 0, 1, 255, 256, 257, 1000}) {
      SCOPED_TRACE(::testing::Message() << "alternative " << backend_index << " n " << n);
      for (uint64_t bound : {kMax64 - 1, uint64_t{1} << 32, uint64_t{300}, uint64_t{0}}) {
        ExpectBatchEqualsWordByWord<uint64_t>(backend_index, bound, n);
      }
      for (uint32_t bound : {0xFFFFFFFEu, 0x80000000u, 5u}) {
        ExpectBatchEqualsWordByWord<uint32_t>(backend_index, bound, n);
      }
    }
  }
}

// A default-constructed Prng holds no back-end. Every draw returns 0, whatever the bound or word
// width.
TEST(PrngTest, EmptyYieldsZero) {
  Prng prng;
  EXPECT_EQ(prng.Index(), 0u);
  for (uint64_t bound : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, kMax64}) {
    EXPECT_EQ(prng.SampleUniformWord<uint64_t>(bound), 0u);
  }
  EXPECT_EQ(prng.SampleUniformWord<uint32_t>(0xFFFFFFFF), 0u);
}

// Converts to a seed pointer by throwing, so a build in place fails.
struct FailingSeed {
  // The throw happens while Emplace evaluates the conversion, after the held expander is gone, so
  // the variant is left valueless.
  operator const uint8_t*() const { throw std::runtime_error("no seed"); }
};

TEST(PrngTest, FailedBuildLeavesItValueless) {
  Seed seed{};
  Prng prng(ShakeExpander<Shake128Ops>(seed.data()));
  EXPECT_THROW(prng.Emplace<2>(FailingSeed{}), std::runtime_error);
  EXPECT_TRUE(prng.IsValueless());
  try {
    prng.SampleUniformWord<uint32_t>(10);
    ADD_FAILURE() << "no exception";
  } catch (const std::bad_variant_access& e) {
    // The exact what() text is the one the standard library in use produces for a valueless
    // std::visit.
    EXPECT_STREQ(e.what(), "std::visit: variant is valueless");
  }
  // Emplacing again recovers a valueless Prng.
  prng.Emplace<1>(seed.data());
  EXPECT_FALSE(prng.IsValueless());
}

}  // namespace
}  // namespace talvorn::prng
