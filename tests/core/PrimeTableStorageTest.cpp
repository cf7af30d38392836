// Table storage and the parameter set's prime tables.
#include "talvorn/core/PrimeTableStorage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "talvorn/core/Parameter.h"
#include "talvorn/core/PrimeTableStorageInternal.h"
#include "tests/support/DeathTest.h"
#include "tests/support/ParameterFixtures.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

// PrimeTableAlloc in space 0 must return a fresh block, not the caller's array, whose bytes equal
// the three words. PrimeTableFree then takes that block, and it also takes a null pointer without
// failing.
TEST(PrimeTableStorageTest, OneHostSpaceThatCopies) {
  EXPECT_EQ(PrimeTableSpaceCount(), 1);
  EXPECT_EQ(PrimeTableSpace(), 0);
  const uint64_t words[3] = {7, 11, 13};
  void* block = PrimeTableAlloc(0, words, sizeof(words));
  ASSERT_NE(block, nullptr);
  EXPECT_NE(block, static_cast<const void*>(words));
  EXPECT_EQ(std::memcmp(block, words, sizeof(words)), 0);
  PrimeTableFree(0, block);
  PrimeTableFree(0, nullptr);
}

// Terminal {t0, t1} = {577, 641}, main {m0, m1, m2} = {97, 193, 257}, aux
// {a0, a1} = {353, 449}, N = 8; every NPInfo up to the pool sizes is valid.
template <typename T>
Parameter<T> SmallParameter(std::vector<T> aux = {353, 449}) {
  // Five Q primes in all (three main, two terminal) and, by default, two aux primes. NamedWindows
  // passes a single aux prime to shorten its expected windows.
  return Parameter<T>(3, 1.0, 0, {{0, 1}, {0, 2}, {1, 2}, {2, 2}, {3, 2}}, {97, 193, 257}, aux,
                      {577, 641}, {0, 0}, 1, kStandard);
}

// Empty fixtures: TYPED_TEST_SUITE runs each test below once per word type in WordTypes.
template <typename T>
class PrimeTablesTest : public ::testing::Test {};
TYPED_TEST_SUITE(PrimeTablesTest, talvorn::testing::WordTypes);
template <typename T>
class PrimeTablesDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(PrimeTablesDeathTest, talvorn::testing::WordTypes);

// For every main, terminal and aux count, the primes pointer must read the Q primes of (m, t)
// followed by all aux primes, whatever a is. The inverse pointer must hold, at the same indices,
// each prime's inverse modulo 2^w as the signed word S.
TYPED_TEST(PrimeTablesTest, PointersReadTheLimbOrderThenEveryAuxPrime) {
  using T = TypeParam;
  using S = std::make_signed_t<T>;
  const Parameter<T> p = SmallParameter<T>();
  int checked = 0;
  for (int m = 0; m <= 3; ++m) {
    for (int t = 0; t <= 2; ++t) {
      if (2 + m == 0) continue;
      for (int a = 0; a <= 2; ++a) {
        SCOPED_TRACE(::testing::Message() << m << " " << t << " " << a);
        const NPInfo np(m, t, a);
        // The window depends only on the Q counts, so the expected list is built with aux count 0
        // and then extended by the whole aux pool.
        std::vector<T> expected = p.GetPrimeVector(NPInfo(m, t, 0));
        expected.insert(expected.end(), p.aux_primes_.begin(), p.aux_primes_.end());
        const T* primes = p.GetPrimesPtr(np);
        const S* inverses = p.GetInvPrimesPtr(np);
        ASSERT_EQ(std::vector<T>(primes, primes + expected.size()), expected);
        for (size_t i = 0; i < expected.size(); ++i) {
          // p * p^-1 = 1 modulo 2^w.
          EXPECT_EQ(static_cast<T>(expected[i] * static_cast<T>(inverses[i])), T{1});
        }
        ++checked;
      }
    }
  }
  // 4 main counts times 3 terminal counts times 3 aux counts, so every combination reached the
  // checks.
  EXPECT_EQ(checked, 4 * 3 * 3);
}

TYPED_TEST(PrimeTablesTest, NamedWindows) {
  using T = TypeParam;
  using V = std::vector<T>;
  // Terminal {t0, t1}, main {m0, m1, m2}, aux {a0}.
  const Parameter<T> p = SmallParameter<T>({353});
  auto read = [](const T* ptr, size_t n) { return V(ptr, ptr + n); };
  // One terminal and two main primes: t0 = 577, then m0 = 97 and m1 = 193, then the aux prime.
  EXPECT_EQ(read(p.GetPrimesPtr(NPInfo(2, 1, 1)), 4), (V{577, 97, 193, 353}));
  // Terminal primes run from the highest used index down, so t1 = 641 comes before t0 = 577.
  EXPECT_EQ(read(p.GetPrimesPtr(NPInfo(0, 2, 0)), 3), (V{641, 577, 353}));
  // With no terminal prime, the main prime is followed directly by the aux prime.
  EXPECT_EQ(read(p.GetPrimesPtr(NPInfo(1, 0, 0)), 2), (V{97, 353}));
  // Mod-down: the terminal primes that `from` has and `to` lacks, then aux.
  EXPECT_EQ(read(p.__GetPrimesPtrModDownWithTerPrimes(NPInfo(2, 2, 0), NPInfo(2, 1, 0)), 2),
            (V{641, 353}));
  // Going from t = 2 to t = 0 drops both terminal primes, listed highest index first; the main
  // counts play no part.
  EXPECT_EQ(read(p.__GetPrimesPtrModDownWithTerPrimes(NPInfo(0, 2, 0), NPInfo(3, 0, 0)), 3),
            (V{641, 577, 353}));
  EXPECT_EQ(read(p.__GetPrimesPtrModDownWithTerPrimes(NPInfo(0, 1, 0), NPInfo(0, 1, 0)), 1),
            (V{353}));
}

