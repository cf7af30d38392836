/*
 * Tests the AES block ciphers against FIPS 197: the word-wide byte substitution against the
 * standard S-box, the worked encryptions and key expansions of its appendices, and 17-block ECB
 * runs recorded with OpenSSL. Encrypt builds a cipher from a hex key and encrypts one block.
 * CheckEcbPrefixes runs EncryptBlocks over every count from 0 to 17, out of place and in place,
 * and compares each block with EncryptBlock. A last test checks that a copied cipher has the same
 * round keys and gives the same output.
 */
#include "talvorn/prng/Aes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "talvorn/prng/AesInternal.h"
#include "tests/prng/Hex.h"

namespace talvorn::prng {
namespace {

using testing::FromHex;
using testing::ToHex;

// The FIPS 197 S-box (its Figure 7).
const uint8_t kFips197Sbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

TEST(AesTest, SubWordMatchesTheSboxInEveryBytePosition) {
  for (uint32_t x = 0; x < 256; ++x) {
    for (int i = 0; i < 4; ++i) {
      // The other bytes carry different values, so crosstalk would show.
      uint32_t others = 0x5a000000u >> (8 * i);
      // word holds x in byte i, and the mask clears byte i of others, so x is never ORed with
      // 0x5a. For i = 1, others is 0x005a0000 and word is 0x005a0000 | (x << 8).
      uint32_t word = (x << (8 * i)) | (others & ~(0xFFu << (8 * i)));
      uint32_t expected = 0;
      // expected runs the S-box over all four bytes on its own, so AesSubWord must substitute the
      // 0x5a and zero bytes as well as x.
      for (int j = 0; j < 4; ++j)
        expected |= uint32_t{kFips197Sbox[(word >> (8 * j)) & 0xFF]} << (8 * j);
      // ASSERT stops at the first mismatch rather than reporting up to 1024 of them.
      ASSERT_EQ(AesSubWord(word), expected) << "byte " << x << " at " << i;
    }
  }
}

// The key length follows the cipher type, 16 bytes for Aes128 and 32 for Aes256; the input must
// hold one 16-byte block.
template <typename Cipher>
std::string Encrypt(const std::string& key_hex, const std::string& in_hex) {
  std::vector<uint8_t> key = FromHex(key_hex), block = FromHex(in_hex);
  Cipher cipher(key.data());
  uint8_t out[16];
  cipher.EncryptBlock(block.data(), out);
  return ToHex(out, 16);
}

// FIPS 197 Appendix B and C.1 / C.3.
TEST(AesTest, Fips197Examples) {
  EXPECT_EQ(Encrypt<Aes128>("2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734"),
            "3925841d02dc09fbdc118597196a0b32");
  EXPECT_EQ(Encrypt<Aes128>("000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff"),
            "69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(Encrypt<Aes256>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                            "00112233445566778899aabbccddeeff"),
            "8ea2b7ca516745bfeafc49904b496089");
}

// FIPS 197 Appendix A.1 and A.3: words 4..7 or 8..11, and the last four.
TEST(AesTest, Fips197KeyExpansion) {
  std::vector<uint8_t> key128 = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  Aes128 aes128(key128.data());
  // RoundKeys is a flat byte array of 16-byte round keys: offset 0 is the key itself, 16 is round
  // 1 (words 4..7), and 160 = 10 * 16 is the last of AES-128's 11.
  EXPECT_EQ(ToHex(aes128.RoundKeys(), 16), "2b7e151628aed2a6abf7158809cf4f3c");
  EXPECT_EQ(ToHex(aes128.RoundKeys() + 16, 16), "a0fafe1788542cb123a339392a6c7605");
  EXPECT_EQ(ToHex(aes128.RoundKeys() + 160, 16), "d014f9a8c9ee2589e13f0cc8b6630ca6");

  std::vector<uint8_t> key256 =
      FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  Aes256 aes256(key256.data());
  // For AES-256 the first 32 bytes are the key, offset 32 holds words 8..11, and 224 = 14 * 16 is
  // the last of its 15 round keys.
  EXPECT_EQ(ToHex(aes256.RoundKeys(), 32), ToHex(key256));
  EXPECT_EQ(ToHex(aes256.RoundKeys() + 32, 16), "9ba354118e6925afa51a8b5f2067fcde");
  EXPECT_EQ(ToHex(aes256.RoundKeys() + 224, 16), "fe4890d1e6188d0b046df344706c631e");
}

// 17 random blocks under a random key, encrypted once with
// "openssl enc -aes-128-ecb -nopad" (resp. -aes-256-ecb).
struct EcbCase {
  const char* key;
  const char* plain;
  const char* cipher;
};

// 17 blocks of plaintext and their ciphertext, 272 bytes each.
const EcbCase kEcb128 = {
    "a54dca182530bb1d6d132cded6237b2e",
    "d91e3f721fcb1971174494d6493c9d5c3460be31201e69fedaa0eee8b9997f5c7c2999fdafe593253cd654af4dfad714"
    "27a0aeb3fee9232f8af2211f9ee491c5b10becb5563bfc1e6f93427ecbc8fe2955e5cd8e46dc8ed4b7c2764d2a5a4d76"
    "7706f85d8690024ad6bda3401be9c8cbccc935f6cd1f61226ae15338ae1a34004d33ba0d246ac04c81b1baf23e3bf9ee"
    "f5f79f2b4934af87f5520b69b94b0d982e85bb55b672a872637acd7466fcb60e0e8ff18463b0e4b2ba29703474f064ac"
    "68f700f5b02b3dc666f45bdeaa2ccaedcd2b5157410e4dee4af2b34f430a073447de636c0e806c957ba684d6431fb5ea"
    "d7424d09e15d024c5848f23d1fa6f7361d7f618d1532e70e20e2a6668de7f47e",
    "6c8b37ec6d39a6b066960cab525ef48587fd0f1b79ec929f1937b380349141e30c53c38c39ac8f27354b93b3509df650"
    "2dc53c136a394e054cfdee669f90d120a7ecbd47da0a2d84148054a3119f1b6e99a9042be3dfe7e7fba4cbe17c4d6ac1"
    "ce22b1ca48cfa28db4827d0f82d30abd456fa94e209a150424680e0911521c9416a3946d5afaa32e647ea5ac5509b4a0"
    "67e406863f3490eab256251c3b0e39010955a19cda501388b31ba1b74b67b293945bb418fb0e7b9924c871a2f8f35f25"
    "b45febffe6defd07b431e5e44eb26eb2a0fa832c58a8822743f8f74b59a206a058176eb0b24b3b47a6726002d452c498"
    "4ff5f8aed8e39126aa882d41bbbbddf5548bbc5a8c59ab28bf49c16a1e9085af",
};

const EcbCase kEcb256 = {
    "8467e546d53ec8e2a1257bdb256c9b3e4fbb498146ef7030cbf9537252dccead",
    "d764b6a32fbb09adeae109c4a997203975352b878b145c8a42d884cf4cfda72d8e1d5dd92589082d852a7122873ee805"
    "add58942167a385286195c679f9c6994e45b8ab1098012070961f37de436ddfdc99d6e75af6547cfb11b42072482dc53"
    "1c2bc3907c9617eb5e5089e40186baa8a57d119e6fb65d00abc32af38e667f022e872d49cc15c90b999b772b4fc7a6fd"
    "4c914a16db4708752b0f1544b835c0e719097dfa8701e9232f21f2812687786976ebfcc327f5931765274ba9829b4406"
    "f61ff889326ffa9492edeeee3c669f2bf20894ea27e689c66b6b262e4886b8438f39ba76fef8c90c5101fbe6cf9a48d5"
    "b0c0a13da900a6adcb3d64069481be21c9c727b8db8c188f341a924c7f88dfa1",
    "d1460a647b4a21f9b5c542eb9463830ef6e1b05c50d84fd5c9bcf9e9a55ce648f802c5cbe481e90ade0210b6dc46e5c7"
    "8685147aef9afa4a494b08859ddac97475d0124cf99bb116a575ee026906192b4ac06aa52f4f4b047f60023873a3628f"
    "d08876e681db5ab20c3fd2d1e25659a2ef89e3d552c109c2d07b66b9a82baf2d7069542076f7a71e3779705c1f743046"
    "3f58dd7560f679f26144cc632b799be406353bd679b1b4c60c26f8ac49fdfbb753c8fbaea1c7c1b2302b9bf8921ee4b5"
    "544a1d6c82e49081de47d20117fdfa1f2c86619d9ad5d5f031b38a5b8a4b3ed6f9838081a337b94e5fccd15fc8451db3"
    "53a4ea697ca525412a8d8db4b3ccddc493927cdc11e03a47b55810ffb0196632",
};

template <typename Cipher>
void CheckEcbPrefixes(const EcbCase& c) {
  std::vector<uint8_t> key = FromHex(c.key), plain = FromHex(c.plain), cipher = FromHex(c.cipher);
  Cipher aes(key.data());
  // Every count around the passes of several blocks, and the tails after them.
  for (int blocks = 0; blocks <= 17; ++blocks) {
    SCOPED_TRACE(blocks);
    // Room for 18 blocks, prefilled with 0xEE, so the byte just past the written blocks can be
    // checked; at 17 blocks that is out[272], still inside the buffer.
    std::vector<uint8_t> out(16 * 18, 0xEE);
    aes.EncryptBlocks(plain.data(), out.data(), blocks);
    // At 0 blocks memcmp compares nothing and returns 0, so that case checks only that nothing was
    // written.
    EXPECT_EQ(std::memcmp(out.data(), cipher.data(), 16 * blocks), 0);
    EXPECT_EQ(out[16 * blocks], 0xEE) << "wrote past the last block";

    // Input and output alias here; at 0 blocks the vector is empty and its data pointer may be
    // null.
    std::vector<uint8_t> in_place(plain.begin(), plain.begin() + 16 * blocks);
    aes.EncryptBlocks(in_place.data(), in_place.data(), blocks);
    EXPECT_TRUE(std::equal(in_place.begin(), in_place.end(), cipher.begin()));
  }
  // The single-block path must give each recorded block on its own, agreeing with the batched
  // path.
  for (int i = 0; i < 17; ++i) {
    uint8_t out[16];
    aes.EncryptBlock(plain.data() + 16 * i, out);
    EXPECT_EQ(ToHex(out, 16), ToHex(cipher.data() + 16 * i, 16)) << "block " << i;
  }
}

TEST(AesTest, ManyBlocksMatchReference) {
  CheckEcbPrefixes<Aes128>(kEcb128);
  CheckEcbPrefixes<Aes256>(kEcb256);
}

TEST(AesTest, CopiesEncryptAlike) {
  std::vector<uint8_t> key = FromHex(kEcb256.key), plain = FromHex(kEcb256.plain);
  Aes256 original(key.data());
  Aes256 copy = original;
  uint8_t a[16], b[16];
  original.EncryptBlock(plain.data(), a);
  copy.EncryptBlock(plain.data(), b);
  EXPECT_EQ(ToHex(a, 16), ToHex(b, 16));
  // The copy's key schedule must match byte for byte over all kRoundKeyBytes bytes, not just give
  // the same block.
  EXPECT_EQ(std::memcmp(original.RoundKeys(), copy.RoundKeys(), Aes256::kRoundKeyBytes), 0);
}

}  // namespace
}  // namespace talvorn::prng
