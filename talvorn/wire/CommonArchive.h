// The binary archive that every transport record is written in: cereal's
// portable binary archive with its default options, the library's archive
// classes over it, and the encodings that every record shares.
//
// An archive is one header byte and then exactly one record, its fields back
// to back in record order: no magic, version, type or word-width mark, no
// padding, length or checksum. The header is the byte order of the items
// that follow: 1 little-endian (what this library writes on its
// little-endian hosts), anything else big-endian, byte-reversed on reading.
// One-byte items and the 32 seed bytes are never reversed.
// docs/binary-archive.md lays out every record for peers in other languages.
//
// Shared encodings (n elements, W = 4 for u32 words, 8 for u64 words):
//
//   type                 bytes         layout
//   NPInfo               12            num_main i32, num_ter i32, num_aux i32
//   ByteCountedList<E>   1 + n items   count u8 (0..255), then each element
//   HostVector<T>        4 + n*W       count u32 (words), then the words
//   prng::SeedInfo       33            32 seed bytes (byte 0 first), backend u8
//   AxWire<T>            34 | 5 + n*W  flag u8 (1 = seed follows, 0 = full
//                                      words follow as a HostVector<T>)
//
// Failures: a stream that yields or accepts fewer bytes than an item needs
// raises cereal::Exception, "Failed to read <size> bytes from input stream!
// Read <got>" or "Failed to write <size> bytes to output stream! Wrote
// <accepted>", naming the item's width (one word's width inside a vector);
// nothing here catches it. A broken limit ends the process through Fail (see
// each hook). Nothing else is validated: header values, flag values, counts
// of NPInfo and one-byte counts are taken as read.
#pragma once

#include <algorithm>
#include <cereal/archives/portable_binary.hpp>
#include <cereal/cereal.hpp>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <streambuf>
#include <type_traits>
#include <utility>
#include <vector>

#include "talvorn/core/DeviceVector.h"
#include "talvorn/core/Fail.h"
#include "talvorn/core/NPInfo.h"
#include "talvorn/prng/RejectionSample.h"
#include "talvorn/wire/Common.h"

namespace talvorn {

// A short list whose archived count is one byte, so at most 255 entries
// travel. In memory a plain vector of E.
template <typename E>
class ByteCountedList : public std::vector<E> {
 public:
  using std::vector<E>::vector;
};

// The largest word count a HostVector reader accepts: 2^26 words, for both
// word types.
inline constexpr uint32_t kHostVectorMaxWords = uint32_t{1} << 26;

namespace detail {

template <typename T>
inline constexpr bool kIsWireWord = std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>;

// Hands the wrapped stream's bytes through unchanged, except the first one
// (the archive header), which becomes 1 when it is 1 and 0 otherwise, before
// the archive reads it.
class HeaderNormalisingBuf : public std::streambuf {
 public:
  explicit HeaderNormalisingBuf(std::streambuf* source) : source_(source) {}
  // The header as normalised (0 or 1); -1 until it has been read.
  int header() const { return header_; }

 protected:
  std::streamsize xsgetn(char* s, std::streamsize n) override;
  int_type underflow() override;
  int_type uflow() override;

 private:
  static int Normalise(int c) { return c == 1 ? 1 : 0; }

  std::streambuf* source_;
  int header_ = -1;
};

// A stream buffer over bytes in memory that can lend them: an input archive
// over it hands out word vectors in place (ReceivedWords) instead of copying.
class LendingStreambuf : public std::streambuf {
 public:
  // The next n bytes in place, the read position moved past them; null, and
  // nothing moved, when fewer remain.
  const char* Lend(size_t n);
};

// The normalising stream an input archive reads through; a base of
// WireInputArchive so that it exists before the archive reads the header.
struct NormalisedInput {
  explicit NormalisedInput(std::istream& in) : buf(in.rdbuf()), stream(&buf) {}
  HeaderNormalisingBuf buf;
  std::istream stream;
};

}  // namespace detail

// The library's writer: cereal's portable binary output archive (header byte
// of the host's byte order, items in host order), plus a block path for word
// vectors that writes the same bytes as one item per word. Writes straight
// to the stream's buffer; neither flushes nor looks at the stream's state.
class WireOutputArchive : public cereal::PortableBinaryOutputArchive {
 public:
  explicit WireOutputArchive(std::ostream& out);

  // n words in host order. A stream that accepts only k of the n * W bytes
  // raises the exception one word at a time would: "Failed to write W bytes
  // to output stream! Wrote (k mod W)".
  template <typename T>
  void SaveWords(const T* words, size_t n);

