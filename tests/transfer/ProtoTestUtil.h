// Helpers of the protobuf codec tests: hex bytes, framed bodies, protoc's raw
// decoding of a message.
#pragma once

#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "talvorn/transfer/ProtoCommon.h"

namespace talvorn::testing {

// "08 02 10 01" (spaces optional) as bytes.
inline std::string Bytes(const std::string& hex) {
  std::string out, digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoul(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Bytes as "08 02 10 01".
inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) hex += ' ';
    const auto b = static_cast<unsigned char>(bytes[i]);
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// The message's encoding without the length prefix.
inline std::string Encode(const google::protobuf::MessageLite& message) {
  return message.SerializeAsString();
}

// The message framed by SerializeProtoMessage.
inline std::string Frame(const google::protobuf::MessageLite& message) {
  std::ostringstream out;
  EXPECT_TRUE(SerializeProtoMessage(message, out));
  return out.str();
}

// A body without its varint length prefix.
inline std::string Unframe(const std::string& body) {
  size_t k = 0;
  while (k < body.size() && (static_cast<unsigned char>(body[k]) & 0x80)) ++k;
  return body.substr(k + 1);
}

template <typename T>
std::vector<T> RandomWords(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<T> words(n);
  for (T& w : words) w = static_cast<T>(rng());
  return words;
}

inline bool HaveProtoc() { return access(TALVORN_PROTOC, X_OK) == 0; }

// `protoc --decode_raw` of an encoded message (no length prefix): field
// numbers and raw values, as a peer's decoder sees them.
inline std::string DecodeRaw(const std::string& encoded) {
  char path[] = "/tmp/talvorn_decode_rawXXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  {
    std::ofstream file(path, std::ios::binary);
    file.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
  }
  const std::string command = std::string(TALVORN_PROTOC) + " --decode_raw < " + path;
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  unlink(path);
  return text;
}

}  // namespace talvorn::testing
