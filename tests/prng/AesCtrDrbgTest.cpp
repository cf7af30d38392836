/*
 * Tests the AES-CTR generators, each of which turns a 32-byte seed into an AES key and yields the
 * CTR keystream from a zero counter. Aes256CtrDrbg takes the seed as its key while Aes128CtrDrbg
 * takes Fold of the seed; the tests pin Fold's output and the streams against recorded values,
 * check that equal seed halves fold to the all-zero key, and check that a keystream rebuilt from
 * GetCipher with a zero counter repeats the generator.
 */
#include "talvorn/prng/AesCtrDrbg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/prng/Hex.h"

namespace talvorn::prng {
namespace {

using testing::FromHex;
using testing::ToHex;

// Same helper as in the keystream tests: n bytes squeezed into a fresh buffer, returned as hex.
template <typename Stream>
std::string Take(Stream& stream, uint64_t n) {
  std::vector<uint8_t> out(n);
  stream.Squeeze(out.data(), n);
  return ToHex(out);
}

// Streams of random seeds; "openssl enc -aes-128-ctr" with the folded key
// (resp. -aes-256-ctr with the seed) and a zero IV over 200 zero bytes.
TEST(AesCtrDrbgTest, StreamsMatchReference) {
  std::vector<uint8_t> seed128 =
      FromHex("61bfdb0ecc682919d2e64692f8194157f1d4af90988285cf7a9af7c93d555226");
  Aes128CtrDrbg drbg128(seed128.data());
  EXPECT_EQ(ToHex(Aes128CtrDrbg::Fold(seed128.data()).data(), 16),
            "906b749e54eaacd6a87cb15bc54c1371");
  std::string stream128 = Take(drbg128, 100);
  // The first draw ends 4 bytes into the seventh block (100 = 6 * 16 + 4), so the second draw must
  // resume mid-block.
  stream128 += Take(drbg128, 100);
  EXPECT_EQ(stream128,
            "3784c71ea1cef81f20b61b6d7351f1ab2394608d5e806f22d78f42671eef3709607c3c9b65061b65"
            "a179f4bceca21ba0f75a748be1d1d9a28f382102e9a956e39d5232bb9bc1f0a24dc9ec93eb81f600"
            "e3e11501f9c249d0f562ff488086695df653cc6e60d8ef567eb9b1e1ffc6c0aac150cf6060df9906"
            "b1bd59d5faeba3c0d86376663c804201910424a6e36b45a7731849b5adc3cf9a07af7c06f91fed55"
            "ffad3a171455ec752f6bc5e0d82787789fb3c7cbedf8b5859cdb325943090a5bddce4198d95b4492");

  std::vector<uint8_t> seed256 =
      FromHex("6afe70e7aae6da47627c2e59af2ea37abc84670ad3c4d36bc08aad1fff8eb840");
  Aes256CtrDrbg drbg256(seed256.data());
  std::string stream256 = Take(drbg256, 7);
  // 7 + 193 = 200 bytes, split inside the first block.
  stream256 += Take(drbg256, 193);
  EXPECT_EQ(stream256,
            "f5268e6be858f6fee029dd56ff38bdcdeaea6c9d2cbd636c686521dc49db15e946f5db4209fadb86"
            "7e8e1708a98971102ee3f004782695643179c0d1e04f97e9737ba4058ec1422c6c88c90f854a5f98"
            "87c347a52181832ffc222216a739a815299f27af1798dce93e7f5bfbd8f8f9a991e83e94af3e2b1e"
            "d2689717a5708b960c24c926aee178d8704fb319e5e5d6e54fa1b7ae5d411c8d8f6b1b186fbdbdfd"
            "0de7ed68f2b1ca36f272fce2f9af91946eb15332065821ee83ceb978f546955d3cde03af0482aa58");
}

TEST(AesCtrDrbgTest, EqualHalvesGiveTheZeroKey) {
  std::vector<uint8_t> seed(32);
  // Byte i of each half is 37 * i + 1, so the halves are equal and the expected stream rests on
  // that alone.
  for (int i = 0; i < 16; ++i) seed[i] = seed[16 + i] = static_cast<uint8_t>(37 * i + 1);
  Aes128CtrDrbg drbg(seed.data());
  // AES-128 under the all-zero key of the counters 0 and 1.
  EXPECT_EQ(Take(drbg, 32), "66e94bd4ef8a2c3b884cfa59ca342b2e58e2fccefa7e3061367f1d57a4e7455a");
}

template <typename Drbg>
void CheckCipherRestartsTheStream() {
  std::vector<uint8_t> seed(32);
  // i * i + 3 wraps through the cast (at i = 31 it is 964, stored as 196), giving a seed whose
  // halves differ.
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i * i + 3);
  Drbg drbg(seed.data());
  std::vector<uint8_t> zero(16, 0);
  aes_detail::AesCtrKeystream<typename Drbg::Cipher> restarted(drbg.GetCipher(), zero.data());
  // 75 bytes are four whole blocks and 11 bytes of a fifth, so the comparison also covers a
  // partial block.
  EXPECT_EQ(Take(restarted, 75), Take(drbg, 75));
}

TEST(AesCtrDrbgTest, KeystreamFromTheCipherAndZeroCounterIsTheGenerator) {
  CheckCipherRestartsTheStream<Aes128CtrDrbg>();
  CheckCipherRestartsTheStream<Aes256CtrDrbg>();
}

}  // namespace
}  // namespace talvorn::prng
