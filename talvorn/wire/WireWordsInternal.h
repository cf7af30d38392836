// Records whose word vectors stay where the words already are: a sent
// record's are the live object's own buffers, a received record's the bytes
// of the envelope it was read from. The send and receive functions use them,
// so a send writes the words once (into its envelope) and a receive once
// (into the object it builds); ToPayload and FromPayload are the same
// conversions over records that own their words. Not installed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "talvorn/core/DeviceVector.h"
#include "talvorn/core/Fail.h"
#include "talvorn/wire/Common.h"
#include "talvorn/wire/CommonArchive.h"

namespace talvorn {

// A sent record's word vector: a live object's words, in host order, read
// while the record is written. Valid as long as the buffer it views.
template <typename T>
class SentWords {
 public:
  using value_type = T;

  SentWords() = default;
  SentWords(const T* words, size_t count) : words_(words), count_(count) {}

  const T* data() const { return words_; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  const T* words_ = nullptr;
  size_t count_ = 0;
};

// A received record's word vector: `count` words in place in the bytes the
// record was read from (each word's bytes in host order, or reversed), or,
// when the stream could not lend its bytes, words of its own. Valid as long
// as the bytes it views.
template <typename T>
class ReceivedWords {
 public:
  using value_type = T;

  ReceivedWords() = default;
  ReceivedWords(const char* bytes, size_t count, bool reversed)
      : bytes_(bytes), count_(count), reversed_(reversed) {}
  explicit ReceivedWords(HostVector<T> own) : count_(own.size()), own_(std::move(own)) {}

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear() { *this = ReceivedWords(); }

  // The words, in host order, into out[0, size()).
  void CopyTo(T* out) const;

 private:
  const char* bytes_ = nullptr;
  size_t count_ = 0;
  bool reversed_ = false;
  HostVector<T> own_;
};

// ---- The conversions' word steps over either kind of record ----

// dst = every word of src: copied into a host vector, or src's own words.
template <typename T>
void AssignWords(HostVector<T>& dst, const DeviceVector<T>& src) {
  CopyDeviceToHost(dst, src);
}
template <typename T>
void AssignWords(SentWords<T>& dst, const DeviceVector<T>& src) {
  dst = SentWords<T>(src.data(), static_cast<size_t>(src.size()));
}

// dst takes src's count and words; a count above 2^31 - 1 fails as
// CopyHostToDevice does.
template <typename T>
void CopyWords(DeviceVector<T>& dst, const HostVector<T>& src) {
  CopyHostToDevice(dst, src);
}
template <typename T>
void CopyWords(DeviceVector<T>& dst, const ReceivedWords<T>& src);
template <typename T>
void CopyWords(HostVector<T>& dst, const HostVector<T>& src) {
  dst = src;
}
template <typename T>
void CopyWords(HostVector<T>& dst, const ReceivedWords<T>& src);

// AssertExpectedSize over received words.
template <typename T>
void AssertExpectedSize(const ReceivedWords<T>& v, int rows, int cols, const char* label);

// SaveAxOrSeed and LoadAxOrSeed over records of any word vector, a seed
// expanded on at most `threads` workers.
template <typename WordVector, typename T>
AxWire<T, WordVector> SaveAxOrSeedAs(const DeviceVector<T>& a,
                                     const std::optional<prng::SeedInfo>& seed);
template <typename T, typename WordVector>
void LoadAxOrSeed(DeviceVector<T>& dst, std::optional<prng::SeedInfo>& dst_seed,
                  const AxWire<T, WordVector>& wire, const ClientOps<T>& ops,
                  const std::vector<T>& primes, int rows, int cols, int32_t threads);
template <typename T, typename WordVector>
void LoadAxOrSeed(HostVector<T>& dst, std::optional<prng::SeedInfo>& dst_seed,
                  const AxWire<T, WordVector>& wire, const ClientOps<T>& ops,
                  const std::vector<T>& primes, int rows, int cols, int32_t threads);

// ---- Archive hooks ----

// ar(Words(v)) for the two kinds, as HostVector's hooks write and read
// them: the same bytes and limits.
template <typename T>
SentWords<T> Words(const SentWords<T>& v) {
  return v;
}
template <typename T>
ReceivedWords<T>& Words(ReceivedWords<T>& v) {
  return v;
}

template <class Archive, typename T>
void save(Archive& ar, const SentWords<T>& v) {
  detail::SaveWordVector(ar, v.data(), v.size());
}

// Lent in place by a LendingStreambuf that holds every word; otherwise read
// into words of its own (a short stream raises the same exception).
template <class Archive, typename T>
void load(Archive& ar, ReceivedWords<T>& v) {
  uint32_t count = 0;
  ar(count);
  if (count > kHostVectorMaxWords) Fail("HostVector: size exceeds sane ceiling");
  if (auto* wire = dynamic_cast<WireInputArchive*>(&ar)) {
    if (const char* bytes = wire->LendWords<T>(count)) {
      v = ReceivedWords<T>(bytes, count, wire->ConvertsByteOrder());
      return;
    }
  }
  HostVector<T> own;
  detail::LoadCountedWords(ar, own, count);
  v = ReceivedWords<T>(std::move(own));
}

#define TALVORN_WIRE_WORDS_EXTERN_LOAD(T, W)                                                \
  extern template void LoadAxOrSeed<T, W>(DeviceVector<T>&, std::optional<prng::SeedInfo>&, \
                                          const AxWire<T, W>&, const ClientOps<T>&,         \
                                          const std::vector<T>&, int, int, int32_t);        \
  extern template void LoadAxOrSeed<T, W>(HostVector<T>&, std::optional<prng::SeedInfo>&,   \
                                          const AxWire<T, W>&, const ClientOps<T>&,         \
                                          const std::vector<T>&, int, int, int32_t);
#define TALVORN_WIRE_WORDS_EXTERN(T)                                                          \
  extern template class ReceivedWords<T>;                                                     \
  extern template void CopyWords<T>(DeviceVector<T>&, const ReceivedWords<T>&);               \
  extern template void CopyWords<T>(HostVector<T>&, const ReceivedWords<T>&);                 \
  extern template void AssertExpectedSize<T>(const ReceivedWords<T>&, int, int, const char*); \
  extern template AxWire<T, SentWords<T>> SaveAxOrSeedAs<SentWords<T>, T>(                    \
      const DeviceVector<T>&, const std::optional<prng::SeedInfo>&);                          \
  TALVORN_WIRE_WORDS_EXTERN_LOAD(T, HostVector<T>)                                            \
  TALVORN_WIRE_WORDS_EXTERN_LOAD(T, ReceivedWords<T>)

TALVORN_WIRE_WORDS_EXTERN(uint32_t)
TALVORN_WIRE_WORDS_EXTERN(uint64_t)

#undef TALVORN_WIRE_WORDS_EXTERN
#undef TALVORN_WIRE_WORDS_EXTERN_LOAD

}  // namespace talvorn