 private:
  std::streambuf* buf_;
};

// The library's reader: cereal's portable binary input archive over the
// caller's stream, with the header byte normalised first (1 little-endian,
// every other value read exactly like 0, big-endian), plus a block path for
// word vectors that reads the same bytes as one item per word, reversing
// them when the header names the other byte order. The stream is left where
// the last item ended, or where a short read stopped.
class WireInputArchive : private detail::NormalisedInput,
                         public cereal::PortableBinaryInputArchive {
 public:
  explicit WireInputArchive(std::istream& in);

  // Whether multi-byte items are byte-reversed after reading.
  bool ConvertsByteOrder() const { return convert_; }

  // n words into words[0, n). A stream that yields only k of the n * W bytes
  // raises the exception one word at a time would: "Failed to read W bytes
  // from input stream! Read (k mod W)"; the words before it are stored.
  template <typename T>
  void LoadWords(T* words, size_t n);

  // The bytes of the next n words in place when the stream is a
  // LendingStreambuf that holds them all (the position moves past them),
  // else null with nothing read.
  template <typename T>
  const char* LendWords(size_t n);

 private:
  std::streambuf* source_;
  bool convert_;
};

// --- Hooks, found by cereal through the argument's type. ---

// NPInfo (and the records' UncheckedNPInfo): the three counts in order,
// stored as read, negative ones included.
template <class Archive>
void serialize(Archive& ar, NPInfo& np) {
  ar(np.num_main, np.num_ter, np.num_aux);
}

namespace detail {

template <class Archive, typename E>
void ArchiveElement(Archive& ar, E& e) {
  if constexpr (std::is_same_v<E, std::pair<uint8_t, uint8_t>>) {
    ar(e.first, e.second);
  } else {
    ar(e);
  }
}

}  // namespace detail

// More than 255 elements fail with "ByteCountedList: too many elements for a
// 1-byte count" before any byte of the list is written. Elements: scalars,
// pairs of bytes (first, then second) and records with hooks of their own.
template <class Archive, typename E>
void save(Archive& ar, const ByteCountedList<E>& list) {
  if (list.size() > 255) Fail("ByteCountedList: too many elements for a 1-byte count");
  ar(static_cast<uint8_t>(list.size()));
  for (const E& e : list) detail::ArchiveElement(ar, const_cast<E&>(e));
}
// Any count byte; new elements value-initialised, then read in place.
template <class Archive, typename E>
void load(Archive& ar, ByteCountedList<E>& list) {
  uint8_t count = 0;
  ar(count);
  list.assign(count, E{});
  for (E& e : list) detail::ArchiveElement(ar, e);
}

// HostVector is the standard vector, which cereal does not look up in this
// namespace: record hooks call these two directly, or hand the archive
// Words(v). Writing more than 2^32 - 1 words fails with "HostVector: too many
// elements for a 4-byte count" before any byte is written; reading a count
// above kHostVectorMaxWords fails with "HostVector: size exceeds sane
// ceiling". The reader grows the vector as words arrive, so a large count
// allocates only as far as the stream delivers.
template <class Archive, typename T>
requires detail::kIsWireWord<T>
void save(Archive& ar, const HostVector<T>& v);
template <class Archive, typename T>
requires detail::kIsWireWord<T>
void load(Archive& ar, HostVector<T>& v);

namespace detail {

// The count and the words of a vector of n words, as save(HostVector) writes
// them.
template <class Archive, typename T>
void SaveWordVector(Archive& ar, const T* words, size_t n);
// The words of a vector whose count `count` (at most kHostVectorMaxWords)
// has been read: v grows as they arrive.
template <class Archive, typename T>
void LoadCountedWords(Archive& ar, HostVector<T>& v, uint32_t count);
// Reverses the bytes of each of the n words.
template <typename T>
void ReverseWordBytes(T* words, size_t n);

}  // namespace detail

// A record field that is a word vector, as handed to the archive:
// ar(Words(bx)) archives bx as a HostVector.
template <typename T>
struct HostWords {
  HostVector<T>& words;
};
template <typename T>
HostWords<T> Words(HostVector<T>& v) {
  return {v};
}
template <typename T>
HostWords<T> Words(const HostVector<T>& v) {
  return {const_cast<HostVector<T>&>(v)};
}
template <class Archive, typename T>
void save(Archive& ar, const HostWords<T>& w) {
  save(ar, static_cast<const HostVector<T>&>(w.words));
}
template <class Archive, typename T>
void load(Archive& ar, HostWords<T>& w) {
  load(ar, w.words);
}

// The A part: flag 1 and the seed when a seed is present (full is not
// written), else flag 0 and full. Reading: any non-zero flag reads a seed and
// leaves full empty; zero reads full and leaves no seed.
template <class Archive, typename T, typename WordVector>
void save(Archive& ar, const AxWire<T, WordVector>& ax);
template <class Archive, typename T, typename WordVector>
void load(Archive& ar, AxWire<T, WordVector>& ax);

// --- Top-level writer and reader of one record. ---

// Writes the header and the record's fields to out.
template <typename Record>
void WriteArchive(std::ostream& out, const Record& record) {
  WireOutputArchive ar(out);
  ar(record);
}
// A default-constructed record, filled from the header and fields in `in`.
template <typename Record>
Record ReadArchive(std::istream& in) {
  Record record;
  WireInputArchive ar(in);
  ar(record);
  return record;
}

}  // namespace talvorn

