/*
 * Tests the AES counter-mode keystream against published CTR vectors and single-block encryptions,
 * checking that the 16-byte counter is big-endian, wraps modulo 2^128 and advances once per block
 * of output. Every test draws bytes through Take, which sizes a buffer, calls Squeeze and
 * hex-encodes the result, so streams and counters compare as strings. Further cases show that
 * splitting a request into pieces, skipping a block with IncrementCounter, copying a stream, or
 * starting a new one from another's cipher all give the bytes one long request would give.
 */
#include "talvorn/prng/AesCtrCore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/prng/Hex.h"

namespace talvorn::prng::aes_detail {
namespace {

using testing::FromHex;
using testing::ToHex;

// Squeezes n bytes into a fresh buffer and hex-encodes them; with n of 0 the buffer is empty, so
// Squeeze gets a data pointer that may be null and a length of 0.
template <typename Stream>
std::string Take(Stream& stream, uint64_t n) {
  std::vector<uint8_t> out(n);
  stream.Squeeze(out.data(), n);
  return ToHex(out);
}

// XORs two hex strings byte by byte, bounded by a's length only, so b must be at least as long as
// a; here it turns keystream into ciphertext so the NIST vectors compare directly.
std::string Xor(const std::string& a_hex, const std::string& b_hex) {
  std::vector<uint8_t> a = FromHex(a_hex), b = FromHex(b_hex);
  for (size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
  return ToHex(a);
}

// NIST SP 800-38A F.5.1 and F.5.5 (CTR-AES128 and CTR-AES256 encryption). The
// initial counter f0..ff carries into byte 14 at the second block.
TEST(AesCtrKeystreamTest, Sp80038aCtrVectors) {
  const std::string plain =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
  std::vector<uint8_t> counter = FromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  std::vector<uint8_t> key128 = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  std::vector<uint8_t> key256 =
      FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");

  // Take(ctr128, 64) draws four blocks, and XOR with the plaintext gives the published ciphertext.
  AesCtrKeystream<Aes128> ctr128(Aes128(key128.data()), counter.data());
  EXPECT_EQ(Xor(Take(ctr128, 64), plain),
            "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
            "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
  // Four blocks after ...feff the counter is ...ff03: the low byte runs ff, 00, 01, 02 and stops
  // at 03, and the first wrap adds 1 to byte 14, taking fe to ff.
  EXPECT_EQ(ToHex(ctr128.Counter(), 16), "f0f1f2f3f4f5f6f7f8f9fafbfcfdff03");

  AesCtrKeystream<Aes256> ctr256(Aes256(key256.data()), counter.data());
  EXPECT_EQ(Xor(Take(ctr256, 64), plain),
            "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
            "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
}

// Key 000102..0f; values from "openssl enc -aes-128-ecb" / "-aes-128-ctr".
const char kKey[] = "000102030405060708090a0b0c0d0e0f";
const char kE0[] = "c6a13b37878f5b826f4f8162a1c8d879";        // E(0)
const char kE1[] = "7346139595c0b41e497bbde365f42d0a";        // E(1)
const char kEAllOnes[] = "3c441f32ce07822364d7a2990e50bb13";  // E(ff..ff)
const char kE00ff[] = "39bbd9edf829063d5e7e702ebea40a38";     // E(00..00ff)
const char kE0100[] = "1337d5314ce3de09efb09d44a44830f5";     // E(00..0100)

// Each case gives a start counter, the two blocks that must come out, and the counter left after
// 32 bytes, which is the start plus 2.
TEST(AesCtrKeystreamTest, CounterLayout) {
  std::vector<uint8_t> key = FromHex(kKey);
  struct Case {
    const char* counter;
    std::string stream;
    const char* next_counter;
  } cases[] = {
      {"00000000000000000000000000000000", std::string(kE0) + kE1,
       "00000000000000000000000000000002"},
      // The counter wraps modulo 2^128.
      {"ffffffffffffffffffffffffffffffff", std::string(kEAllOnes) + kE0,
       "00000000000000000000000000000001"},
      // Big-endian: the low byte carries into byte 14.
      {"000000000000000000000000000000ff", std::string(kE00ff) + kE0100,
       "00000000000000000000000000000101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    std::vector<uint8_t> counter = FromHex(c.counter);
    AesCtrKeystream<Aes128> stream(Aes128(key.data()), counter.data());
    EXPECT_EQ(Take(stream, 32), c.stream);
    EXPECT_EQ(ToHex(stream.Counter(), 16), c.next_counter);
  }
  // Building from the key alone starts at the all-zero counter, so it matches the first case.
  AesCtrKeystream<Aes128> from_key(key.data());
  EXPECT_EQ(Take(from_key, 32), std::string(kE0) + kE1);
}

TEST(AesCtrKeystreamTest, EmptySqueezeChangesNothing) {
  std::vector<uint8_t> key = FromHex(kKey);
  AesCtrKeystream<Aes128> stream(key.data());
  // A zero-length squeeze with a null buffer must neither touch memory nor advance the counter, so
  // the next 16 bytes are still E(0).
  stream.Squeeze(nullptr, 0);
  EXPECT_EQ(ToHex(stream.Counter(), 16), "00000000000000000000000000000000");
  EXPECT_EQ(Take(stream, 16), kE0);
}

// The stream does not depend on how it is requested, across the blocks
// computed ahead and the whole blocks written straight to the output.
TEST(AesCtrKeystreamTest, PiecesEqualOneRequest) {
  std::vector<uint8_t> key =
      FromHex("8467e546d53ec8e2a1257bdb256c9b3e4fbb498146ef7030cbf9537252dccead");
  // Piece sizes fall on both sides of the 16-byte block edge and of its multiples (128, 129, 16 *
  // 9 + 1), and one is 0, so requests start and end at many offsets within a block.
  std::vector<std::vector<uint64_t>> splits = {
      {5, 27},
      {1, 15, 16, 17, 128, 129, 300, 7, 0, 3},
      {160, 1, 200, 16 * 8, 16 * 9 + 1},
  };
  for (const auto& pieces : splits) {
    uint64_t total = 0;
    for (uint64_t p : pieces) total += p;
    AesCtrKeystream<Aes256> whole(key.data()), split(key.data());
    std::string expected = Take(whole, total), got;
    for (uint64_t p : pieces) got += Take(split, p);
    EXPECT_EQ(got, expected);
    // Counters must match too, so the split stream has used exactly as many blocks as the whole
    // one.
    EXPECT_EQ(ToHex(split.Counter(), 16), ToHex(whole.Counter(), 16));
  }
}

TEST(AesCtrKeystreamTest, IncrementCounterSkipsTheNextBlock) {
  std::vector<uint8_t> key = FromHex(kKey);
  AesCtrKeystream<Aes128> stream(key.data());
  std::string first = Take(stream, 5);
  // Five bytes into E(0), the increment moves the counter that would have given E(1) on to 2; the
  // 11 remaining bytes of E(0) still come out first.
  stream.IncrementCounter();
  std::string rest = Take(stream, 27);
  // The rest of E(0), then E(2) onward: E(1) is skipped.
  AesCtrKeystream<Aes128> reference(key.data());
  std::string blocks = Take(reference, 64);
  // substr counts hex digits, two per byte: digits 0..31 are E(0) and digits 64..95 are E(2), 32
  // bytes in all, matching 5 + 27.
  EXPECT_EQ(first + rest, blocks.substr(0, 32) + blocks.substr(64, 32));

  // Right after construction the increment moves the first block.
  AesCtrKeystream<Aes128> fresh(key.data());
  fresh.IncrementCounter();
  EXPECT_EQ(Take(fresh, 16), kE1);
}

TEST(AesCtrKeystreamTest, CopiesRunIndependently) {
  std::vector<uint8_t> key = FromHex(kKey);
  AesCtrKeystream<Aes128> original(key.data());
  Take(original, 3);
  // The copy is taken 3 bytes into a block, so equal output needs it to carry the position within
  // the current block as well as the counter.
  AesCtrKeystream<Aes128> copy = original;
  std::string from_original = Take(original, 40);
  EXPECT_EQ(Take(copy, 40), from_original);

  // A stream started from another's cipher does not move it.
  std::vector<uint8_t> zero(16, 0);
  AesCtrKeystream<Aes128> child(original.GetCipher(), zero.data());
  EXPECT_EQ(Take(child, 32), std::string(kE0) + kE1);
  AesCtrKeystream<Aes128> reference(key.data());
  Take(reference, 43);
  // original has now used 3 + 40 = 43 bytes; a fresh stream advanced by 43 must give the same next
  // 16, so building child from GetCipher left original's position where it was.
  EXPECT_EQ(Take(original, 16), Take(reference, 16));
}

}  // namespace
}  // namespace talvorn::prng::aes_detail
