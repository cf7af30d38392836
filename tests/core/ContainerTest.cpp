// The container base and the single-buffer containers: metadata rules, slot
// rules, binding, and the shapes and resizing of Plaintext, Secret and
// Constant.
#include "talvorn/core/Container.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <numeric>

#include "tests/core/SmallBasis.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

using testing::SmallBasis;

// Fills v with first, first + 1, ... so moved or kept words are visible.
template <typename T>
void FillCounting(DeviceVector<T>& v, T first) {
  // std::iota writes first, first + 1, ... over the whole current size; with first = 100 and 16
  // words the buffer holds 100..115, so a later resize shows which words it kept.
  std::iota(v.data(), v.data() + v.size(), first);
}

// googletest runs suites whose names end in DeathTest before the others; cases that use
// EXPECT_FAIL go in ContainerDeathTest.
template <typename T>
class ContainerTest : public ::testing::Test {};
TYPED_TEST_SUITE(ContainerTest, talvorn::testing::WordTypes);
template <typename T>
class ContainerDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(ContainerDeathTest, talvorn::testing::WordTypes);

TYPED_TEST(ContainerTest, NewContainerDefaults) {
  using T = TypeParam;
  Plaintext<T> pt(NPInfo(2, 1, 0), 16, kStandard);
  EXPECT_EQ(pt.GetScale(), 1.0);
  EXPECT_EQ(pt.GetRingDegree(), 16);
  EXPECT_EQ(pt.GetRingType(), kStandard);
  EXPECT_EQ(pt.GetRingId(), (RingId{kStandard, 16}));
  EXPECT_EQ(pt.GetSecretId(), -1);
  EXPECT_EQ(pt.GetSecretAction(), 1u);
  EXPECT_EQ(pt.GetFormat(), kNttMontgomery);
  EXPECT_EQ(pt.GetParameters(), nullptr);
  EXPECT_EQ(pt.GetNP(), NPInfo(2, 1, 0));
  // NPInfo(2, 1, 0) counts 2 + 1 + 0 = 3 primes, and each prime takes N = 16 words, so the buffer
  // holds 3 x 16 = 48 words.
  EXPECT_EQ(pt.Buffer().size(), 48);

  // Degree 0 describes an object with no ring yet.
  Secret<T> none(NPInfo(3, 0, 0), 0, kStandard);
  // With N = 0 the word count is 3 x 0 = 0, so an empty buffer still agrees with a non-empty prime
  // count.
  EXPECT_EQ(none.GetRingDegree(), 0);
  EXPECT_EQ(none.Buffer().size(), 0);
  EXPECT_EQ(none.GetNP(), NPInfo(3, 0, 0));
  // The scale is stored as given; a negative value is not refused.
  pt.SetScale(-0.5);
  EXPECT_EQ(pt.GetScale(), -0.5);
}

