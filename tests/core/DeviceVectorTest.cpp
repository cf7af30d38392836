#include "talvorn/core/DeviceVector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "talvorn/core/DeviceVectorInternal.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"

namespace talvorn {
namespace {

// A distinct element value for any element type; pointers are never
// dereferenced. Word<T>(0) is the zero element.
template <typename T>
T Word(uint64_t v) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(static_cast<uintptr_t>(v));
  } else {
    return static_cast<T>(v);
  }
}

using BufferElements = ::testing::Types<char, int32_t, int64_t, uint32_t, uint64_t, uint32_t*,
                                        uint64_t*, const uint32_t*, const uint64_t*>;
using ViewElements = ::testing::Types<int32_t, int64_t, uint32_t, uint64_t, uint32_t*, uint64_t*,
                                      const uint32_t*, const uint64_t*>;

// What a buffer must look like: its size, its capacity and, per allocated
// element, the value it must hold (unset where the value is unspecified).
struct Model {
  int size = 0;
  int capacity = 0;
  std::vector<std::optional<uint64_t>> words;

  // Returns whether the array must have been reallocated.
  bool Resize(int n) {
    if (n == 0) {
      *this = Model{};
      return false;
    }
    const bool grow = n > capacity;
    if (grow) {
      words.resize(static_cast<size_t>(n));
      for (int i = size; i < n; ++i) words[static_cast<size_t>(i)].reset();
      capacity = n;
    }
    size = n;
    return grow;
  }
};

template <typename T>
void ExpectMatches(const DeviceVector<T>& v, const Model& m) {
  ASSERT_EQ(v.size(), m.size);
  ASSERT_EQ(v.capacity(), m.capacity);
  ASSERT_EQ(v.data() == nullptr, m.capacity == 0);
  // Words past the size but within the capacity are still allocated and,
  // where the model knows them, must have kept their values.
  for (int i = 0; i < m.capacity; ++i) {
    if (m.words[static_cast<size_t>(i)]) {
      ASSERT_EQ(v.data()[i], Word<T>(*m.words[static_cast<size_t>(i)])) << "element " << i;
    }
  }
}

template <typename T>
class DeviceVectorTest : public ::testing::Test {};
TYPED_TEST_SUITE(DeviceVectorTest, BufferElements);

