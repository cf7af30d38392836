// The parameter-set identifier against a byte-level FNV-1a model, and the
// seed-or-full A part: saving, loading (expansion on every backend, copies,
// shape checks) and the size check of received word vectors.
#include "talvorn/wire/Common.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstring>
#include <string>

#include "tests/support/DeathTest.h"
#include "tests/support/HostWords.h"
#include "tests/support/ParameterFixtures.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::HostWords;

using testing::MakeTinyParameter;
using testing::TinyArgs;

// Reference FNV-1a 32 over a byte string.
uint32_t Fnv1a(const std::vector<uint8_t>& bytes) {
  // Starts from the FNV-1a 32-bit offset basis; each byte is XORed in before the multiply by the
  // FNV prime, and uint32_t arithmetic wraps the product modulo 2^32. An empty input returns the
  // start value unchanged.
  uint32_t h = 0x811C9DC5u;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x01000193u;
  }
  return h;
}

// Copies the object bytes of value into a zeroed 64-bit integer, then emits its low sizeof(U)
// bytes least significant first. On a little-endian host the output is the value's own bytes, and
// a double goes out as its bit pattern, not converted. U may be at most 8 bytes wide.
template <typename U>
void PutLe(std::vector<uint8_t>& out, U value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(U));
  for (size_t i = 0; i < sizeof(U); ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// The identifier's byte sequence, written out row by row.
template <typename T>
std::vector<uint8_t> IdentifierBytes(const Parameter<T>& p) {
  // Rows go in the order ParameterSetId is expected to hash them; any reordering here changes the
  // model hash and fails the equality checks below.
  std::vector<uint8_t> b;
  PutLe<int32_t>(b, p.log_degree_);
  PutLe<int32_t>(b, p.GetRingType());
  PutLe<int32_t>(b, p.default_num_digits_);
  PutLe<int32_t>(b, p.default_num_aux_);
  // The scale is the only 8-byte fixed row. With nine 4-byte rows and the one-byte flag it makes
  // the 45 fixed bytes (36 + 8 + 1).
  PutLe<double>(b, p.base_scale_);
  PutLe<int32_t>(b, p.MaxResidualLevel());
  PutLe<int32_t>(b, p.max_level_);
  PutLe<int32_t>(b, p.GetMaxKeySwitchAux());
  // The key-switch flag is a single byte, 1 or 0, not an int32.
  b.push_back(p.IsLevelSpecificKS() ? 1 : 0);
  PutLe<int32_t>(b, p.GetSecret(p.ResidualSecretId()).hamming_weight);
  PutLe<int32_t>(b, p.GetSecret(p.SparseSecretId()).hamming_weight);
  // Each prime is written at the word width sizeof(T), so the same prime values give a longer byte
  // string for 64-bit words.
  for (T q : p.main_primes_) PutLe<T>(b, q);
  for (T q : p.terminal_primes_) PutLe<T>(b, q);
  for (T q : p.aux_primes_) PutLe<T>(b, q);
  // Each level configuration contributes two int32 values, 8 bytes per entry.
  for (auto [m, t] : p.level_configs_) {
    PutLe<int32_t>(b, m);
    PutLe<int32_t>(b, t);
  }
  PutLe<int32_t>(b, p.additional_base_.first);
  PutLe<int32_t>(b, p.additional_base_.second);
  return b;
}

// Checks the model itself against known FNV-1a outputs before it serves as the oracle. The empty
// case returns the start value because the loop never runs.
TEST(ParameterSetIdTest, ReferenceHashMatchesPublishedVectors) {
  EXPECT_EQ(Fnv1a({}), 0x811C9DC5u);
  EXPECT_EQ(Fnv1a({'a'}), 0xE40C292Cu);
  EXPECT_EQ(Fnv1a({'f', 'o', 'o', 'b', 'a', 'r'}), 0xBF9CF968u);
}

template <typename T>
class ParameterSetIdTest : public ::testing::Test {};
TYPED_TEST_SUITE(ParameterSetIdTest, testing::WordTypes);

TYPED_TEST(ParameterSetIdTest, HashesTheTableBytesOfBothRings) {
  using T = TypeParam;
  // Both ring types are covered, since the ring type is one of the hashed rows.
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    auto p = MakeTinyParameter<T>(ring);
    std::vector<uint8_t> bytes = IdentifierBytes(p);
    // 11 fixed rows (45 bytes), the primes at word width, levels, base.
    const size_t primes = p.main_primes_.size() + p.terminal_primes_.size() + p.aux_primes_.size();
    // Beyond the 45 fixed bytes, each prime adds sizeof(T), each level pair 8, and the additional
    // base pair a final 8.
    EXPECT_EQ(bytes.size(), 45 + sizeof(T) * primes + 8 * p.level_configs_.size() + 8);
    // The library's identifier must equal the model hash of exactly these bytes, which pins both
    // the row order and the widths.
    EXPECT_EQ(ParameterSetId(p), Fnv1a(bytes));
  }
}

