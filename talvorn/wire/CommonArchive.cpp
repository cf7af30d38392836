/*
 * Implements the stream-level parts of the wire archive: a buffer that rewrites the first byte
 * read to 0 or 1, a buffer that lends in-memory bytes, and block paths that move a whole word
 * vector with one buffer call. The input archive reads the header through the normalising buffer
 * and decides from it whether word blocks are byte-reversed. Word blocks then go straight to the
 * caller's stream buffer. The normalising buffer sets no get area of its own, so both stay at the
 * same position. Short block reads and writes raise cereal::Exception worded as a single item's
 * failure.
 */
#include "talvorn/wire/CommonArchive.h"

#include <bit>
#include <string>

namespace talvorn {
namespace detail {

// On the first call the header byte is taken alone and normalised, and any further bytes of the
// same request come from the source unchanged. For example, a 1-byte request that reads 0x02 sets
// header_ to 0 and returns 1.
std::streamsize HeaderNormalisingBuf::xsgetn(char* s, std::streamsize n) {
  if (n <= 0) return 0;
  std::streamsize got = 0;
  if (header_ < 0) {
    const int_type c = source_->sbumpc();
    // At end of stream header_ stays -1, so a later read still treats its first byte as the
    // header.
    if (traits_type::eq_int_type(c, traits_type::eof())) return 0;
    header_ = Normalise(c);
    s[0] = static_cast<char>(header_);
    got = 1;
  }
  if (got < n) got += source_->sgetn(s + got, n - got);
  return got;
}

// Peeks without consuming: before the header is read, the byte is shown normalised but header_ is
// not set, so the uflow or xsgetn that consumes it records it.
std::streambuf::int_type HeaderNormalisingBuf::underflow() {
  const int_type c = source_->sgetc();
  if (header_ >= 0 || traits_type::eq_int_type(c, traits_type::eof())) return c;
  return Normalise(c);
}

std::streambuf::int_type HeaderNormalisingBuf::uflow() {
  const int_type c = source_->sbumpc();
  if (header_ >= 0 || traits_type::eq_int_type(c, traits_type::eof())) return c;
  header_ = Normalise(c);
  return header_;
}

// When fewer than n bytes remain in the get area, nothing moves; for example, 10 bytes left and n
// 16 returns null.
const char* LendingStreambuf::Lend(size_t n) {
  if (static_cast<size_t>(egptr() - gptr()) < n) return nullptr;
  char* bytes = gptr();
  setg(eback(), bytes + n, egptr());
  return bytes;
}

}  // namespace detail

namespace {

constexpr bool kHostIsLittleEndian = std::endian::native == std::endian::little;

}  // namespace

// sizeof(T) picks the 32- or 64-bit swap at compile time; only uint32_t and uint64_t are
// instantiated.
template <typename T>
void detail::ReverseWordBytes(T* words, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if constexpr (sizeof(T) == 4) {
      words[i] = __builtin_bswap32(words[i]);
    } else {
      words[i] = __builtin_bswap64(words[i]);
    }
  }
}

WireOutputArchive::WireOutputArchive(std::ostream& out)
    : cereal::PortableBinaryOutputArchive(out), buf_(out.rdbuf()) {}

template <typename T>
void WireOutputArchive::SaveWords(const T* words, size_t n) {
  // The default options write items in host order, so the words go as they
  // are in memory.
  const auto bytes = static_cast<std::streamsize>(n * sizeof(T));
  // Zero words return before sputn, so an empty vector writes only its count.
  if (bytes == 0) return;
  const std::streamsize written = buf_->sputn(reinterpret_cast<const char*>(words), bytes);
  if (written != bytes) {
    throw cereal::Exception("Failed to write " + std::to_string(sizeof(T)) +
                            " bytes to output stream! Wrote " +
                            std::to_string(written % static_cast<std::streamsize>(sizeof(T))));
  }
}

// NormalisedInput is built first, so cereal's archive reads its header byte in its constructor
// through the normalising buffer. convert_ is true when the header names the other byte order:
// header 1 on a big-endian host, or 0 on a little-endian one.
WireInputArchive::WireInputArchive(std::istream& in)
    : detail::NormalisedInput(in),
      cereal::PortableBinaryInputArchive(detail::NormalisedInput::stream),
      source_(in.rdbuf()),
      convert_((buf.header() == 1) != kHostIsLittleEndian) {}

template <typename T>
void WireInputArchive::LoadWords(T* words, size_t n) {
  const auto bytes = static_cast<std::streamsize>(n * sizeof(T));
  if (bytes == 0) return;
  // Reads from source_, past the normalising buffer; the header has already been consumed, so the
  // position is the same.
  const std::streamsize got = source_->sgetn(reinterpret_cast<char*>(words), bytes);
  if (got != bytes) {
    throw cereal::Exception("Failed to read " + std::to_string(sizeof(T)) +
                            " bytes from input stream! Read " +
                            std::to_string(got % static_cast<std::streamsize>(sizeof(T))));
  }
  // Swapping runs only after the whole block has arrived, so a short read throws before any word
  // is swapped.
  if (convert_) detail::ReverseWordBytes(words, n);
}

template <typename T>
const char* WireInputArchive::LendWords(size_t n) {
  // Only a LendingStreambuf source can lend. Any other buffer returns null and reads nothing, and
  // lent bytes are never swapped here.
  auto* lending = dynamic_cast<detail::LendingStreambuf*>(source_);
  return lending != nullptr ? lending->Lend(n * sizeof(T)) : nullptr;
}

template void WireOutputArchive::SaveWords<uint32_t>(const uint32_t*, size_t);
template void WireOutputArchive::SaveWords<uint64_t>(const uint64_t*, size_t);
template void WireInputArchive::LoadWords<uint32_t>(uint32_t*, size_t);
template void WireInputArchive::LoadWords<uint64_t>(uint64_t*, size_t);
template const char* WireInputArchive::LendWords<uint32_t>(size_t);
template const char* WireInputArchive::LendWords<uint64_t>(size_t);
template void detail::ReverseWordBytes<uint32_t>(uint32_t*, size_t);
template void detail::ReverseWordBytes<uint64_t>(uint64_t*, size_t);

}  // namespace talvorn