// Random resizes, zero extensions, writes and moves against the model:
// reallocation only past the capacity and to exactly the new size, shrinking
// keeps the words, resize(0) releases, only ZeroExtend zero-fills.
TYPED_TEST(DeviceVectorTest, FollowsTheGrowthModel) {
  using T = TypeParam;
  std::mt19937_64 rng(11);
  DeviceVector<T> v(0, nullptr);
  Model m;
  uint64_t next = 1;
  for (int step = 0; step < 3000; ++step) {
    const T* before = v.data();
    switch (rng() % 6) {
      case 0:
      case 1: {  // resize: shrink, regrow within capacity or past it
        const int n = (rng() % 10 == 0) ? 0 : static_cast<int>(rng() % 48);
        const bool grows = m.Resize(n);
        v.resize(n);
        if (n > 0) {
          EXPECT_EQ(v.data() != before, grows) << "resize(" << n << ")";
        }
        break;
      }
      case 2: {  // zero extension
        const int k = static_cast<int>(rng() % 12);
        const int old = m.size;
        bool grows = false;
        if (k > 0) {
          grows = m.Resize(old + k);
          for (int i = old; i < old + k; ++i) m.words[static_cast<size_t>(i)] = 0;
        }
        v.ZeroExtend(k);
        EXPECT_EQ(v.data() != before, grows) << "ZeroExtend(" << k << ")";
        break;
      }
      case 3:
      case 4: {  // writes within the size
        for (int i = 0; i < m.size; ++i) {
          if (rng() % 2 == 0) continue;
          v.data()[i] = Word<T>(next);
          m.words[static_cast<size_t>(i)] = next++;
        }
        break;
      }
      case 5: {  // a move out and back keeps everything
        DeviceVector<T> moved(std::move(v));
        EXPECT_EQ(v.size(), 0);
        EXPECT_EQ(v.capacity(), 0);
        EXPECT_EQ(v.data(), nullptr);
        EXPECT_EQ(moved.data(), before);
        v = std::move(moved);
        EXPECT_EQ(moved.data(), nullptr);
        EXPECT_EQ(v.data(), before);
        break;
      }
    }
    ExpectMatches(v, m);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TYPED_TEST(DeviceVectorTest, DocumentedSequence) {
  using T = TypeParam;
  DeviceVector<T> v(8, nullptr);
  EXPECT_EQ(v.capacity(), 8);
  for (int i = 0; i < 8; ++i) v.data()[i] = Word<T>(100 + i);
  const T* array = v.data();

  v.resize(3);
  v.resize(8);  // the same eight words, same array
  EXPECT_EQ(v.data(), array);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(v.data()[i], Word<T>(100 + i));

  v.resize(0);
  EXPECT_EQ(v.data(), nullptr);
  EXPECT_EQ(v.capacity(), 0);
  v.resize(5);
  EXPECT_EQ(v.capacity(), 5);
  EXPECT_NE(v.data(), nullptr);

  // ZeroExtend within the capacity: no reallocation, old words kept.
  DeviceVector<T> w(10, nullptr);
  for (int i = 0; i < 10; ++i) w.data()[i] = Word<T>(7 + i);
  w.resize(6);
  array = w.data();
  w.ZeroExtend(0);
  EXPECT_EQ(w.size(), 6);
  EXPECT_EQ(w.data(), array);
  w.ZeroExtend(4);
  EXPECT_EQ(w.size(), 10);
  EXPECT_EQ(w.capacity(), 10);
  EXPECT_EQ(w.data(), array);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(w.data()[i], Word<T>(7 + i));
  for (int i = 6; i < 10; ++i) EXPECT_EQ(w.data()[i], Word<T>(0));
  // Past the capacity: exact growth, old words copied, new ones zero.
  w.ZeroExtend(3);
  EXPECT_EQ(w.capacity(), 13);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(w.data()[i], Word<T>(7 + i));
  for (int i = 6; i < 13; ++i) EXPECT_EQ(w.data()[i], Word<T>(0));
}

TYPED_TEST(DeviceVectorTest, ConstructionMovesAndHandles) {
  using T = TypeParam;
  DeviceVector<T> empty;
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(empty.capacity(), 0);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.stream(), 2u);
  EXPECT_EQ(empty.Device(), 0);

  DeviceVector<T> a(4, nullptr);
  a.data()[3] = Word<T>(9);
  DeviceVector<T> b(2, nullptr);
  const T* array = a.data();
  b = std::move(a);  // b's own array is released (ASan would see a leak)
  EXPECT_EQ(b.data(), array);
  EXPECT_EQ(b.size(), 4);
  EXPECT_EQ(b.stream(), 2u);
  EXPECT_EQ(a.size(), 0);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.stream(), 2u);

  DeviceVector<T>& alias = b;
  b = std::move(alias);  // self-assignment does nothing
  EXPECT_EQ(b.data(), array);
  EXPECT_EQ(b.data()[3], Word<T>(9));

  a.resize(3);  // a moved-from buffer is usable again
  EXPECT_EQ(a.capacity(), 3);
  EXPECT_NE(a.data(), nullptr);
}

template <typename T>
class DvViewTest : public ::testing::Test {};
TYPED_TEST_SUITE(DvViewTest, ViewElements);

TYPED_TEST(DvViewTest, WindowsIntoTheBuffer) {
  using T = TypeParam;
  DeviceVector<T> v(12, nullptr);
  for (int i = 0; i < 12; ++i) v.data()[i] = Word<T>(i + 1);

  struct Case {
    int aux, offset, total, q;
  } cases[] = {{0, 0, 12, 12}, {4, 0, 12, 8}, {4, 4, 8, 4}, {2, 10, 2, 0}, {0, 12, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "aux " << c.aux << " offset " << c.offset);
    DvView<T> view = v.View(c.aux, c.offset);
    EXPECT_EQ(view.data(), v.data() + c.offset);
    EXPECT_EQ(view.TotalSize(), c.total);
    EXPECT_EQ(view.AuxSize(), c.aux);
    EXPECT_EQ(view.QSize(), c.q);
    const DeviceVector<T>& cv = v;
    DvConstView<T> cview = cv.ConstView(c.aux, c.offset);
    EXPECT_EQ(cview.data(), view.data());
    EXPECT_EQ(cview.TotalSize(), c.total);
    EXPECT_EQ(cview.AuxSize(), c.aux);
    EXPECT_EQ(cview.QSize(), c.q);
    DvConstView<T> converted = view;
    EXPECT_EQ(converted.data(), view.data());
    EXPECT_EQ(converted.TotalSize(), c.total);
    EXPECT_EQ(converted.AuxSize(), c.aux);
  }

  DvView<T> tail = v.View(1, 9);
  tail.data()[0] = Word<T>(77);  // writes land in the buffer
  EXPECT_EQ(v.data()[9], Word<T>(77));
  const DvView<T>& ctail = tail;
  EXPECT_EQ(ctail.data()[0], Word<T>(77));

  DeviceVector<T> empty;
  EXPECT_EQ(empty.View(0, 0).data(), nullptr);
  EXPECT_EQ(empty.ConstView(0, 0).TotalSize(), 0);
}