TYPED_TEST(ParameterSetIdTest, SettingsThatChangeItAndOneThatDoesNot) {
  using T = TypeParam;
  const uint32_t base = ParameterSetId(MakeTinyParameter<T>());

  auto budget = MakeTinyParameter<T>();
  // The log PQ budget is not one of the hashed rows, so changing it keeps the identifier.
  budget.SetMaxLogPQ(1234.5);
  EXPECT_EQ(ParameterSetId(budget), base);

  auto flag = MakeTinyParameter<T>();
  // Flipping the flag changes only its single byte, which is enough to change the hash.
  flag.SetLevelSpecificKS(!flag.IsLevelSpecificKS());
  EXPECT_NE(ParameterSetId(flag), base);

  auto cap = MakeTinyParameter<T>();
  // Guards the precondition that the tiny set starts with a cap of 30, so setting 29 is a real
  // change.
  ASSERT_EQ(cap.GetMaxKeySwitchAux(), 30);
  cap.SetMaxKeySwitchAux(29);
  EXPECT_NE(ParameterSetId(cap), base);

  auto sparse = MakeTinyParameter<T>();
  sparse.SetSparseHammingWeight(1);
  EXPECT_NE(ParameterSetId(sparse), base);
  // After the change the identifier still follows the byte model, so the sparse weight is hashed
  // in the row the model expects.
  EXPECT_EQ(ParameterSetId(sparse), Fnv1a(IdentifierBytes(sparse)));
}

TEST(ParameterSetIdTest, WordWidthIsPartOfTheHash) {
  // The same primes (30-bit) in both word types: hashed at 4 and 8 bytes.
  auto args64 = TinyArgs<uint64_t>();
  auto args32 = TinyArgs<uint32_t>();
  // The 64-bit set takes the 32-bit set's primes and scale. The two sets then differ only in word
  // width, and the primes are hashed at 4 versus 8 bytes.
  args64.main.assign(args32.main.begin(), args32.main.end());
  args64.aux.assign(args32.aux.begin(), args32.aux.end());
  args64.terminal.assign(args32.terminal.begin(), args32.terminal.end());
  args64.scale = args32.scale;
  auto p32 = args32.Build();
  auto p64 = args64.Build();
  EXPECT_NE(ParameterSetId(p32), ParameterSetId(p64));
}

prng::SeedInfo MakeSeed(prng::Backend backend, uint8_t fill) {
  prng::SeedInfo info;
  // Byte i is fill + 7i truncated to 8 bits; fill 3 gives 3, 10, 17 and so on.
  for (size_t i = 0; i < info.seed.size(); ++i) info.seed[i] = static_cast<uint8_t>(fill + 7 * i);
  info.backend = backend;
  return info;
}

template <typename T>
DeviceVector<T> DeviceWords(const std::vector<T>& words) {
  // Uploads host words into a fresh device vector so SaveAxOrSeed can be given device input.
  DeviceVector<T> dv;
  CopyHostToDevice(dv, words);
  return dv;
}

template <typename T>
class AxWireTest : public ::testing::Test {};
TYPED_TEST_SUITE(AxWireTest, testing::WordTypes);
template <typename T>
class AxWireDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(AxWireDeathTest, testing::WordTypes);

TYPED_TEST(AxWireTest, DefaultHoldsNothing) {
  // A default wire holds neither a seed nor words, the combination SaveAxOrSeed refuses to
  // produce.
  AxWire<TypeParam> wire;
  EXPECT_FALSE(wire.seed.has_value());
  EXPECT_TRUE(wire.full.empty());
  prng::SeedInfo info;
  EXPECT_EQ(info.seed, prng::Seed{});
  EXPECT_EQ(info.backend, prng::kShake128);
}

