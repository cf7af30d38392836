// Hex strings to bytes and back, for the pasted test vectors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvorn::prng::testing {

// Decodes two digits per byte with std::stoul in base 16, so "ac" gives 0xAC. With an odd number
// of digits, the last digit is ignored.
inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return bytes;
}

inline std::string ToHex(const uint8_t* bytes, size_t n) {
  // High nibble first with lowercase digits, so 0xAC gives "ac", matching the pasted vectors.
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < n; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

inline std::string ToHex(const std::vector<uint8_t>& bytes) {
  return ToHex(bytes.data(), bytes.size());
}

}  // namespace talvorn::prng::testing
