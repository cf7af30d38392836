// Checks shared by the tests of the SHAKE and AES seed expanders: every
// expander fills a polynomial by the same chunk rules.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "talvorn/prng/RejectionSample.h"

namespace talvorn::prng::testing {

inline Seed CountingSeed() {
  Seed seed;
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i + 1);
  return seed;
}

// The order-dependent checksum the reference values were computed with.
template <typename T>
uint64_t Checksum(const std::vector<T>& words) {
  uint64_t acc = 0;
  for (size_t i = 0; i < words.size(); ++i) acc = acc * 0x100000001b3ull + words[i] + i;
  return acc;
}

// Expansions of the counting seed with n = 300 (chunks of 256 and 44) over
// three limbs, computed once with a Python model (hashlib SHAKE, the
// cryptography package's AES-CTR): the checksum of all 900 words and words
// 0, 1, 255, 256 and 299 of each limb.
struct ReferenceExpansion {
  std::vector<uint64_t> primes;
  uint64_t checksum;
  uint64_t words[15];
};

inline const std::vector<uint64_t> kPrimes64 = {(uint64_t{1} << 61) - 1, 2, 4294967291};
inline const std::vector<uint64_t> kPrimes32 = {4294967291, 65537, 1};

// Index: backend, then 0 for the 64-bit primes, 1 for the 32-bit ones.
inline const ReferenceExpansion kReference[4][2] = {
    {{kPrimes64,
      0x77fcc186a34ac895,
      {0x190cdc883e5cd8b8, 0x92831fb3e585a00, 0xe65da8b37a0972, 0x1989fbc9115745fb,
       0xb0a4acb2dbcaeaa, 0x0, 0x0, 0x0, 0x1, 0x0, 0x57208986, 0x78634542, 0xe949cb01, 0x1a6d23ae,
       0xb04dd392}},
     {kPrimes32,
      0xa308340ad3ef8a2f,
      {0x3e5cd8b8, 0x990cdc88, 0xfb4c79f9, 0x115745fb, 0x2892c5c0, 0x6063, 0x78e2, 0x4063, 0x8192,
       0xf3c4, 0x0, 0x0, 0x0, 0x0, 0x0}}},
    {{kPrimes64,
      0x3948f6287106bf20,
      {0x18552d298b5496f9, 0x19a87856741e0d5f, 0x18f949e5d88c4910, 0x1509069f8ae2123d,
       0x18760c6cb03be703, 0x1, 0x0, 0x0, 0x0, 0x1, 0x68d846e3, 0xbf42e611, 0xed338c6e, 0xc75249cc,
       0xd1f56b40}},
     {kPrimes32,
      0xf4483a6c3fbbf890,
      {0x8b5496f9, 0xf8552d29, 0x7beb32fa, 0x8ae2123d, 0xc1039b4b, 0x9c27, 0xbde9, 0x85a4, 0xfc11,
       0x1bee, 0x0, 0x0, 0x0, 0x0, 0x0}}},
    {{kPrimes64,
      0x3021ca5118a3cf43,
      {0x120e8e87e8a66632, 0x1e24c8a3e348d87, 0x8a80260554112c4, 0x1fbe56f4e428540f,
       0xcfbb1680b9de77, 0x0, 0x0, 0x1, 0x1, 0x0, 0x2b4a9954, 0x9ea1fb6d, 0xbb382d6e, 0x533aa86d,
       0x3e4e95eb}},
     {kPrimes32,
      0xdada2feca87bbd2c,
      {0xe8a66632, 0x720e8e87, 0x58740162, 0xe428540f, 0x5df13255, 0xc, 0xd2db, 0x6ee9, 0xc705,
       0x4d97, 0x0, 0x0, 0x0, 0x0, 0x0}}},
    {{kPrimes64,
      0x6890835ed9fa16e4,
      {0x37b7b6676553ca7, 0x1d46b530d99f3aa2, 0x85f0ac44e64a808, 0xdeda707a2e7edc,
       0x1c6194f694d7a5b6, 0x0, 0x0, 0x1, 0x1, 0x0, 0x839ec17c, 0x1a992b36, 0x3f27366a, 0x3a103ab6,
       0xc61d6583}},
     {kPrimes32,
      0xb5768dc443783cff,
      {0x76553ca7, 0x437b7b66, 0xb500f514, 0x7a2e7edc, 0xca6dde48, 0x2c4, 0x7f9f, 0x7e07, 0x5e75,
       0x6851, 0x0, 0x0, 0x0, 0x0, 0x0}}},
};

template <typename T, typename Expander>
std::vector<T> Expand(const Expander& expander, const std::vector<T>& primes, int32_t n,
                      int32_t hardware_threads) {
  std::vector<T> out(primes.size() * n);
  expander.template ExpandSeededPolynomial<T>(
      out.data(), primes.data(), static_cast<int32_t>(primes.size()), n, hardware_threads);
  return out;
}

template <typename T>
std::vector<T> Narrow(const std::vector<uint64_t>& v) {
  return std::vector<T>(v.begin(), v.end());
}

