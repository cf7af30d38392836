// The wire-tag envelope and the pieces of the directory receiver that tests
// call directly; the public send and receive functions are their only users
// inside the library. Not installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "talvorn/transfer/Transfer.h"

namespace talvorn::transfer_internal {

// A parsed tag.
struct WireTag {
  WireSerializer serializer;
  WireKind kind;
  uint32_t index;
};

// An unwrapped envelope.
struct UnwrappedWire {
  uint32_t index;
  std::string body;
};

// serializer, kind, index (least significant byte first), then `body`
// unchanged. One allocation of body.size() + 6 bytes. Validates nothing.
std::string WrapWireTag(WireSerializer serializer, WireKind kind, uint32_t index,
                        const std::string& body);

// Reads the tag, leaves the body alone. Checks, in this order:
//   fewer than 6 bytes     "ParseWireTag: input too short for a wire tag"
//   byte 0 above 1         "ParseWireTag: invalid serializer byte"
//   byte 1 above 5         "ParseWireTag: invalid kind byte"
// Exactly 6 bytes pass (an empty body).
WireTag ParseWireTag(const std::string& envelope);

// ParseWireTag's checks, then:
//   serializer not `serializer`   "UnwrapWireTag: serializer doesn't match"
//   kind not `kind`               "UnwrapWireTag: wire kind doesn't match"
// Returns the index and a copy of bytes 6 to the end.
UnwrappedWire UnwrapWireTag(WireSerializer serializer, WireKind kind,
                            const std::string& envelope);

// The part of ReceiveFilesFromDir after the listing: reads every path of
// `paths` that is a regular file and not a temporary file of
// WriteBytesToFile (skipping the rest, and entries that no longer exist),
// then removes each file read unless it was replaced meanwhile. Contents in
// the order of `paths`.
std::vector<std::string> ReceiveListedFiles(const std::vector<std::filesystem::path>& paths);

// Whether `name` (a file name without directory) is the name
// WriteBytesToFile gives its temporary files.
bool IsTemporaryFileName(const std::string& name);

}  // namespace talvorn::transfer_internal