// Each value is checked through the 64-bit overload and, where it fits, the int overload. INT_MAX
// = 2^31 - 1 and 2^62 + 2 must be refused, and 2^62 is a power of two that an int could not hold.
TYPED_TEST(ContainerTest, PowerOfTwoTest) {
  struct Case {
    long long value;
    bool power;
  } cases[] = {{1, true},        {2, true},         {3, false},
               {48, false},      {64, true},        {1 << 30, true},
               {INT_MAX, false}, {1LL << 62, true}, {(1LL << 62) + 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(IsPowOfTwo(c.value), c.power);
    // Values above INT_MAX would change when cast to int, so only the 64-bit overload sees them.
    if (c.value <= INT_MAX) {
      EXPECT_EQ(IsPowOfTwo(static_cast<int>(c.value)), c.power);
    }
  }
}

// MaxSlots is N / 2 for kStandard and N for kConjugateInvariant, rounded down. So degree 1 gives 0
// standard slots but 1 conjugate-invariant slot, and 2^30 gives 2^29.
TYPED_TEST(ContainerTest, SlotCapacityOfBothRingTypes) {
  using C = Container<TypeParam>;
  struct Case {
    int degree;
    RingType type;
    int slots;
  } cases[] = {{8192, kStandard, 4096},
               {8192, kConjugateInvariant, 8192},
               {0, kStandard, 0},
               {0, kConjugateInvariant, 0},
               {1, kStandard, 0},
               {1, kConjugateInvariant, 1},
               {1 << 30, kStandard, 1 << 29}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.degree << " type " << c.type);
    EXPECT_EQ(C::MaxSlots(c.degree, c.type), c.slots);
  }

  // A slot count is valid only if it is a positive power of two no larger than MaxSlots. At 8192
  // standard the cap is 4096, so 8192 is refused. At degree 0 the cap is 0, so even n = 1 is
  // refused.
  struct SlotCase {
    int n, degree;
    RingType type;
    bool valid;
  } slot_cases[] = {
      {4096, 8192, kStandard, true},
      {8192, 8192, kStandard, false},
      {8192, 8192, kConjugateInvariant, true},
      {16384, 8192, kConjugateInvariant, false},
      {1, 8192, kStandard, true},
      {3, 8192, kStandard, false},
      {0, 8192, kStandard, false},
      {-4, 8192, kStandard, false},
      {1, 0, kStandard, false},
      {1, 0, kConjugateInvariant, false},
  };
  for (const SlotCase& c : slot_cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " of " << c.degree << " type " << c.type);
    EXPECT_EQ(C::IsValidNumSlots(c.n, c.degree, c.type), c.valid);
  }
}

TYPED_TEST(ContainerDeathTest, SlotAndDegreeMessages) {
  using T = TypeParam;
  using C = Container<T>;
  NPInfo np(1, 0, 0);
  // A negative degree of MaxSlots reaches IsPowOfTwo; the degree is checked
  // before the ring type.
  EXPECT_FAIL(C::MaxSlots(12, kStandard), "Ring degree must be zero or a power of two");
  // Ring type 2 is not a valid type, yet the degree message still wins, so MaxSlots checks the
  // degree before the ring type.
  EXPECT_FAIL(C::MaxSlots(12, static_cast<RingType>(2)),
              "Ring degree must be zero or a power of two");
  EXPECT_FAIL(C::MaxSlots(-4, kStandard), "IsPowOfTwo only accepts positive values");
  // A valid degree with an unknown ring type reaches the ring-type switch. Degree 0 in the next
  // line does not skip it either.
  EXPECT_FAIL(C::MaxSlots(8, static_cast<RingType>(2)), "Unhandled RingType");
  EXPECT_FAIL(C::MaxSlots(0, static_cast<RingType>(-1)), "Unhandled RingType");
  EXPECT_FAIL(IsPowOfTwo(0), "IsPowOfTwo only accepts positive values");
  EXPECT_FAIL(IsPowOfTwo(-1LL), "IsPowOfTwo only accepts positive values");

  // Every container constructor applies the degree rule after the counts.
  EXPECT_FAIL(Plaintext<T>(np, 3, kStandard), "Container degree must be zero or a power of two");
  // 48 is positive but not a power of two, so it fails the same rule as 3.
  EXPECT_FAIL(Secret<T>(np, 48, kStandard), "Container degree must be zero or a power of two");
  EXPECT_FAIL(Constant<T>(np, 3, kStandard), "Container degree must be zero or a power of two");
  EXPECT_FAIL(Ciphertext<T>(np, false, 3, kStandard),
              "Container degree must be zero or a power of two");
  NPInfo negative(1, 0, 0);
  negative.num_ter = -1;
  // Degree 3 is also invalid, but the count message appears, so negative prime counts are caught
  // before the degree.
  EXPECT_FAIL(Plaintext<T>(negative, 3, kStandard), "Negative num_ter given");
  // The slot count of a new ciphertext or plaintext needs a known ring type;
  // a secret does not look at it.
  EXPECT_FAIL(Plaintext<T>(np, 8, static_cast<RingType>(5)), "Unhandled RingType");
  EXPECT_FAIL(Ciphertext<T>(np, false, 8, static_cast<RingType>(5)), "Unhandled RingType");
  // The secret is sized as 1 prime x 8 words even with an unknown ring type.
  Secret<T> odd_type(np, 8, static_cast<RingType>(5));
  EXPECT_EQ(odd_type.Buffer().size(), 8);
}

