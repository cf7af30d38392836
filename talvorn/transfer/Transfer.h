// The library's surface towards the remote evaluator: the codec and kind
// bytes of the wire tag, the send and receive functions of every record, and
// the helpers that move tagged byte strings through files and directories.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvorn {

// Byte 0 of the wire tag: the codec of the body.
enum class WireSerializer : uint8_t {
  kCereal = 0,  // the record's binary archive
  kProto = 1,   // one length-prefixed protobuf message of package talvorn.proto
};

// Byte 1 of the wire tag: the record in the body, and the tag index its
// sender writes.
enum class WireKind : uint8_t {
  kParameter = 0,         // ParameterWire; index always 0
  kCiphertext = 1,        // CiphertextWire; the caller's index
  kPlaintext = 2,         // PlaintextWire; the caller's index
  kPlainValues = 3,       // PlainValuesWire; the caller's index
  kEvaluationKey = 4,     // EvaluationKeyWire; always 0 (the key index is in the body)
  kSparseToDenseKey = 5,  // SparseToDenseKeyWire; always 0
};

// Every string the send functions produce is one envelope: this 6-byte tag,
// then the body. No magic, version, length or checksum: the body runs to the
// end of the string and its decoder detects truncation or padding.
//
//   offset  width  field
//   0       1      serializer, WireSerializer 0 or 1
//   1       1      kind, WireKind 0 to 5
//   2       4      index, unsigned, least significant byte first
//   6       rest   body, as the serializer says
inline constexpr size_t kWireTagBytes = 6;

// ---- Files and directories of envelopes (one string per file) ----

// Makes `bytes` the whole content of the file at `path`, atomically: the
// bytes go to a new hidden file beside it (".<name>.talvorn-tmp.<unique>",
// created with the default permissions), are flushed to the device, and the
// file is renamed over `path`; a reader sees the old content or the new,
// never a part. An existing file (or symlink) at `path` is replaced.
// Fails with "WriteBytesToFile: cannot open <path>" when the file cannot be
// created (missing directory, no permission) and with
// "WriteBytesToFile: write failed for <path>" when writing, flushing, closing
// or the rename fails; the temporary file is removed first.
void WriteBytesToFile(const std::string& path, const std::string& bytes);

// The whole content of the file at `path`, byte for byte (an empty file
// gives an empty string). Fails with "ReadBytesFromFile: cannot open <path>"
// and, when a read reports an error, "ReadBytesFromFile: read failed for
// <path>".
std::string ReadBytesFromFile(const std::string& path);

// Consumes a directory of received envelopes: the content of every regular
// file in it, one string per file in listing order (the system's, no caller
// may rely on one). Every entry is read before any is deleted, so a failure
// part-way ends the process (through ReadBytesFromFile's messages) with the
// directory unchanged; then each file read is removed, unless it was
// replaced meanwhile. Skipped and left in place: entries that are not
// regular files (symlinks, FIFOs, sub-directories, ...), unfinished
// temporary files of WriteBytesToFile, and entries that vanished since the
// listing (another consumer took them). The directory itself stays.
// A directory that cannot be listed and a failing removal throw
// std::filesystem::filesystem_error.
std::vector<std::string> ReceiveFilesFromDir(const std::string& dir);

}  // namespace talvorn
