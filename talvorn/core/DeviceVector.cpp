/*
 * Implements DeviceVector as a host-memory buffer that tracks a size and a capacity, together with
 * copies to and from HostVector and explicit instantiations for the element types the library
 * uses. Only growth past capacity reallocates, carrying over the live elements. A shrink keeps the
 * storage, and only a size of zero frees it. Moves hand the pointer, pool and stream to the target
 * and leave the source empty.
 */
#include "talvorn/core/DeviceVector.h"

#include <algorithm>
#include <limits>

#include "talvorn/core/DeviceVectorInternal.h"
#include "talvorn/core/Fail.h"

namespace talvorn {

namespace detail {

// Narrows a 64-bit count to int. For example, 2147483647 passes and 2147483648 fails.
int ToBufferSize(uint64_t count) {
  if (count > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    Fail("DeviceVector::resize: size must be non-negative");
  }
  return static_cast<int>(count);
}

}  // namespace detail

template <typename T>
DeviceVector<T>::DeviceVector(int n, MemoryPool* pool) : pool_(pool) {
  if (n < 0) Fail("DeviceVector::resize: size must be non-negative");
  size_ = n;
  if (n > 0) {
    data_ = new T[n];  // default-initialised: not cleared
    capacity_ = n;
  }
}

template <typename T>
DeviceVector<T>::~DeviceVector() {
  delete[] data_;
}

template <typename T>
DeviceVector<T>::DeviceVector(DeviceVector&& other) noexcept
    : capacity_(other.capacity_),
      size_(other.size_),
      stream_(other.stream_),
      pool_(other.pool_),
      data_(other.data_) {
  // Empties the source so its destructor frees nothing. stream_ is copied but not cleared.
  other.capacity_ = 0;
  other.size_ = 0;
  other.pool_ = nullptr;
  other.data_ = nullptr;
}

template <typename T>
DeviceVector<T>& DeviceVector<T>::operator=(DeviceVector&& other) noexcept {
  // Without this check, a self-move would delete the buffer and then adopt the freed pointer.
  if (this == &other) return *this;
  delete[] data_;
  capacity_ = other.capacity_;
  size_ = other.size_;
  stream_ = other.stream_;
  pool_ = other.pool_;
  data_ = other.data_;
  other.capacity_ = 0;
  other.size_ = 0;
  other.pool_ = nullptr;
  other.data_ = nullptr;
  return *this;
}

template <typename T>
void DeviceVector<T>::Release() {
  delete[] data_;
  data_ = nullptr;
  capacity_ = 0;
  size_ = 0;
}

template <typename T>
void DeviceVector<T>::resize(int n) {
  if (n < 0) Fail("DeviceVector::resize: size must be non-negative");
  if (n == 0) {
    Release();
    return;
  }
  // A shrink keeps its capacity. With size 8, resize(4) then resize(6) reuses the same storage, so
  // words 4 and 5 still hold their old values.
  if (n > capacity_) {
    T* grown = new T[n];  // may throw: nothing has changed yet
    // Only the size_ live words carry over. The words from the old size up to n are unspecified.
    std::copy_n(data_, size_, grown);
    delete[] data_;
    data_ = grown;
    capacity_ = n;
  }
  size_ = n;
}

template <typename T>
void DeviceVector<T>::ZeroExtend(int k) {
  if (k < 0) Fail("DeviceVector::ZeroExtend: size must be non-negative");
  if (k == 0) return;
  const int old = size_;
  // The sum is formed in 64 bits, so a total past the int range fails instead of wrapping. data_
  // is read only after resize, since growth may move it.
  resize(detail::ToBufferSize(static_cast<uint64_t>(old) + static_cast<uint64_t>(k)));
  std::fill_n(data_ + old, k, T{});
}

template <typename T>
void CopyDeviceToHost(HostVector<T>& dst, const DeviceVector<T>& src) {
  dst.resize(static_cast<size_t>(src.size()));
  std::copy_n(src.data(), src.size(), dst.data());
}

template <typename T>
void CopyHostToDevice(DeviceVector<T>& dst, const HostVector<T>& src) {
  // The host size is range-checked before dst changes.
  const int n = detail::ToBufferSize(src.size());
  dst.resize(n);
  std::copy_n(src.data(), n, dst.data());
}

template <typename T>
void CopyDeviceToDevice(DeviceVector<T>& dst, const DeviceVector<T>& src) {
  dst.resize(src.size());
  // Copying into itself is skipped. resize to the same size has already left the contents in
  // place.
  if (dst.data() != src.data()) std::copy_n(src.data(), src.size(), dst.data());
}

#define TALVORN_DEVICE_VECTOR_INSTANTIATE(T)                                 \
  template class DvView<T>;                                                  \
  template class DvConstView<T>;                                             \
  template class DeviceVector<T>;                                            \
  template void CopyDeviceToHost<T>(HostVector<T>&, const DeviceVector<T>&); \
  template void CopyHostToDevice<T>(DeviceVector<T>&, const HostVector<T>&); \
  template void CopyDeviceToDevice<T>(DeviceVector<T>&, const DeviceVector<T>&);

// char gets only the vector, without the views or copy helpers.
template class DeviceVector<char>;
TALVORN_DEVICE_VECTOR_INSTANTIATE(int32_t)
TALVORN_DEVICE_VECTOR_INSTANTIATE(int64_t)
TALVORN_DEVICE_VECTOR_INSTANTIATE(uint32_t)
TALVORN_DEVICE_VECTOR_INSTANTIATE(uint64_t)
TALVORN_DEVICE_VECTOR_INSTANTIATE(uint32_t*)
TALVORN_DEVICE_VECTOR_INSTANTIATE(uint64_t*)
TALVORN_DEVICE_VECTOR_INSTANTIATE(const uint32_t*)
TALVORN_DEVICE_VECTOR_INSTANTIATE(const uint64_t*)

}  // namespace talvorn