TYPED_TEST(AxWireTest, SaveTakesTheSeedOrEveryWord) {
  using T = TypeParam;
  const prng::SeedInfo seed = MakeSeed(prng::kAes128Ctr, 3);
  // With a seed A is not read, even when empty.
  for (const std::vector<T>& a : {std::vector<T>{}, std::vector<T>{1, 2, 3}}) {
    // With a seed present the words are not copied, so the wire carries the seed alone whatever A
    // holds.
    AxWire<T> wire = SaveAxOrSeed(DeviceWords(a), std::optional(seed));
    ASSERT_TRUE(wire.seed.has_value());
    EXPECT_EQ(*wire.seed, seed);
    EXPECT_TRUE(wire.full.empty());
  }
  // Without a seed every word of A is copied in order.
  AxWire<T> full = SaveAxOrSeed(DeviceWords(std::vector<T>{5, 6, 7, 8}), std::nullopt);
  EXPECT_FALSE(full.seed.has_value());
  EXPECT_EQ(full.full, (std::vector<T>{5, 6, 7, 8}));
}

TYPED_TEST(AxWireDeathTest, SaveRefusesNoSeedAndNoWords) {
  using T = TypeParam;
  // An empty A with no seed gives neither form and is fatal with this message.
  EXPECT_FAIL(SaveAxOrSeed(DeviceVector<T>(), std::nullopt),
              "SaveAxOrSeed: exactly one of seed or full ax must be set");
}

// The receiver's expansion of every backend is the one SampleSeededPolynomial
// gives; both destination forms.
TYPED_TEST(AxWireTest, LoadExpandsASeedLikeTheSampler) {
  using T = TypeParam;
  auto p = MakeTinyParameter<T>();
  ClientOps<T> ops(p);
  // rows is the total prime count of np and cols the ring degree N = 2^log_degree; a seed expands
  // to rows × cols words, one row per prime.
  const NPInfo np(2, 1, 1);
  const std::vector<T> primes = p.GetPrimeVector(np);
  const int rows = np.GetNumTotal();
  const int cols = 1 << p.log_degree_;
  for (prng::Backend backend :
       {prng::kShake128, prng::kShake256, prng::kAes128Ctr, prng::kAes256Ctr}) {
    SCOPED_TRACE(backend);
    AxWire<T> wire;
    wire.seed = MakeSeed(backend, 11);
    wire.full = {9, 9, 9};  // ignored under a seed, whatever its size

    std::vector<T> expected(static_cast<size_t>(rows) * cols);
    // The reference expansion comes straight from the sampler with the wire's seed and backend;
    // LoadAxOrSeed must reproduce it word for word.
    ops.SampleSeededPolynomial(expected.data(), primes.data(), rows, cols, wire.seed->seed,
                               backend);
    for (int r = 0; r < rows; ++r) {
      // Every expanded word of row r lies below that row's prime, so the expansion is already
      // reduced.
      for (int c = 0; c < cols; ++c) ASSERT_LT(expected[r * cols + c], primes[r]);
    }

    // The destination starts with 3 stale words and an unrelated seed. The load must replace the
    // words with rows × cols expanded ones and clear the seed slot, since the destination now
    // holds words.
    DeviceVector<T> dv(3);
    std::optional<prng::SeedInfo> dv_seed = MakeSeed(prng::kShake256, 1);
    LoadAxOrSeed(dv, dv_seed, wire, ops, primes, rows, cols);
    EXPECT_EQ(HostWords(dv), expected);
    EXPECT_FALSE(dv_seed.has_value());

    // The host destination starts from 2 stale words and must end the same way.
    HostVector<T> hv{1, 2};
    std::optional<prng::SeedInfo> hv_seed = MakeSeed(prng::kShake256, 1);
    LoadAxOrSeed(hv, hv_seed, wire, ops, primes, rows, cols);
    EXPECT_EQ(hv, expected);
    EXPECT_FALSE(hv_seed.has_value());
  }
}

