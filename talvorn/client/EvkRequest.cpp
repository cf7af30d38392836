// Recording and absorbing evaluation-key requests.
#include "talvorn/client/EvkRequest.h"

#include <fmt/format.h>

#include <tuple>

#include "talvorn/core/Fail.h"

namespace talvorn {

namespace {

// Level and aux-count checks shared by the four recording operations, after
// each operation's own rotation check.
void CheckLevelAndAux(int level, int num_aux) {
  if (level < 0) Fail("Invalid level");
  if (num_aux < -1) Fail("Invalid required aux count");
}

// kAmbient becomes the recording thread's ambient mode, which may be 0 again.
// A mode outside the enumeration, given or ambient, is refused in the name of
// the recording operation.
KeyMode NormaliseMode(const char* operation, KeyMode mode) {
  CheckKeyMode(fmt::format("{}: key mode", operation), mode);
  if (mode != kAmbient) return mode;
  CheckKeyMode(fmt::format("{}: ambient key mode", operation), AmbientKeyMode());
  return AmbientKeyMode();
}

// With into == from every key is present already, so nothing is inserted
// while iterating and each count doubles.
template <typename Key>
void AddCounts(std::map<Key, int>& into, const std::map<Key, int>& from) {
  for (const auto& [key, count] : from) into[key] += count;
}

}  // namespace

bool EvkRequestKey::operator<(const EvkRequestKey& other) const {
  return std::tuple(rotation, level, static_cast<int32_t>(mode), num_aux) <
         std::tuple(other.rotation, other.level, static_cast<int32_t>(other.mode), other.num_aux);
}

bool EvkKeyModeRequest::operator<(const EvkKeyModeRequest& other) const {
  return std::tuple(level, static_cast<int32_t>(mode), num_aux) <
         std::tuple(other.level, static_cast<int32_t>(other.mode), other.num_aux);
}

void EvkRequest::AddRequest(int rotation, int level, KeyMode mode, int num_aux) {
  if (rotation < 0) Fail("Invalid rotation index");
  CheckLevelAndAux(level, num_aux);
  ++num_requests_made_;
  ++requests_[EvkRequestKey{rotation, level, NormaliseMode("AddRequest", mode), num_aux}];
}

void EvkRequest::RequestRotatedMultiplicationKey(int rotation, int level, KeyMode mode,
                                                 int num_aux) {
  if (rotation < 1) Fail("Invalid rotation index");
  CheckLevelAndAux(level, num_aux);
  ++rotated_multiplication_requests_[EvkRequestKey{
      rotation, level, NormaliseMode("RequestRotatedMultiplicationKey", mode), num_aux}];
}

void EvkRequest::RequestMultiplicationKey(int level, KeyMode mode, int num_aux) {
  CheckLevelAndAux(level, num_aux);
  ++multiplication_requests_[EvkKeyModeRequest{
      level, NormaliseMode("RequestMultiplicationKey", mode), num_aux}];
}

void EvkRequest::RequestConjugationKey(int level, KeyMode mode, int num_aux) {
  CheckLevelAndAux(level, num_aux);
  ++conjugation_requests_[EvkKeyModeRequest{level, NormaliseMode("RequestConjugationKey", mode),
                                            num_aux}];
}

void EvkRequest::AbsorbConjAndMult(const EvkRequest& other) {
  AddCounts(conjugation_requests_, other.conjugation_requests_);
  AddCounts(multiplication_requests_, other.multiplication_requests_);
  AddCounts(rotated_multiplication_requests_, other.rotated_multiplication_requests_);
}

}  // namespace talvorn
