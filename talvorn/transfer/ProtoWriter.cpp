// The direct protobuf writer's stream side.
#include "talvorn/transfer/ProtoWriter.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "talvorn/core/Fail.h"

namespace talvorn::detail {

// Builds "<owner>: failed to serialize" and hands it to Fail; the header marks this function as
// never returning.
void FailProtoSerialize(const char* owner) { Fail(fmt::format("{}: failed to serialize", owner)); }

// used_ returns to 0 even when the write fails. The failure shows only later, through Finish's
// out_.good().
void ProtoWriter::Flush() {
  if (used_ != 0) out_.write(buffer_, static_cast<std::streamsize>(used_));
  used_ = 0;
}

bool ProtoWriter::Finish() {
  Flush();
  return out_.good();
}

// There are three cases. Bytes that fit the free space are appended. Otherwise the buffer is
// flushed and a smaller block is copied in; for example, used_ 4000 with size 200 ends with used_
// 200. A block of at least kBufferBytes goes straight to the stream.
void ProtoWriter::Raw(const void* data, uint64_t size) {
  const char* bytes = static_cast<const char*>(data);
  if (size <= kBufferBytes - used_) {
    if (size != 0) std::memcpy(buffer_ + used_, bytes, size);
    used_ += size;
    return;
  }
  Flush();
  if (size < kBufferBytes) {
    std::memcpy(buffer_, bytes, size);
    used_ = size;
    return;
  }
  // Large blocks bypass the buffer: one copy, into the stream's own.
  out_.write(bytes, static_cast<std::streamsize>(size));
}

// On a big-endian host the words are converted in chunks that fill the buffer's free space,
// flushing when not even one word fits. Either way, count * sizeof(T) bytes reach the stream.
template <typename T>
void ProtoWriter::RawWords(const T* words, size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    Raw(words, count * sizeof(T));
  } else {
    while (count != 0) {
      if (kBufferBytes - used_ < sizeof(T)) Flush();
      const size_t chunk = std::min(count, (kBufferBytes - used_) / sizeof(T));
      WordsToLittleEndian(buffer_ + used_, words, chunk);
      used_ += chunk * sizeof(T);
      words += chunk;
      count -= chunk;
    }
  }
}

template void ProtoWriter::RawWords<uint32_t>(const uint32_t*, size_t);
template void ProtoWriter::RawWords<uint64_t>(const uint64_t*, size_t);

}  // namespace talvorn::detail
