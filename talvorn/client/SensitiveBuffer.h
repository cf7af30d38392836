// SensitiveBuffer: a vector of secret values (secret coefficients, sampled
// positions and signs, host copies of a secret on its way to RNS form) whose
// storage is overwritten with zeros before it is released or reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace talvorn {

// Owns one vector V (std::vector<int8_t>, std::vector<int>,
// std::vector<unsigned>, HostVector<T>) and offers the part of its interface
// the library uses. Every block of storage it lets go of is first extended
// to its full capacity (new elements value-initialised) and then zeroed byte
// by byte through a volatile pointer, so the stores survive optimisation:
//  - on destruction and clear_and_release();
//  - on move assignment, before the other buffer's storage is taken over;
//  - on growth past the capacity (resize, reserve, push_back), after the
//    elements were copied into the new block.
// Shrinking keeps the block (and its stale tail) until one of the above.
// Move-only, so a secret is never duplicated by accident; Copy() is the
// explicit deep copy. Not synchronised.
template <typename V>
class SensitiveBuffer {
 public:
  using value_type = typename V::value_type;
  using size_type = typename V::size_type;
  using iterator = typename V::iterator;
  using const_iterator = typename V::const_iterator;
  static_assert(std::is_trivially_copyable_v<value_type>);

  SensitiveBuffer() = default;
  // n value-initialised elements, or n copies of value.
  explicit SensitiveBuffer(size_type n) : vector_(n) {}
  SensitiveBuffer(size_type n, const value_type& value) : vector_(n, value) {}
  SensitiveBuffer(std::initializer_list<value_type> values) : vector_(values) {}
  // A copy of the values (the caller keeps the duty to wipe its own).
  explicit SensitiveBuffer(std::span<const value_type> values)
      : vector_(values.begin(), values.end()) {}
  // Takes over the storage of a vector; nothing is left behind in it.
  explicit SensitiveBuffer(V&& vector) noexcept : vector_(std::move(vector)) {}

  SensitiveBuffer(const SensitiveBuffer&) = delete;
  SensitiveBuffer& operator=(const SensitiveBuffer&) = delete;
  SensitiveBuffer(SensitiveBuffer&& other) noexcept : vector_(std::move(other.vector_)) {}
  SensitiveBuffer& operator=(SensitiveBuffer&& other) noexcept {
    if (this != &other) {
      WipeStorage(vector_);
      vector_ = std::move(other.vector_);
    }
    return *this;
  }
  ~SensitiveBuffer() { WipeStorage(vector_); }

  SensitiveBuffer Copy() const { return SensitiveBuffer(std::span<const value_type>(vector_)); }

  size_type size() const { return vector_.size(); }
  size_type capacity() const { return vector_.capacity(); }
  bool empty() const { return vector_.empty(); }
  value_type* data() { return vector_.data(); }
  const value_type* data() const { return vector_.data(); }
  value_type& operator[](size_type i) { return vector_[i]; }
  const value_type& operator[](size_type i) const { return vector_[i]; }
  iterator begin() { return vector_.begin(); }
  iterator end() { return vector_.end(); }
  const_iterator begin() const { return vector_.begin(); }
  const_iterator end() const { return vector_.end(); }
  // Read-only access for the library's copy routines.
  const V& Vector() const { return vector_; }
  operator std::span<const value_type>() const { return vector_; }

  void reserve(size_type n) {
    if (n > vector_.capacity()) {
      Regrow(n);
    }
  }
  // New elements are value-initialised (or copies of value).
  void resize(size_type n) {
    reserve(n);
    vector_.resize(n);
  }
  void resize(size_type n, const value_type& value) {
    reserve(n);
    vector_.resize(n, value);
  }
  void push_back(const value_type& value) {
    if (vector_.size() == vector_.capacity()) {
      Regrow(vector_.empty() ? 1 : 2 * vector_.size());
    }
    vector_.push_back(value);
  }
  // Size 0; the block stays allocated (stale values included).
  void clear() { vector_.clear(); }
  // Wipes and frees the block now.
  void clear_and_release() {
    WipeStorage(vector_);
    V().swap(vector_);
  }

  // Zeroes the whole capacity of v, one byte at a time.
  static void WipeStorage(V& v) {
    if (v.capacity() == 0) {
      return;
    }
    v.resize(v.capacity());
    volatile unsigned char* bytes = reinterpret_cast<volatile unsigned char*>(v.data());
    const size_t count = v.capacity() * sizeof(value_type);
    for (size_t i = 0; i < count; ++i) {
      bytes[i] = 0;
    }
  }

 private:
  // Moves the elements into a block of exactly `capacity` elements and wipes
  // the old one.
  void Regrow(size_type capacity) {
    V grown;
    grown.reserve(capacity);
    grown.assign(vector_.begin(), vector_.end());
    WipeStorage(vector_);
    vector_.swap(grown);
  }

  V vector_;
};

}  // namespace talvorn