template <typename T>
class DeviceVectorCopyTest : public ::testing::Test {};
TYPED_TEST_SUITE(DeviceVectorCopyTest, ViewElements);

TYPED_TEST(DeviceVectorCopyTest, HostToDeviceFollowsTheResizeRules) {
  using T = TypeParam;
  HostVector<T> host;
  for (int i = 0; i < 5; ++i) host.push_back(Word<T>(50 + i));

  // Within the capacity: no reallocation, storage past the count untouched.
  DeviceVector<T> big(9, nullptr);
  for (int i = 0; i < 9; ++i) big.data()[i] = Word<T>(i);
  const T* array = big.data();
  CopyHostToDevice(big, host);
  EXPECT_EQ(big.size(), 5);
  EXPECT_EQ(big.data(), array);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(big.data()[i], Word<T>(50 + i));
  for (int i = 5; i < 9; ++i) EXPECT_EQ(big.data()[i], Word<T>(i));

  // Past the capacity: exact growth.
  DeviceVector<T> small(2, nullptr);
  CopyHostToDevice(small, host);
  EXPECT_EQ(small.capacity(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(small.data()[i], Word<T>(50 + i));

  // An empty host vector releases the destination.
  CopyHostToDevice(big, HostVector<T>{});
  EXPECT_EQ(big.size(), 0);
  EXPECT_EQ(big.data(), nullptr);
}

TYPED_TEST(DeviceVectorCopyTest, DeviceToHostAndDeviceToDevice) {
  using T = TypeParam;
  DeviceVector<T> src(6, nullptr);
  for (int i = 0; i < 6; ++i) src.data()[i] = Word<T>(30 + i);

  HostVector<T> host(10, Word<T>(1));
  CopyDeviceToHost(host, src);
  EXPECT_EQ(host, (HostVector<T>{Word<T>(30), Word<T>(31), Word<T>(32), Word<T>(33), Word<T>(34),
                                 Word<T>(35)}));
  CopyDeviceToHost(host, DeviceVector<T>{});
  EXPECT_TRUE(host.empty());

  DeviceVector<T> dst(8, nullptr);
  for (int i = 0; i < 8; ++i) dst.data()[i] = Word<T>(i);
  const T* array = dst.data();
  CopyDeviceToDevice(dst, src);
  EXPECT_EQ(dst.size(), 6);
  EXPECT_EQ(dst.data(), array);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(dst.data()[i], Word<T>(30 + i));
  EXPECT_EQ(dst.data()[6], Word<T>(6));
  EXPECT_EQ(dst.data()[7], Word<T>(7));
  EXPECT_EQ(src.size(), 6);

  CopyDeviceToDevice(src, src);  // the same buffer: unchanged
  EXPECT_EQ(src.size(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(src.data()[i], Word<T>(30 + i));

  DeviceVector<T> none;
  CopyDeviceToDevice(dst, none);  // an empty source releases the destination
  EXPECT_EQ(dst.size(), 0);
  EXPECT_EQ(dst.data(), nullptr);
}

TEST(DeviceVectorTest, BufferSizeConversion) {
  EXPECT_EQ(detail::ToBufferSize(0), 0);
  EXPECT_EQ(detail::ToBufferSize(12345), 12345);
  EXPECT_EQ(detail::ToBufferSize(0x7fffffff), std::numeric_limits<int>::max());
}

TEST(DeviceVectorDeathTest, Messages) {
  constexpr const char* kResize = "DeviceVector::resize: size must be non-negative";
  constexpr const char* kExtend = "DeviceVector::ZeroExtend: size must be non-negative";
  constexpr int kMin = std::numeric_limits<int>::min();
  constexpr int kMax = std::numeric_limits<int>::max();
  DeviceVector<uint32_t> v(3, nullptr);
  EXPECT_FAIL(DeviceVector<uint64_t> bad(-1, nullptr), kResize);
  EXPECT_FAIL(v.resize(-1), kResize);
  EXPECT_FAIL(v.resize(kMin), kResize);
  EXPECT_FAIL(v.ZeroExtend(-1), kExtend);
  EXPECT_FAIL(v.ZeroExtend(kMin), kExtend);
  // The new size would pass 2^31 - 1: refused instead of wrapping.
  EXPECT_FAIL(v.ZeroExtend(kMax), kResize);
  EXPECT_FAIL(v.ZeroExtend(kMax - 2), kResize);
  // Host counts that do not fit a signed 32-bit size, including ones whose
  // low 32 bits look small.
  EXPECT_FAIL(detail::ToBufferSize(uint64_t{1} << 31), kResize);
  EXPECT_FAIL(detail::ToBufferSize((uint64_t{1} << 32) + 5), kResize);
  EXPECT_FAIL(detail::ToBufferSize(std::numeric_limits<uint64_t>::max()), kResize);
}

}  // namespace
}  // namespace talvorn
