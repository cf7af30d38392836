/*
 * Tests ShakeExpander at both SHAKE widths. Its own stream must equal SHAKE of the 32-byte seed,
 * even when squeezed in pieces. The shared checks then cover reference words, independence from
 * the worker count, per-chunk streams and empty shapes. One more test shows that chunk output is
 * not taken from the own stream.
 */
#include "talvorn/prng/ShakeExpanders.h"

#include <gtest/gtest.h>

#include "tests/prng/ExpansionChecks.h"

namespace talvorn::prng {
namespace {

using namespace talvorn::prng::testing;

TEST(ShakeExpanderTest, OwnStreamIsShakeOfTheSeed) {
  Seed seed = CountingSeed();
  ShakeExpander<Shake128Ops> e128(seed.data());
  ShakeExpander<Shake256Ops> e256(seed.data());
  uint8_t got[300], expected[300];
  e128.Squeeze(got, 100);
  // A squeeze of 100 bytes then one of 200 must continue a single stream, matching one 300-byte
  // SHAKE call.
  e128.Squeeze(got + 100, 200);
  Shake128(expected, 300, seed.data(), 32);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 300), std::vector<uint8_t>(expected, expected + 300));
  e256.Squeeze(got, 300);
  Shake256(expected, 300, seed.data(), 32);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 300), std::vector<uint8_t>(expected, expected + 300));
}

TEST(ShakeExpanderTest, MatchesReferenceExpansion) {
  CheckReference<ShakeExpander<Shake128Ops>>(kShake128);
  CheckReference<ShakeExpander<Shake256Ops>>(kShake256);
}

TEST(ShakeExpanderTest, SameWordsForAnyWorkerCount) {
  CheckWorkerIndependence<ShakeExpander<Shake128Ops>, uint32_t>();
  CheckWorkerIndependence<ShakeExpander<Shake128Ops>, uint64_t>();
  CheckWorkerIndependence<ShakeExpander<Shake256Ops>, uint32_t>();
  CheckWorkerIndependence<ShakeExpander<Shake256Ops>, uint64_t>();
}

TEST(ShakeExpanderTest, ChunksDependOnlyOnLimbAndIndex) {
  CheckChunkStreams<ShakeExpander<Shake128Ops>>();
  CheckChunkStreams<ShakeExpander<Shake256Ops>>();
}

TEST(ShakeExpanderTest, EmptyShapesWriteNothing) {
  CheckEmptyShapesWriteNothing<ShakeExpander<Shake128Ops>>();
  CheckEmptyShapesWriteNothing<ShakeExpander<Shake256Ops>>();
}

// The chunk stream absorbs 40 bytes, the expander's own stream 32, so the
// first chunk is not the own stream.
TEST(ShakeExpanderTest, FirstChunkIsNotTheOwnStream) {
  Seed seed = CountingSeed();
  const uint64_t prime = 998244353;
  std::vector<uint64_t> chunk(256);
  // Passes one modulus by pointer with a count of 1, and 256 entries to fill the whole chunk
  // vector.
  ShakeExpander<Shake128Ops>(seed.data())
      .ExpandSeededPolynomial<uint64_t>(chunk.data(), &prime, 1, 256);
  // Equality here would mean a chunk reuses the expander's own stream.
  EXPECT_NE(chunk, FirstChunkFromOwnStream<ShakeExpander<Shake128Ops>>(prime));
}

}  // namespace
}  // namespace talvorn::prng