template <typename Expander>
void CheckReference(Backend backend) {
  Seed seed = CountingSeed();
  const Expander expander(seed.data());
  for (int set = 0; set < 2; ++set) {
    const ReferenceExpansion& ref = kReference[backend][set];
    SCOPED_TRACE(set);
    auto check = [&](const auto& words) {
      EXPECT_EQ(Checksum(words), ref.checksum);
      int i = 0;
      for (int limb = 0; limb < 3; ++limb) {
        for (int j : {0, 1, 255, 256, 299}) EXPECT_EQ(words[limb * 300 + j], ref.words[i++]);
      }
    };
    check(Expand<uint64_t>(expander, ref.primes, 300, 4));
    if (set == 1) check(Expand<uint32_t>(expander, Narrow<uint32_t>(ref.primes), 300, 4));
  }
}

// Worker counts change nothing, for either word; every word is below its
// prime; both words agree when the primes fit 32 bits; repeating the call
// repeats the words and leaves the expander's own stream where it was.
template <typename Expander, typename T>
void CheckWorkerIndependence() {
  Seed seed = CountingSeed();
  const Expander expander(seed.data());
  const std::vector<uint64_t> primes = {3, 2, 0x7FFFFFFF, 4294967291, 1, 65537, 257};
  const std::vector<T> narrow = Narrow<T>(primes);
  for (int32_t n : {1, 300, 1000}) {
    SCOPED_TRACE(n);
    const std::vector<T> single = Expand<T>(expander, narrow, n, 1);
    for (int32_t threads : {0, 2, 3, 5, 8, 64}) {
      EXPECT_EQ(Expand<T>(expander, narrow, n, threads), single) << threads << " workers";
    }
    EXPECT_EQ(Expand<T>(expander, narrow, n, 1), single);
    std::vector<T> dispatched(narrow.size() * n);
    expander.template ExpandSeededPolynomial<T>(dispatched.data(), narrow.data(),
                                                static_cast<int32_t>(narrow.size()), n);
    EXPECT_EQ(dispatched, single);
    for (size_t limb = 0; limb < narrow.size(); ++limb) {
      for (int32_t j = 0; j < n; ++j) ASSERT_LT(single[limb * n + j], narrow[limb]);
    }
    const std::vector<uint64_t> wide = Expand<uint64_t>(expander, primes, n, 3);
    EXPECT_EQ(std::vector<uint64_t>(single.begin(), single.end()), wide);
  }
  // Two expansions on one expander at the same time.
  std::vector<T> first, second;
  std::thread other([&] { first = Expand<T>(expander, narrow, 1000, 3); });
  second = Expand<T>(expander, narrow, 1000, 2);
  other.join();
  EXPECT_EQ(first, second);

  Expander own(seed.data()), fresh(seed.data());
  Expand<T>(own, narrow, 300, 2);
  uint8_t a[64], b[64];
  own.Squeeze(a, 64);
  fresh.Squeeze(b, 64);
  EXPECT_EQ(std::vector<uint8_t>(a, a + 64), std::vector<uint8_t>(b, b + 64));
}

// A chunk depends only on its limb index and chunk index: the 44 words of
// chunk 1 with n = 300 are the first 44 of chunk 1 with n = 600, and a limb's
// words follow its position in the prime array, not its prime.
template <typename Expander>
void CheckChunkStreams() {
  Seed seed = CountingSeed();
  const Expander expander(seed.data());
  const std::vector<uint64_t> primes = {1000003, 998244353};
  const std::vector<uint64_t> short_n = Expand<uint64_t>(expander, primes, 300, 2);
  const std::vector<uint64_t> long_n = Expand<uint64_t>(expander, primes, 600, 2);
  for (int limb = 0; limb < 2; ++limb) {
    for (int j = 0; j < 300; ++j) ASSERT_EQ(short_n[limb * 300 + j], long_n[limb * 600 + j]);
  }
  // The same prime at both positions still gives different limbs.
  const std::vector<uint64_t> same = Expand<uint64_t>(expander, {998244353, 998244353}, 300, 2);
  EXPECT_NE(std::vector<uint64_t>(same.begin(), same.begin() + 300),
            std::vector<uint64_t>(same.begin() + 300, same.end()));
}

template <typename Expander>
void CheckEmptyShapesWriteNothing() {
  Seed seed = CountingSeed();
  const Expander expander(seed.data());
  const uint64_t primes[2] = {97, 89};
  std::vector<uint64_t> out(8, 0xABCD);
  for (auto [limbs, n] : {std::pair{0, 4}, {2, 0}, {-1, 4}, {2, -5}}) {
    expander.template ExpandSeededPolynomial<uint64_t>(out.data(), primes, limbs, n, 8);
    expander.template ExpandSeededPolynomial<uint64_t>(out.data(), primes, limbs, n);
  }
  EXPECT_EQ(out, std::vector<uint64_t>(8, 0xABCD));
}

// Limb 0, chunk 0 drawn from the expander's own stream from its start.
template <typename Expander>
std::vector<uint64_t> FirstChunkFromOwnStream(uint64_t prime) {
  Seed seed = CountingSeed();
  Expander expander(seed.data());
  std::vector<uint64_t> words(256);
  SampleUniformRange<uint64_t>(words.data(), 256, prime - 1,
                               [&](uint8_t* out, uint64_t len) { expander.Squeeze(out, len); });
  return words;
}

}  // namespace talvorn::prng::testing
