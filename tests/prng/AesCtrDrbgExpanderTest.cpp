/*
 * Tests the DRBG-driven expander with the shared checks from ExpansionChecks.h, each run for both
 * the AES-128 and the AES-256 generator: reference outputs, equal words for any worker count,
 * chunk streams and empty shapes. Two local checks tie the expander to the plain generator built
 * from the same seed: its own Squeeze stream is that generator's stream, and the first polynomial
 * chunk is the one drawn from that stream.
 */
#include "talvorn/prng/AesCtrDrbgExpander.h"

#include <gtest/gtest.h>

#include "tests/prng/ExpansionChecks.h"

namespace talvorn::prng {
namespace {

using namespace talvorn::prng::testing;

TEST(AesCtrDrbgExpanderTest, OwnStreamIsTheGenerator) {
  Seed seed = CountingSeed();
  AesCtrDrbgExpander<Aes128CtrDrbg> expander(seed.data());
  Aes128CtrDrbg drbg(seed.data());
  uint8_t got[100], expected[100];
  // A 33-byte then a 67-byte squeeze must equal one 100-byte draw from the DRBG, so splitting the
  // request mid-block does not change the bytes.
  expander.Squeeze(got, 33);
  expander.Squeeze(got + 33, 67);
  drbg.Squeeze(expected, 100);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 100), std::vector<uint8_t>(expected, expected + 100));
}

TEST(AesCtrDrbgExpanderTest, MatchesReferenceExpansion) {
  CheckReference<AesCtrDrbgExpander<Aes128CtrDrbg>>(kAes128Ctr);
  CheckReference<AesCtrDrbgExpander<Aes256CtrDrbg>>(kAes256Ctr);
}

TEST(AesCtrDrbgExpanderTest, SameWordsForAnyWorkerCount) {
  CheckWorkerIndependence<AesCtrDrbgExpander<Aes128CtrDrbg>, uint32_t>();
  CheckWorkerIndependence<AesCtrDrbgExpander<Aes128CtrDrbg>, uint64_t>();
  CheckWorkerIndependence<AesCtrDrbgExpander<Aes256CtrDrbg>, uint32_t>();
  CheckWorkerIndependence<AesCtrDrbgExpander<Aes256CtrDrbg>, uint64_t>();
}

TEST(AesCtrDrbgExpanderTest, ChunksDependOnlyOnLimbAndIndex) {
  CheckChunkStreams<AesCtrDrbgExpander<Aes128CtrDrbg>>();
  CheckChunkStreams<AesCtrDrbgExpander<Aes256CtrDrbg>>();
}

TEST(AesCtrDrbgExpanderTest, EmptyShapesWriteNothing) {
  CheckEmptyShapesWriteNothing<AesCtrDrbgExpander<Aes128CtrDrbg>>();
  CheckEmptyShapesWriteNothing<AesCtrDrbgExpander<Aes256CtrDrbg>>();
}

// Limb 0, chunk 0 starts at the all-zero counter, as the own stream does.
template <typename Drbg>
void CheckFirstChunkIsTheOwnStream() {
  Seed seed = CountingSeed();
  // With a single prime the output holds only limb 0; its 256 values must equal what
  // FirstChunkFromOwnStream derives from the expander's own stream for the same prime.
  const uint64_t prime = 998244353;
  std::vector<uint64_t> chunk(256);
  AesCtrDrbgExpander<Drbg>(seed.data())
      .template ExpandSeededPolynomial<uint64_t>(chunk.data(), &prime, 1, 256);
  EXPECT_EQ(chunk, FirstChunkFromOwnStream<AesCtrDrbgExpander<Drbg>>(prime));
}

TEST(AesCtrDrbgExpanderTest, FirstChunkIsTheOwnStream) {
  CheckFirstChunkIsTheOwnStream<Aes128CtrDrbg>();
  CheckFirstChunkIsTheOwnStream<Aes256CtrDrbg>();
}

}  // namespace
}  // namespace talvorn::prng
