// Helpers of the archive tests: byte strings, writing and reading records
// through the library's archives, the exception texts of short streams, and
// stream buffers that refuse bytes or report what they accepted.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <sstream>
#include <streambuf>
#include <string>
#include <type_traits>

#include "talvorn/wire/CommonArchive.h"

namespace talvorn::testing {

inline std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// The bytes of a value, least (Le) or most (Be) significant first.
// Integers by value, floating-point values by their bits.
template <typename U>
std::string Le(U value) {
  uint64_t bits;
  if constexpr (std::is_floating_point_v<U>) {
    bits = std::bit_cast<std::conditional_t<sizeof(U) == 8, uint64_t, uint32_t>>(value);
  } else {
    bits = static_cast<uint64_t>(value);
  }
  std::string s;
  for (size_t i = 0; i < sizeof(U); ++i) s.push_back(static_cast<char>(bits >> (8 * i)));
  return s;
}
template <typename U>
std::string Be(U value) {
  std::string s = Le(value);
  return std::string(s.rbegin(), s.rend());
}

template <typename Record>
std::string Write(const Record& r) {
  std::ostringstream out;
  WriteArchive(out, r);
  return out.str();
}
template <typename Record>
Record Read(const std::string& bytes) {
  std::istringstream in(bytes);
  return ReadArchive<Record>(in);
}

// The text of the cereal::Exception that `read()` raises, or "no exception".
template <typename ReadFn>
std::string ReadErrorOf(ReadFn read) {
  try {
    read();
  } catch (const cereal::Exception& e) {
    return e.what();
  }
  return "no exception";
}
// The same for `read(stream)` over bytes.
template <typename ReadFn>
std::string ReadErrorWith(const std::string& bytes, ReadFn read) {
  std::istringstream in(bytes);
  return ReadErrorOf([&] { read(in); });
}
template <typename Record>
std::string ReadError(const std::string& bytes) {
  return ReadErrorWith(bytes, [](std::istream& in) { ReadArchive<Record>(in); });
}

// Accepts at most `limit` bytes.
class LimitedBuf : public std::streambuf {
 public:
  explicit LimitedBuf(size_t limit) : limit_(limit) {}
  const std::string& data() const { return data_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const size_t take = std::min<size_t>(static_cast<size_t>(n), limit_ - data_.size());
    data_.append(s, take);
    return static_cast<std::streamsize>(take);
  }
  int_type overflow(int_type c) override {
    if (data_.size() >= limit_ || traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::eof();
    }
    data_.push_back(static_cast<char>(c));
    return c;
  }

 private:
  size_t limit_;
  std::string data_;
};

// The text of the cereal::Exception that `write(stream)` raises on a stream
// that accepts `limit` bytes; what it accepted goes to *written.
template <typename WriteFn>
std::string WriteErrorWith(size_t limit, WriteFn write, std::string* written = nullptr) {
  LimitedBuf buf(limit);
  std::ostream out(&buf);
  std::string message = "no exception";
  try {
    write(out);
  } catch (const cereal::Exception& e) {
    message = e.what();
  }
  if (written) *written = buf.data();
  return message;
}
template <typename Record>
std::string WriteError(const Record& r, size_t limit, std::string* written = nullptr) {
  return WriteErrorWith(
      limit, [&](std::ostream& out) { WriteArchive(out, r); }, written);
}

// Accepts everything and prints "accepted <total>" on standard error after
// each write, so a death test can see what reached the stream.
class ReportingBuf : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    total_ += static_cast<size_t>(n);
    std::fprintf(stderr, "accepted %zu\n", total_);
    return n;
  }
  int_type overflow(int_type c) override {
    xsputn(nullptr, 1);
    return c;
  }

 private:
  size_t total_ = 0;
};

}  // namespace talvorn::testing
