// The wire-tag envelope.
#include "talvorn/transfer/Transfer.h"

#include "talvorn/core/Fail.h"
#include "talvorn/transfer/TransferInternal.h"

namespace talvorn {
namespace transfer_internal {

std::string WrapWireTag(WireSerializer serializer, WireKind kind, uint32_t index,
                        const std::string& body) {
  std::string envelope;
  envelope.reserve(body.size() + kWireTagBytes);
  envelope.push_back(static_cast<char>(serializer));
  envelope.push_back(static_cast<char>(kind));
  for (int shift = 0; shift < 32; shift += 8) {
    envelope.push_back(static_cast<char>((index >> shift) & 0xFF));
  }
  envelope.append(body);
  return envelope;
}

WireTag ParseWireTag(const std::string& envelope) {
  if (envelope.size() < kWireTagBytes) {
    Fail("ParseWireTag: input too short for a wire tag");
  }
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(envelope[i]); };
  if (byte(0) > static_cast<uint8_t>(WireSerializer::kProto)) {
    Fail("ParseWireTag: invalid serializer byte");
  }
  if (byte(1) > static_cast<uint8_t>(WireKind::kSparseToDenseKey)) {
    Fail("ParseWireTag: invalid kind byte");
  }
  const uint32_t index = static_cast<uint32_t>(byte(2)) | static_cast<uint32_t>(byte(3)) << 8 |
                         static_cast<uint32_t>(byte(4)) << 16 |
                         static_cast<uint32_t>(byte(5)) << 24;
  return {static_cast<WireSerializer>(byte(0)), static_cast<WireKind>(byte(1)), index};
}

UnwrappedWire UnwrapWireTag(WireSerializer serializer, WireKind kind,
                            const std::string& envelope) {
  const WireTag tag = ParseWireTag(envelope);
  if (tag.serializer != serializer) {
    Fail("UnwrapWireTag: serializer doesn't match");
  }
  if (tag.kind != kind) {
    Fail("UnwrapWireTag: wire kind doesn't match");
  }
  return {tag.index, envelope.substr(kWireTagBytes)};
}

}  // namespace transfer_internal
}  // namespace talvorn