// For each accepted pair of terminal counts, the window lists terminal primes from index from - 1
// down to index to, then all aux primes, with matching inverses modulo 2^w.
TYPED_TEST(PrimeTablesTest, ModDownWindowsForEveryPair) {
  using T = TypeParam;
  using S = std::make_signed_t<T>;
  const Parameter<T> p = SmallParameter<T>();
  for (int from = 0; from <= 2; ++from) {
    // to never exceeds from, and to = 2 is left out because a pair whose counts are both 2 is
    // refused in the death test below.
    for (int to = 0; to <= from && to < 2; ++to) {
      SCOPED_TRACE(::testing::Message() << from << " -> " << to);
      std::vector<T> expected;
      for (int i = from - 1; i >= to; --i) expected.push_back(p.terminal_primes_[i]);
      expected.insert(expected.end(), p.aux_primes_.begin(), p.aux_primes_.end());
      const T* primes = p.__GetPrimesPtrModDownWithTerPrimes(NPInfo(1, from, 0), NPInfo(1, to, 0));
      const S* inverses =
          p.__GetInvPrimesPtrModDownWithTerPrimes(NPInfo(1, from, 0), NPInfo(1, to, 0));
      EXPECT_EQ(std::vector<T>(primes, primes + expected.size()), expected);
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(static_cast<T>(expected[i] * static_cast<T>(inverses[i])), T{1});
      }
    }
  }
}

// Each table space is built once and handed out by reference, so repeated warming and lookups must
// return the same object.
TYPED_TEST(PrimeTablesTest, OneBuildPerSpaceSharedByEveryCaller) {
  const Parameter<TypeParam> p = SmallParameter<TypeParam>();
  // WarmTables accepts -1, which TablesFor refuses in the death test. Afterwards, CurrentTables
  // and TablesFor(0) name one object.
  p.WarmTables(-1);
  const PrimeTables& tables = p.TablesFor(0);
  EXPECT_EQ(&p.CurrentTables(), &tables);
  p.WarmTables(0);
  EXPECT_EQ(&p.TablesFor(0), &tables);
  // Tables are indexed by the count of Q primes, here 0 through 5. No window has zero Q primes, so
  // entry 0 holds no block.
  ASSERT_EQ(tables.primes.size(), 6u);  // max_num_q_ + 1
  ASSERT_EQ(tables.inv_primes.size(), 6u);
  EXPECT_EQ(tables.primes[0], nullptr);
  EXPECT_EQ(tables.inv_primes[0], nullptr);
  // NPInfo(3, 2, 0) has 3 + 2 = 5 Q primes, so its pointer is entry 5.
  EXPECT_EQ(p.GetPrimesPtr(NPInfo(3, 2, 0)), tables.primes[5]);
}

// Shared by CountingProbe and ProbeScope; they are atomic because
// ConcurrentFirstCallsShareOneBuild counts from eight threads.
std::atomic<int> g_allocations{0};
std::atomic<int> g_fail_at{-1};

// Counts allocations and throws at allocation number g_fail_at (from 0).
void CountingProbe(size_t) {
  // fetch_add returns the value before the increment, so the first allocation is number 0, and a
  // g_fail_at of -1 never matches.
  const int n = g_allocations.fetch_add(1);
  if (n == g_fail_at.load()) throw std::bad_alloc();
}

// Resets both counters and installs CountingProbe for the scope's lifetime; the destructor removes
// it so later code allocates without counting.
class ProbeScope {
 public:
  explicit ProbeScope(int fail_at) {
    g_allocations = 0;
    g_fail_at = fail_at;
    internal::SetPrimeTableAllocProbe(CountingProbe);
  }
  ~ProbeScope() { internal::SetPrimeTableAllocProbe(nullptr); }
};