// An action is accepted only if it is odd and below 2N for kStandard or below 4N for
// kConjugateInvariant. At N = 8192 that means below 16384 or 32768, so 16383 passes and 16385
// fails in the standard ring. At degree 0 only 1 is accepted here.
TYPED_TEST(ContainerDeathTest, SecretActionBounds) {
  using T = TypeParam;
  struct Case {
    int degree;
    RingType type;
    GaloisElement g;
    bool accepted;
  } cases[] = {
      {8192, kStandard, 1, true},
      {8192, kStandard, 16383, true},
      {8192, kStandard, 16385, false},
      {8192, kStandard, 16384, false},
      {8192, kStandard, 2, false},
      {8192, kConjugateInvariant, 16383, true},
      {8192, kConjugateInvariant, 16385, true},
      {8192, kConjugateInvariant, 32767, true},
      {8192, kConjugateInvariant, 32769, false},
      {8192, kConjugateInvariant, 4096, false},
      {0, kStandard, 1, true},
      {0, kStandard, 3, false},
      {0, kConjugateInvariant, 1, true},
      {0, kConjugateInvariant, 0, false},
      // 4N = 2^32: a 32-bit bound would wrap to 0 and refuse everything.
      {1 << 30, kConjugateInvariant, (uint64_t{1} << 32) - 1, true},
      {1 << 30, kConjugateInvariant, (uint64_t{1} << 32) + 1, false},
      {1 << 30, kStandard, (uint64_t{1} << 31) - 1, true},
      {1 << 30, kStandard, (uint64_t{1} << 31) + 1, false},
      {8192, kStandard, ~uint64_t{0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.degree << " type " << c.type << " g " << c.g);
    // Each case gets a fresh plaintext, so an action accepted in one case never carries into the
    // next.
    Plaintext<T> pt(NPInfo(0, 0, 0), c.degree, c.type);
    if (c.accepted) {
      pt.SetSecretAction(c.g);
      EXPECT_EQ(pt.GetSecretAction(), c.g);
    } else {
      EXPECT_FAIL(pt.SetSecretAction(c.g),
                  "SetSecretAction: expected canonical odd exponent for the container ring");
    }
  }
}

// SetSecretId puts the action back to 1, but SetSecretAction leaves the id alone. A caller who
// needs both must set the id first.
TYPED_TEST(ContainerTest, SecretIdResetsTheAction) {
  Plaintext<TypeParam> pt(NPInfo(1, 0, 0), 16, kStandard);
  pt.SetSecretAction(5);
  pt.SetSecretId(3);
  EXPECT_EQ(pt.GetSecretId(), 3);
  EXPECT_EQ(pt.GetSecretAction(), 1u);
  pt.SetSecretAction(7);
  EXPECT_EQ(pt.GetSecretAction(), 7u);
  EXPECT_EQ(pt.GetSecretId(), 3);
}

// SetFormat changes only the format tag: the id, action, scale and the 16-word buffer are all
// kept. Only the two named formats are accepted; the casts of 2, -1 and 2^20 are refused.
TYPED_TEST(ContainerDeathTest, SetFormatChangesOnlyTheFormat) {
  using T = TypeParam;
  Plaintext<T> pt(NPInfo(1, 0, 0), 16, kStandard);
  pt.SetSecretId(2);
  pt.SetSecretAction(9);
  pt.SetScale(3.5);
  pt.SetFormat(kCoefficient);
  EXPECT_EQ(pt.GetFormat(), kCoefficient);
  EXPECT_EQ(pt.GetSecretId(), 2);
  EXPECT_EQ(pt.GetSecretAction(), 9u);
  EXPECT_EQ(pt.GetScale(), 3.5);
  EXPECT_EQ(pt.Buffer().size(), 16);
  pt.SetFormat(kNttMontgomery);
  EXPECT_EQ(pt.GetFormat(), kNttMontgomery);
  for (int bad : {2, -1, 1 << 20}) {
    EXPECT_FAIL(pt.SetFormat(static_cast<PolynomialFormat>(bad)),
                "SetFormat: unsupported polynomial format");
  }
}

TYPED_TEST(ContainerTest, BindParametersSharesAndReplaces) {
  using T = TypeParam;
  auto basis = SmallBasis<T>();
  auto other = SmallBasis<T>();
  Plaintext<T> pt(NPInfo(3, 2, 2), 16, kStandard);
  pt.BindParameters(basis);
  EXPECT_EQ(pt.GetParameters(), basis);
  // The plaintext holds one shared reference, so the count goes from 1 to 2 while it is bound.
  EXPECT_EQ(basis.use_count(), 2);
  pt.BindParameters(other);
  EXPECT_EQ(pt.GetParameters(), other);
  // Binding a different basis drops the reference to the old one; ClearParameters then drops the
  // last one the container held.
  EXPECT_EQ(basis.use_count(), 1);
  pt.ClearParameters();
  EXPECT_EQ(pt.GetParameters(), nullptr);
  EXPECT_EQ(other.use_count(), 1);
}

TYPED_TEST(ContainerDeathTest, BindParametersChecksInOrder) {
  using T = TypeParam;
  auto basis = SmallBasis<T>();
  // The cases follow the order of the checks: a null basis, then the ring, then the buffer against
  // the counts, then the main, terminal and aux pools. NPInfo(3, 2, 2) binds cleanly elsewhere, so
  // each pool case goes one count past it. "other type" also has a broken buffer, yet the ring
  // message wins, which shows the ring is checked before the buffer.
  struct Case {
    const char* name;
    std::shared_ptr<const ParameterBasis<T>> basis;
    NPInfo np;
    bool break_buffer;
    const char* message;
  } cases[] = {
      {"missing", nullptr, NPInfo(4, 0, 0), true, "BindParameters: missing basis parameters"},
      {"other type", SmallBasis<T>({kConjugateInvariant, 16}), NPInfo(4, 0, 0), true,
       "BindParameters: parameter ring differs from container"},
      {"other degree", SmallBasis<T>({kStandard, 32}), NPInfo(1, 0, 0), false,
       "BindParameters: parameter ring differs from container"},
      {"buffer before pools", basis, NPInfo(4, 0, 0), true, "Plaintext num primes mismatch"},
      {"main pool", basis, NPInfo(4, 0, 0), false, "Invalid number of main primes"},
      {"terminal pool", basis, NPInfo(3, 3, 3), false, "Invalid number of terminal primes"},
      {"aux pool", basis, NPInfo(3, 2, 3), false, "Invalid number of aux primes (np)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plaintext<T> pt(c.np, 16, kStandard);
    // 5 words is not a multiple of N = 16, so the prime-count check fails before any pool is
    // looked at.
    if (c.break_buffer) pt.Buffer().resize(5);
    EXPECT_FAIL(pt.BindParameters(c.basis), c.message);
  }
}

TYPED_TEST(ContainerDeathTest, AdoptRingAndMatchRing) {
  using T = TypeParam;
  auto basis = SmallBasis<T>();
  Plaintext<T> pt(NPInfo(1, 0, 0), 16, kStandard);
  pt.BindParameters(basis);
  pt.SetSecretId(1);
  pt.SetSecretAction(5);

  // Adopting the ring the container already has keeps its parameters and action.
  pt.AdoptRing({kStandard, 16});
  EXPECT_EQ(pt.GetParameters(), basis);
  EXPECT_EQ(pt.GetSecretAction(), 5u);

  // A different ring id drops the bound parameters and puts the action back to 1, because both
  // belonged to the old ring. The secret id stays.
  pt.AdoptRing({kConjugateInvariant, 16});
  EXPECT_EQ(pt.GetParameters(), nullptr);
  EXPECT_EQ(pt.GetSecretAction(), 1u);
  EXPECT_EQ(pt.GetSecretId(), 1);
  EXPECT_EQ(pt.GetRingId(), (RingId{kConjugateInvariant, 16}));
  EXPECT_EQ(pt.Buffer().size(), 16);  // buffers are not touched

  // Another degree, unvalidated; the buffer is now out of step with N.
  pt.AdoptRing({kStandard, 64});
  EXPECT_EQ(pt.GetRingDegree(), 64);
  // After the change, 16 words no longer equal 1 prime x 64, and only GetNP notices.
  EXPECT_FAIL(pt.GetNP(), "Plaintext num primes mismatch");

  Secret<T> source(NPInfo(2, 0, 0), 32, kConjugateInvariant);
  source.BindParameters(SmallBasis<T>({kConjugateInvariant, 32}));
  source.SetSecretId(4);
  source.SetSecretAction(61);
  source.SetFormat(kCoefficient);
  source.SetScale(8.0);
  Constant<T> target(NPInfo(1, 1, 0), 16, kStandard);
  // MatchRing copies the source's ring id, secret id, action, format and parameters. It does not
  // copy the scale or the prime counts.
  target.MatchRing(source);
  EXPECT_EQ(target.GetRingId(), (RingId{kConjugateInvariant, 32}));
  EXPECT_EQ(target.GetSecretId(), 4);
  EXPECT_EQ(target.GetSecretAction(), 61u);
  EXPECT_EQ(target.GetFormat(), kCoefficient);
  EXPECT_EQ(target.GetParameters(), source.GetParameters());
  EXPECT_EQ(target.GetScale(), 1.0);
  // A constant's word count is 2 per prime whatever N is, so its 4 words still match (1, 1, 0)
  // after the degree changes from 16 to 32.
  EXPECT_EQ(target.GetNP(), NPInfo(1, 1, 0));
}

// ---- Plaintext, Secret, Constant --------------------------------------------

TYPED_TEST(ContainerTest, PlaintextSlots) {
  using T = TypeParam;
  Plaintext<T> standard(NPInfo(1, 0, 0), 16, kStandard);
  // A new plaintext starts with MaxSlots slots: 16 / 2 = 8. Sparsity is MaxSlots / slots, so 8 / 2
  // = 4 after SetNumSlots(2).
  EXPECT_EQ(standard.GetNumSlots(), 8);
  EXPECT_EQ(standard.GetSparsity(), 1);
  standard.SetNumSlots(2);
  EXPECT_EQ(standard.GetNumSlots(), 2);
  EXPECT_EQ(standard.GetSparsity(), 4);
  Plaintext<T> real(NPInfo(1, 0, 0), 16, kConjugateInvariant);
  EXPECT_EQ(real.GetNumSlots(), 16);
  real.SetNumSlots(16);
  real.SetNumSlots(4);
  EXPECT_EQ(real.GetSparsity(), 4);
  // Without a ring any positive power of two is accepted; the sparsity is 0.
  Plaintext<T> none(NPInfo(0, 0, 0), 0, kStandard);
  EXPECT_EQ(none.GetNumSlots(), 0);
  none.SetNumSlots(1024);
  EXPECT_EQ(none.GetNumSlots(), 1024);
  // With degree 0, MaxSlots is 0 and the sparsity is 0 / 1024 = 0.
  EXPECT_EQ(none.GetSparsity(), 0);
}

TYPED_TEST(ContainerDeathTest, PlaintextSlotMessages) {
  using T = TypeParam;
  const char* message = "Plaintext num slots must be a positive power of two within ring capacity";
  Plaintext<T> standard(NPInfo(1, 0, 0), 16, kStandard);
  // 16 is more than the 8 standard slots at N = 16. 0, 3, -8 and INT_MIN fail the positive
  // power-of-two part of the rule.
  for (int n : {0, 3, 16, -8, INT_MIN}) {
    SCOPED_TRACE(n);
    EXPECT_FAIL(standard.SetNumSlots(n), message);
  }
  Plaintext<T> real(NPInfo(1, 0, 0), 16, kConjugateInvariant);
  EXPECT_FAIL(real.SetNumSlots(32), message);
  Plaintext<T> none(NPInfo(0, 0, 0), 0, kStandard);
  // Even without a ring, 0 and 6 are refused because they are not positive powers of two.
  EXPECT_FAIL(none.SetNumSlots(0), message);
  EXPECT_FAIL(none.SetNumSlots(6), message);
  // The failed sets left the slot count at its starting 0, and a sparsity needs a positive count
  // to divide by.
  EXPECT_FAIL(none.GetSparsity(), "Plaintext GetSparsity requires a positive slot count");
}

TYPED_TEST(ContainerTest, PlaintextResizeKeepsLeadingWords) {
  using T = TypeParam;
  Plaintext<T> pt(NPInfo(1, 0, 0), 16, kStandard);
  FillCounting<T>(pt.Buffer(), 100);
  // Growing from 16 to 32 words keeps the first 16 words.
  pt.ModifyNP(NPInfo(2, 0, 0));
  EXPECT_EQ(pt.GetNP(), NPInfo(2, 0, 0));
  ASSERT_EQ(pt.Buffer().size(), 32);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(pt.Buffer().data()[i], T(100 + i));
  // (0, 1, 1) is still two primes, so the size stays at 32 words. (0, 0, 0) then releases the
  // storage and leaves a null array.
  pt.ModifyNP(NPInfo(0, 1, 1));
  EXPECT_EQ(pt.Buffer().size(), 32);
  pt.ModifyNP(NPInfo(0, 0, 0));
  EXPECT_EQ(pt.Buffer().size(), 0);
  EXPECT_EQ(pt.Buffer().data(), nullptr);
}

TYPED_TEST(ContainerTest, WindowsStartAtTheirLimb) {
  using T = TypeParam;
  // np (2, 1, 2), N = 16: five limbs, the last two auxiliary.
  NPInfo np(2, 1, 2);
  Plaintext<T> pt(np, 16, kStandard);
  Secret<T> sk(np, 16, kStandard);
  struct Case {
    int first_prime, total;
  } cases[] = {{0, 80}, {1, 64}, {3, 32}, {5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_prime);
    DvView<T> v = pt.View(c.first_prime);
    EXPECT_EQ(v.data(), pt.Buffer().data() + 16 * c.first_prime);
    EXPECT_EQ(v.TotalSize(), c.total);
    EXPECT_EQ(v.AuxSize(), 32);
    // std::as_const makes the call go to the const overload, which returns a read-only view of the
    // same words.
    DvConstView<T> cv = std::as_const(pt).ConstView(c.first_prime);
    EXPECT_EQ(cv.data(), v.data());
    EXPECT_EQ(cv.TotalSize(), c.total);
    EXPECT_EQ(cv.AuxSize(), 32);
    DvView<T> s = sk.View(c.first_prime);
    EXPECT_EQ(s.data(), sk.Buffer().data() + 16 * c.first_prime);
    EXPECT_EQ(s.TotalSize(), c.total);
    EXPECT_EQ(s.AuxSize(), 32);
    EXPECT_EQ(sk.ConstView(c.first_prime).data(), s.data());
  }

  Constant<T> k(np, 16, kStandard);
  // Constant sizes are 2 words per prime: 5 x 2 = 10. So View(1) starts at word 2 with 8 words, 4
  // of them aux, and ConstView(4) spans the last 2 words.
  EXPECT_EQ(k.Buffer().size(), 10);
  EXPECT_EQ(k.Device(), 0);
  DvView<T> kv = k.View(1);
  EXPECT_EQ(kv.data(), k.Buffer().data() + 2);
  EXPECT_EQ(kv.TotalSize(), 8);
  EXPECT_EQ(kv.AuxSize(), 4);
  EXPECT_EQ(std::as_const(k).ConstView(4).TotalSize(), 2);
}

TYPED_TEST(ContainerTest, SecretHoldsAndMovesItsWords) {
  using T = TypeParam;
  Secret<T> sk(NPInfo(1, 1, 0), 8, kStandard);
  EXPECT_EQ(sk.GetNP(), NPInfo(1, 1, 0));
  HostVector<T> words(16);
  std::iota(words.begin(), words.end(), T(7));
  // (1, 1, 0) at N = 8 needs 2 x 8 = 16 words, which matches the 16 host words.
  sk.CopyFromHost(words);
  ASSERT_EQ(sk.Buffer().size(), 16);
  EXPECT_TRUE(std::equal(words.begin(), words.end(), sk.Buffer().data()));

  // Growth past the capacity keeps the leading words; shrinking keeps them too.
  sk.ModifyNP(NPInfo(2, 1, 1));
  ASSERT_EQ(sk.Buffer().size(), 32);
  EXPECT_TRUE(std::equal(words.begin(), words.end(), sk.Buffer().data()));
  sk.ModifyNP(NPInfo(1, 0, 0));
  ASSERT_EQ(sk.Buffer().size(), 8);
  EXPECT_TRUE(std::equal(words.begin(), words.begin() + 8, sk.Buffer().data()));
  sk.SetSecretId(2);

  // The move constructor carries the id and the words.
  Secret<T> moved(std::move(sk));
  EXPECT_EQ(moved.GetSecretId(), 2);
  EXPECT_TRUE(std::equal(words.begin(), words.begin() + 8, moved.Buffer().data()));
  Secret<T> assigned(NPInfo(3, 0, 0), 8, kStandard);
  // Move assignment replaces the target's own counts (3, 0, 0) with the source's (1, 0, 0).
  assigned = std::move(moved);
  EXPECT_EQ(assigned.GetNP(), NPInfo(1, 0, 0));
  EXPECT_EQ(assigned.GetSecretId(), 2);
  EXPECT_TRUE(std::equal(words.begin(), words.begin() + 8, assigned.Buffer().data()));

  sk = Secret<T>(NPInfo(0, 0, 0), 8, kStandard);  // a moved-from secret is reusable
  sk.ModifyNP(NPInfo(1, 0, 0));
  EXPECT_EQ(sk.Buffer().size(), 8);
  sk.ModifyNP(NPInfo(0, 0, 0));
  EXPECT_EQ(sk.Buffer().data(), nullptr);
}

TYPED_TEST(ContainerTest, ConstantScalarsPerPrime) {
  using T = TypeParam;
  Constant<T> k(NPInfo(2, 1, 0), 1 << 12, kStandard);
  // 2 + 1 + 0 = 3 primes x kConstScalarsPerPrime (2) = 6 words. The degree 4096 does not enter the
  // count.
  EXPECT_EQ(k.Buffer().size(), 6);  // two words per prime, independent of N
  HostVector<T> words = {11, 12, 21, 22, 31, 32};
  k.SetScalars(words);
  EXPECT_TRUE(std::equal(words.begin(), words.end(), k.Buffer().data()));
  // (2, 1, 2) is 5 primes, so 10 words, and the six scalars already set stay at the front.
  k.ModifyNP(NPInfo(2, 1, 2));
  EXPECT_EQ(k.Buffer().size(), 10);
  EXPECT_EQ(k.GetNP(), NPInfo(2, 1, 2));
  EXPECT_TRUE(std::equal(words.begin(), words.end(), k.Buffer().data()));
  EXPECT_EQ(kConstScalarsPerPrime, 2);
}

TYPED_TEST(ContainerDeathTest, SingleBufferMessages) {
  using T = TypeParam;
  Plaintext<T> pt(NPInfo(1, 0, 0), 16, kStandard);
  pt.Buffer().resize(15);
  // 15 words is not 1 prime x 16, so GetNP refuses it.
  EXPECT_FAIL(pt.GetNP(), "Plaintext num primes mismatch");

  // The secret's buffer is reachable only read-only; a reshaped ring shows
  // the mismatch as well.
  Secret<T> sk(NPInfo(1, 0, 0), 16, kStandard);
  sk.AdoptRing({kStandard, 32});
  EXPECT_FAIL(sk.GetNP(), "Secret num primes mismatch");

  Constant<T> k(NPInfo(2, 1, 0), 16, kStandard);
  // The const_cast reaches the read-only buffer so it can be shrunk to 5 words, which is not 3
  // primes x 2 words.
  const_cast<DeviceVector<T>&>(k.Buffer()).resize(5);
  EXPECT_FAIL(k.GetNP(), "Constant num primes mismatch");
  Constant<T> fresh(NPInfo(2, 1, 0), 16, kStandard);
  // SetScalars needs exactly 3 primes x 2 = 6 words. 12 is refused as well, so an even count alone
  // is not enough.
  for (size_t n : {size_t{5}, size_t{7}, size_t{0}, size_t{12}}) {
    SCOPED_TRACE(n);
    EXPECT_FAIL(fresh.SetScalars(HostVector<T>(n)),
                "Constant: kConstScalarsPerPrime per prime expected");
  }

  NPInfo negative(1, 0, 0);
  negative.num_aux = -2;
  // The counts are checked before any resize, the same way in all three kinds of container.
  EXPECT_FAIL(pt.ModifyNP(negative), "Negative num_aux given");
  EXPECT_FAIL(sk.ModifyNP(negative), "Negative num_aux given");
  EXPECT_FAIL(k.ModifyNP(negative), "Negative num_aux given");
}

// Word counts are formed in 64 bits: a product past 2^31 - 1 is refused
// instead of wrapping into a small buffer that GetNP would accept.
TYPED_TEST(ContainerDeathTest, OversizedPolynomialsFail) {
  using T = TypeParam;
  const int big_n = 1 << 22;
  // 1024 x 2^22 = 2^32 wraps to 0 in 32 bits; 513 x 2^22 to a negative.
  NPInfo wraps(1000, 24, 0);
  NPInfo past(513, 0, 0);
  EXPECT_FAIL(Plaintext<T>(wraps, big_n, kStandard),
              "Plaintext: 1024 primes x 4194304 words per prime exceed 2147483647 words");
  EXPECT_FAIL(Secret<T>(past, big_n, kStandard),
              "Secret: 513 primes x 4194304 words per prime exceed 2147483647 words");
  // 512 x 2^22 = 2^31, exactly one past INT_MAX, so the limit is strict.
  EXPECT_FAIL(Ciphertext<T>(NPInfo(0, 0, 512), false, big_n, kStandard),
              "Ciphertext: 512 primes x 4194304 words per prime exceed 2147483647 words");
  // Counts whose sum does not fit an int.
  NPInfo huge(INT_MAX, INT_MAX, 0);
  // INT_MAX + INT_MAX is summed in 64 bits as 4294967294 rather than overflowing an int, and the
  // message shows it.
  EXPECT_FAIL(Constant<T>(huge, 16, kStandard),
              "Constant: 4294967294 primes x 2 words per prime exceed 2147483647 words");

  // Zero primes give 0 words at any degree, so this large-degree plaintext is fine until ModifyNP
  // asks for more.
  Plaintext<T> pt(NPInfo(0, 0, 0), big_n, kStandard);
  EXPECT_FAIL(pt.ModifyNP(wraps),
              "Plaintext::ModifyNP: 1024 primes x 4194304 words per prime exceed 2147483647 words");
  Secret<T> sk(NPInfo(0, 0, 0), big_n, kStandard);
  EXPECT_FAIL(sk.ModifyNP(past),
              "Secret::ModifyNP: 513 primes x 4194304 words per prime exceed 2147483647 words");
  Constant<T> k(NPInfo(0, 0, 0), 16, kStandard);
  // 2^30 primes x 2 words = 2^31, one past INT_MAX, which is caught even though each word count
  // per prime is small.
  EXPECT_FAIL(k.ModifyNP(NPInfo(1 << 30, 0, 0)),
              "Constant::ModifyNP: 1073741824 primes x 2 words per prime exceed 2147483647 words");
}

}  // namespace
}  // namespace talvorn