namespace talvorn::prng {

// The 32 seed bytes as one item, then the backend's low 8 bits as one byte.
// On reading a backend byte above 3 fails with "SeedInfo: backend out of
// range" (the seed bytes are already stored).
template <class Archive>
void serialize(Archive& ar, SeedInfo& info) {
  ar(cereal::binary_data(info.seed.data(), info.seed.size()));
  uint8_t backend = static_cast<uint8_t>(info.backend);
  ar(backend);
  if constexpr (Archive::is_loading::value) {
    if (backend > 3) Fail("SeedInfo: backend out of range");
    info.backend = static_cast<Backend>(backend);
  }
}

}  // namespace talvorn::prng

namespace talvorn {

// --- Definitions of the word-vector and A-part hooks. ---

template <class Archive, typename T>
requires detail::kIsWireWord<T>
void save(Archive& ar, const HostVector<T>& v) { detail::SaveWordVector(ar, v.data(), v.size()); }

template <class Archive, typename T>
void detail::SaveWordVector(Archive& ar, const T* words, size_t n) {
  if (n > UINT32_MAX) Fail("HostVector: too many elements for a 4-byte count");
  ar(static_cast<uint32_t>(n));
  if (auto* wire = dynamic_cast<WireOutputArchive*>(&ar)) {
    wire->SaveWords(words, n);
  } else {
    for (size_t i = 0; i < n; ++i) ar(words[i]);
  }
}

template <class Archive, typename T>
requires detail::kIsWireWord<T>
void load(Archive& ar, HostVector<T>& v) {
  uint32_t count = 0;
  ar(count);
  if (count > kHostVectorMaxWords) Fail("HostVector: size exceeds sane ceiling");
  detail::LoadCountedWords(ar, v, count);
}

template <class Archive, typename T>
void detail::LoadCountedWords(Archive& ar, HostVector<T>& v, uint32_t count) {
  v.clear();
  auto* wire = dynamic_cast<WireInputArchive*>(&ar);
  // Grow by doubling from a first block: memory follows the bytes received.
  constexpr size_t kFirstBlockWords = size_t{1} << 14;
  while (v.size() < count) {
    const size_t old_size = v.size();
    const size_t new_size = std::min<size_t>(count, std::max(kFirstBlockWords, 2 * old_size));
    v.resize(new_size);
    if (wire) {
      wire->LoadWords(v.data() + old_size, new_size - old_size);
    } else {
      for (size_t i = old_size; i < new_size; ++i) ar(v[i]);
    }
  }
}

template <class Archive, typename T, typename WordVector>
void save(Archive& ar, const AxWire<T, WordVector>& ax) {
  const uint8_t flag = ax.seed.has_value() ? 1 : 0;
  ar(flag);
  if (ax.seed) {
    ar(*ax.seed);
  } else {
    save(ar, ax.full);
  }
}

template <class Archive, typename T, typename WordVector>
void load(Archive& ar, AxWire<T, WordVector>& ax) {
  uint8_t flag = 0;
  ar(flag);
  ax.full.clear();
  if (flag != 0) {
    ax.seed.emplace();
    ar(*ax.seed);
  } else {
    ax.seed.reset();
    load(ar, ax.full);
  }
}

extern template void WireOutputArchive::SaveWords<uint32_t>(const uint32_t*, size_t);
extern template void WireOutputArchive::SaveWords<uint64_t>(const uint64_t*, size_t);
extern template void WireInputArchive::LoadWords<uint32_t>(uint32_t*, size_t);
extern template void WireInputArchive::LoadWords<uint64_t>(uint64_t*, size_t);
extern template const char* WireInputArchive::LendWords<uint32_t>(size_t);
extern template const char* WireInputArchive::LendWords<uint64_t>(size_t);
extern template void detail::ReverseWordBytes<uint32_t>(uint32_t*, size_t);
extern template void detail::ReverseWordBytes<uint64_t>(uint64_t*, size_t);

}  // namespace talvorn
