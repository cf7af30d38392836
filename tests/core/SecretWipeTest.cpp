// A secret's storage is zero when it is given back. This binary replaces the
// array forms of operator new and delete to look at each watched block just
// before it is freed, so it runs apart from the other core tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <numeric>

#include "talvorn/core/Container.h"

namespace {

const void* g_watched = nullptr;
size_t g_watched_bytes = 0;
// -1: the watched block was not freed; 0: freed with some nonzero byte;
// 1: freed all zero.
int g_freed_zero = -1;

void Inspect(void* p) {
  if (p == nullptr || p != g_watched) return;
  const unsigned char* bytes = static_cast<const unsigned char*>(p);
  g_freed_zero = 1;
  for (size_t i = 0; i < g_watched_bytes; ++i) {
    if (bytes[i] != 0) g_freed_zero = 0;
  }
  g_watched = nullptr;
}

template <typename T>
void Watch(const talvorn::DeviceVector<T>& v, int capacity) {
  g_watched = v.data();
  g_watched_bytes = static_cast<size_t>(capacity) * sizeof(T);
  g_freed_zero = -1;
}

}  // namespace

void* operator new[](size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete[](void* p) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  Inspect(p);
  std::free(p);
}

namespace talvorn {
namespace {

template <typename T>
class SecretWipeTest : public ::testing::Test {
 protected:
  // A secret over np (2, 0, 0), N = 8, holding the words 1..16.
  static Secret<T> Filled() {
    Secret<T> sk(NPInfo(2, 0, 0), 8, kStandard);
    HostVector<T> words(16);
    std::iota(words.begin(), words.end(), T(1));
    sk.CopyFromHost(words);
    return sk;
  }
};
using WordTypes = ::testing::Types<uint32_t, uint64_t>;
TYPED_TEST_SUITE(SecretWipeTest, WordTypes);

TYPED_TEST(SecretWipeTest, OracleSeesUnwipedBuffers) {
  // A plaintext is not secret: its words are freed as they are.
  auto* pt = new Plaintext<TypeParam>(NPInfo(1, 0, 0), 8, kStandard);
  std::iota(pt->Buffer().data(), pt->Buffer().data() + 8, TypeParam(1));
  Watch(pt->Buffer(), 8);
  delete pt;
  EXPECT_EQ(g_freed_zero, 0);
}

TYPED_TEST(SecretWipeTest, DestructionWipesTheWholeCapacity) {
  auto* sk = new Secret<TypeParam>(this->Filled());
  sk->ModifyNP(NPInfo(1, 0, 0));  // words 9..16 stay in the capacity
  Watch(sk->Buffer(), 16);
  delete sk;
  EXPECT_EQ(g_freed_zero, 1);
}

TYPED_TEST(SecretWipeTest, MoveAssignmentWipesTheReplacedWords) {
  Secret<TypeParam> sk = this->Filled();
  Watch(sk.Buffer(), 16);
  sk = Secret<TypeParam>(NPInfo(1, 0, 0), 8, kStandard);
  EXPECT_EQ(g_freed_zero, 1);
}

TYPED_TEST(SecretWipeTest, GrowthAndReleaseWipeTheOldStorage) {
  using T = TypeParam;
  Secret<T> sk = this->Filled();
  Watch(sk.Buffer(), 16);
  sk.ModifyNP(NPInfo(2, 1, 1));
  EXPECT_EQ(g_freed_zero, 1);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(sk.Buffer().data()[i], T(i + 1));

  Watch(sk.Buffer(), 32);
  HostVector<T> more(40, T(9));
  sk.CopyFromHost(more);
  EXPECT_EQ(g_freed_zero, 1);
  EXPECT_EQ(sk.Buffer().data()[39], T(9));

  Watch(sk.Buffer(), 40);
  sk.ModifyNP(NPInfo(0, 0, 0));
  EXPECT_EQ(g_freed_zero, 1);
  EXPECT_EQ(sk.Buffer().data(), nullptr);
}

}  // namespace
}  // namespace talvorn
