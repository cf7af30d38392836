// Word buffers: the owning DeviceVector, the non-owning windows DvView and
// DvConstView through which kernels read and write, the host-side
// HostVector, and the copies between them. Every buffer is ordinary host
// memory; the device index, stream handle and memory pool are carried for
// the evaluator's vocabulary and never used.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

namespace talvorn {

// Opaque allocator handle: stored by a buffer, never dereferenced. Every
// caller in the library passes null.
class MemoryPool;

namespace detail {

template <typename T>
inline constexpr bool kIsBufferElement =
    std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint32_t> ||
    std::is_same_v<T, uint64_t> || std::is_same_v<T, uint32_t*> || std::is_same_v<T, uint64_t*> ||
    std::is_same_v<T, const uint32_t*> || std::is_same_v<T, const uint64_t*>;

}  // namespace detail

// The plain host array at the encoding and serialisation boundaries: the
// standard vector itself, so growth by resize zero-fills.
template <typename T>
using HostVector = std::vector<T>;

// A window {data, total size, aux size} into a buffer: the last aux_size of
// the total_size elements belong to auxiliary primes. It carries no prime
// counts; kernels take the NPInfo beside it. Invalidated by any resize,
// ZeroExtend, move or destruction of the buffer it points into.
template <typename T>
class DvView {
  static_assert(detail::kIsBufferElement<T>);

 public:
  DvView(T* data, int total_size, int aux_size)
      : data_(data), total_size_(total_size), aux_size_(aux_size) {}

  T* data() { return data_; }
  const T* data() const { return data_; }
  int TotalSize() const { return total_size_; }
  int AuxSize() const { return aux_size_; }
  // Elements over the Q primes (terminal and main).
  int QSize() const { return total_size_ - aux_size_; }

 private:
  T* data_;
  int total_size_;
  int aux_size_;
};

// The read-only twin of DvView; converts implicitly from it.
template <typename T>
class DvConstView {
  static_assert(detail::kIsBufferElement<T>);

 public:
  DvConstView(const T* data, int total_size, int aux_size)
      : data_(data), total_size_(total_size), aux_size_(aux_size) {}
  // Implicit: a writable window is usable wherever a read-only one is.
  DvConstView(const DvView<T>& view)
      : data_(view.data()), total_size_(view.TotalSize()), aux_size_(view.AuxSize()) {}

  const T* data() const { return data_; }
  int TotalSize() const { return total_size_; }
  int AuxSize() const { return aux_size_; }
  int QSize() const { return total_size_ - aux_size_; }

 private:
  const T* data_;
  int total_size_;
  int aux_size_;
};

// Owning, move-only buffer of elements with exact growth rules that the
// containers rely on:
//  - nothing is cleared on construction or growth; only ZeroExtend writes
//    zeros;
//  - growth past the capacity allocates exactly the new size and keeps the
//    first old-size elements; within the capacity nothing moves;
//  - shrinking keeps the array and the words past the new size;
//  - resize(0) releases the storage.
// Invariants: 0 <= size <= capacity; data is null exactly when capacity is 0.
// Used by one thread at a time. Allocation failure throws std::bad_alloc and
// leaves the buffer unchanged.
template <typename T>
class DeviceVector {
  static_assert(std::is_same_v<T, char> || detail::kIsBufferElement<T>);

 public:
  DeviceVector() : DeviceVector(0, nullptr) {}
  // n uninitialised elements (capacity exactly n); n < 0 fails with
  // "DeviceVector::resize: size must be non-negative".
  explicit DeviceVector(int n, MemoryPool* pool = nullptr);
  ~DeviceVector();

  DeviceVector(const DeviceVector&) = delete;
  DeviceVector& operator=(const DeviceVector&) = delete;
  // The moved-from buffer is empty with a null pool; its stream handle stays.
  DeviceVector(DeviceVector&& other) noexcept;
  DeviceVector& operator=(DeviceVector&& other) noexcept;

  // See the class comment. n < 0 fails with
  // "DeviceVector::resize: size must be non-negative".
  void resize(int n);
  // Appends k zero elements. k < 0 fails with
  // "DeviceVector::ZeroExtend: size must be non-negative"; a new size above
  // 2^31 - 1 fails with the resize message.
  void ZeroExtend(int k);

  // {data + offset, size - offset, aux}: the aux size comes first. Nothing
  // is checked: 0 <= offset <= size and 0 <= aux <= size - offset. Byte
  // buffers have no views.
  DvView<T> View(int aux, int offset) requires(!std::is_same_v<T, char>) {
    return DvView<T>(At(offset), size_ - offset, aux);
  }
  DvConstView<T> ConstView(int aux, int offset) const requires(!std::is_same_v<T, char>) {
    return DvConstView<T>(At(offset), size_ - offset, aux);
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  int size() const { return size_; }
  // Elements allocated; only grows, except that resize(0) drops it to 0.
  int capacity() const { return capacity_; }
  uint64_t stream() const { return stream_; }
  int Device() const { return 0; }

 private:
  T* At(int offset) const { return offset == 0 ? data_ : data_ + offset; }
  void Release();

  int capacity_ = 0;
  int size_ = 0;
  uint64_t stream_ = 2;
  MemoryPool* pool_ = nullptr;
  T* data_ = nullptr;
};

// Each copy leaves the destination with the source's element count and
// elements; a destination buffer's storage past that count is not touched.
// dst and src may be the same object.

// dst.resize(src.size()), then the elements.
template <typename T>
void CopyDeviceToHost(HostVector<T>& dst, const DeviceVector<T>& src);
// dst.resize(count of src) by the buffer's rules; a count above 2^31 - 1
// fails with the resize message.
template <typename T>
void CopyHostToDevice(DeviceVector<T>& dst, const HostVector<T>& src);
// dst.resize(src.size()); copies unless both share one array.
template <typename T>
void CopyDeviceToDevice(DeviceVector<T>& dst, const DeviceVector<T>& src);

#define TALVORN_DEVICE_VECTOR_EXTERN(T)                                             \
  extern template class DvView<T>;                                                  \
  extern template class DvConstView<T>;                                             \
  extern template class DeviceVector<T>;                                            \
  extern template void CopyDeviceToHost<T>(HostVector<T>&, const DeviceVector<T>&); \
  extern template void CopyHostToDevice<T>(DeviceVector<T>&, const HostVector<T>&); \
  extern template void CopyDeviceToDevice<T>(DeviceVector<T>&, const DeviceVector<T>&);

extern template class DeviceVector<char>;
TALVORN_DEVICE_VECTOR_EXTERN(int32_t)
TALVORN_DEVICE_VECTOR_EXTERN(int64_t)
TALVORN_DEVICE_VECTOR_EXTERN(uint32_t)
TALVORN_DEVICE_VECTOR_EXTERN(uint64_t)
TALVORN_DEVICE_VECTOR_EXTERN(uint32_t*)
TALVORN_DEVICE_VECTOR_EXTERN(uint64_t*)
TALVORN_DEVICE_VECTOR_EXTERN(const uint32_t*)
TALVORN_DEVICE_VECTOR_EXTERN(const uint64_t*)

#undef TALVORN_DEVICE_VECTOR_EXTERN

}  // namespace talvorn