TYPED_TEST(AxWireTest, LoadCopiesFullWords) {
  using T = TypeParam;
  auto p = MakeTinyParameter<T>();
  ClientOps<T> ops(p);
  AxWire<T> wire;
  for (int i = 0; i < 16; ++i) wire.full.push_back(static_cast<T>(100 + i));
  DeviceVector<T> dv;
  std::optional<prng::SeedInfo> seed = MakeSeed(prng::kShake128, 0);
  // Full words need no primes: 2 × 8 = 16 matches the 16 words, which are copied as given.
  LoadAxOrSeed(dv, seed, wire, ops, {}, 2, 8);
  EXPECT_EQ(HostWords(dv), wire.full);
  EXPECT_FALSE(seed.has_value());
  HostVector<T> hv;
  seed = MakeSeed(prng::kShake128, 0);
  LoadAxOrSeed(hv, seed, wire, ops, {}, 2, 8);
  EXPECT_EQ(hv, wire.full);
  EXPECT_FALSE(seed.has_value());
}

TYPED_TEST(AxWireDeathTest, LoadRefusesBadShapes) {
  using T = TypeParam;
  auto p = MakeTinyParameter<T>();
  ClientOps<T> ops(p);
  // One main prime only, so a valid expansion here would be a single row.
  const std::vector<T> primes = p.GetPrimeVector(NPInfo(1, 0, 0));
  AxWire<T> seeded;
  seeded.seed = MakeSeed(prng::kShake128, 0);
  std::optional<prng::SeedInfo> seed;
  DeviceVector<T> dv;
  HostVector<T> hv;
  struct Shape {
    bool with_primes;
    int rows, cols;
  } shapes[] = {{true, 0, 8}, {true, 1, 0}, {false, 1, 8}, {true, -1, 8}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>{s.with_primes, s.rows, s.cols}));
    const std::vector<T> given = s.with_primes ? primes : std::vector<T>{};
    // Both destination forms apply the same shape check.
    EXPECT_FAIL(LoadAxOrSeed(dv, seed, seeded, ops, given, s.rows, s.cols),
                "LoadAxOrSeed: invalid shape for seed expansion");
    EXPECT_FAIL(LoadAxOrSeed(hv, seed, seeded, ops, given, s.rows, s.cols),
                "LoadAxOrSeed: invalid shape for seed expansion");
  }
  AxWire<T> full;
  // 15 words against 2 × 8 = 16: a full A must be exactly rows × cols.
  full.full.assign(15, 1);
  EXPECT_FAIL(LoadAxOrSeed(dv, seed, full, ops, primes, 2, 8),
              "LoadAxOrSeed: ax: size doesn't match np");
  EXPECT_FAIL(LoadAxOrSeed(hv, seed, full, ops, primes, 2, 8),
              "LoadAxOrSeed: ax: size doesn't match np");
}

TYPED_TEST(AxWireTest, ExpectedSizeAcceptsTheExactProduct) {
  using T = TypeParam;
  // 24 = 3 × 8 matches. When rows or columns are zero the product is 0 and an empty vector is
  // accepted.
  AssertExpectedSize(HostVector<T>(24), 3, 8, "x");
  AssertExpectedSize(HostVector<T>(), 0, 8, "x");
  AssertExpectedSize(HostVector<T>(), 5, 0, "x");
}

// The product is compared at full width. The two large cases would match the vector size if rows ×
// cols were taken modulo 2^32 (0 and 2^16), yet both are refused.
TYPED_TEST(AxWireDeathTest, ExpectedSizeComparesTheTrueProduct) {
  using T = TypeParam;
  EXPECT_FAIL(AssertExpectedSize(HostVector<T>(23), 3, 8, "FromPayload: bx"),
              "FromPayload: bx: size doesn't match np");
  // 2^16 x 2^16 = 2^32, which is 0 modulo 2^32: an empty vector is refused.
  EXPECT_FAIL(AssertExpectedSize(HostVector<T>(), 1 << 16, 1 << 16, "FromPayload: mx"),
              "FromPayload: mx: size doesn't match np");
  // (2^16 + 1) x 2^16 = 2^32 + 2^16.
  EXPECT_FAIL(AssertExpectedSize(HostVector<T>(1 << 16), (1 << 16) + 1, 1 << 16, "L"),
              "L: size doesn't match np");
  // Negative rows give a negative product, which no size matches, not even 0.
  EXPECT_FAIL(AssertExpectedSize(HostVector<T>(), -1, 8, "L"), "L: size doesn't match np");
}

}  // namespace
}  // namespace talvorn