TYPED_TEST(PrimeTablesTest, ConcurrentFirstCallsShareOneBuild) {
  const Parameter<TypeParam> p = talvorn::testing::MakeMidParameter<TypeParam>();
  ProbeScope probe(-1);
  constexpr int kThreads = 8;
  std::vector<const TypeParam*> seen(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      // Spin until every thread has started, so that the first calls overlap.
      while (ready.load() < kThreads) {
      }
      seen[i] = p.GetPrimesPtr(p.LevelToNP(p.max_level_, 0));
    });
  }
  for (std::thread& t : threads) t.join();
  for (const TypeParam* ptr : seen) EXPECT_EQ(ptr, seen[0]);
  // One block per list and Q-prime count, made once.
  EXPECT_EQ(g_allocations.load(), 2 * p.max_num_q_);
}

// A build that fails part way must throw to the caller and leave nothing cached, so a later call
// starts over.
TYPED_TEST(PrimeTablesTest, ABuildThatThrowsIsRetriedByTheNextCall) {
  const Parameter<TypeParam> p = SmallParameter<TypeParam>();
  // A full build makes 10 blocks, as counted below, so these values hit its first, fourth and
  // eighth allocation.
  for (int fail_at : {0, 3, 7}) {  // first block, inside primes, inside inverses
    SCOPED_TRACE(fail_at);
    // A new scope per value restarts the count, so fail_at counts from this call's first
    // allocation.
    ProbeScope probe(fail_at);
    EXPECT_THROW(p.GetPrimesPtr(NPInfo(1, 1, 0)), std::bad_alloc);
  }
  // Blocks made before the throw were released (the sanitized build checks
  // for leaks); the next call builds the whole table.
  ProbeScope probe(-1);
  const TypeParam* primes = p.GetPrimesPtr(NPInfo(1, 1, 0));
  // One full build: 2 lists times 5 Q-prime counts.
  EXPECT_EQ(g_allocations.load(), 10);
  EXPECT_EQ(primes[0], 577u);
  EXPECT_EQ(primes[1], 97u);
  EXPECT_EQ(p.GetPrimesPtr(NPInfo(1, 1, 0)), primes);
  // The second lookup reuses the table and allocates nothing.
  EXPECT_EQ(g_allocations.load(), 10);
}

// Four main primes exceed the pool of three and throw std::out_of_range, whereas a terminal count
// of 3 ends the process in the death test below.
TYPED_TEST(PrimeTablesTest, MainCountBeyondThePoolThrows) {
  const Parameter<TypeParam> p = SmallParameter<TypeParam>();
  EXPECT_THROW(p.GetPrimesPtr(NPInfo(4, 0, 0)), std::out_of_range);
  EXPECT_THROW(p.GetInvPrimesPtr(NPInfo(4, 2, 0)), std::out_of_range);
}

TYPED_TEST(PrimeTablesDeathTest, RefusesSpacesAndUnreachableWindows) {
  using T = TypeParam;
  const Parameter<T> p = SmallParameter<T>();
  // Without terminal primes, NPInfo(0, 0, x) reaches no Q prime.
  const Parameter<T> no_terminal(3, 1.0, 0, {{1, 0}}, {97}, {353}, {}, {1, 0}, -1, kStandard);
  // The mod-down refusals cover to above from, from above the pool of two, both counts at 2, and
  // no_terminal even at (0, 0).
  const std::string mod_down = "Invalid np for __GetPrimesPtrModDownWithTerPrimes";
  const std::string inv_mod_down = "Invalid np for __GetInvPrimesPtrModDownWithTerPrimes";
  NPInfo negative_main(1, 1, 0);
  // Set after construction so that the negative count reaches GetInvPrimesPtr.
  negative_main.num_main = -1;
  struct Case {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { p.TablesFor(1); }, "Invalid prime table space 1, expected 0-1"},
      {[&] { p.TablesFor(-1); }, "Invalid prime table space -1, expected 0-1"},
      {[&] { p.WarmTables(3); }, "Invalid prime table space 3, expected 0-1"},
      {[&] { no_terminal.GetPrimesPtr(NPInfo(0, 0, 1)); }, "Invalid np for GetPrimesPtr"},
      {[&] { no_terminal.GetInvPrimesPtr(NPInfo(0, 0, 0)); }, "Invalid np for GetInvPrimesPtr"},
      // Counts that would point outside the table.
      {[&] { p.GetPrimesPtr(NPInfo(1, 3, 0)); }, "Invalid np for GetPrimesPtr"},
      {[&] { p.GetInvPrimesPtr(negative_main); }, "Invalid np for GetInvPrimesPtr"},
      {[&] { p.__GetPrimesPtrModDownWithTerPrimes(NPInfo(0, 2, 0), NPInfo(0, 2, 0)); }, mod_down},
      {[&] { p.__GetPrimesPtrModDownWithTerPrimes(NPInfo(0, 1, 0), NPInfo(0, 2, 0)); }, mod_down},
      {[&] { p.__GetPrimesPtrModDownWithTerPrimes(NPInfo(0, 3, 0), NPInfo(0, 1, 0)); }, mod_down},
      {[&] { no_terminal.__GetInvPrimesPtrModDownWithTerPrimes(NPInfo(1, 0, 0), NPInfo(1, 0, 0)); },
       inv_mod_down},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FAIL(c.call(), c.message);
  }
}

}  // namespace
}  // namespace talvorn
