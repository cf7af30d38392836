// EvkRequest: the application's list of wanted evaluation keys (rotations,
// rotated multiplications, conjugations, multiplications), each at a level,
// under a key mode and optionally with an exact auxiliary-prime count.
#pragma once

#include <cstdint>
#include <map>

#include "talvorn/core/KeyMode.h"

namespace talvorn {

// One rotation or rotated-multiplication request. Ordered lexicographically
// by (rotation, level, mode, num_aux), each compared as a signed integer.
//   rotation  slot rotation amount
//   level     ciphertext level at which the key will be used
//   mode      key mode as stored (kAmbient only when the ambient mode was
//             itself 0 when the request was recorded)
//   num_aux   required auxiliary-prime count of the key; -1 = any
struct EvkRequestKey {
  int32_t rotation;
  int32_t level;
  KeyMode mode;
  int32_t num_aux;

  bool operator<(const EvkRequestKey& other) const;
  bool operator==(const EvkRequestKey& other) const = default;
};

// One conjugation or multiplication request: as EvkRequestKey without the
// rotation, ordered by (level, mode, num_aux).
struct EvkKeyModeRequest {
  int32_t level;
  KeyMode mode;
  int32_t num_aux;

  bool operator<(const EvkKeyModeRequest& other) const;
  bool operator==(const EvkKeyModeRequest& other) const = default;
};

// Records and counts requests; knows nothing of parameter sets. Only signs
// are checked here (rotation >= 0, >= 1 for rotated multiplication;
// level >= 0; num_aux >= -1); levels and rotations beyond a parameter set
// are refused by the planner that resolves the requests. A refused argument
// ends the process before anything is recorded.
//
// A mode of kAmbient is replaced by the recording thread's AmbientKeyMode()
// at that moment; requests that resolve to the same stored mode share one
// entry. Counts are informational: the planner reads only the keys. After
// the other checks, a mode outside the enumeration, given or ambient, fails
// in the operation's name (CheckKeyMode: "AddRequest: key mode <m> ...",
// "AddRequest: ambient key mode <m> ...").
//
// Plain value type; no locking, one thread at a time.
class EvkRequest {
 public:
  // One rotation-key request; counted in NumRequestsMade(). Rotation 0 is
  // accepted (and ignored by the planner). Fails with "Invalid rotation
  // index" (rotation < 0), "Invalid level" (level < 0) or "Invalid required
  // aux count" (num_aux < -1), checked in that order.
  void AddRequest(int rotation, int level, KeyMode mode, int num_aux);
  // As AddRequest for the other three families, without touching the
  // counter; a rotated multiplication needs rotation >= 1.
  void RequestRotatedMultiplicationKey(int rotation, int level, KeyMode mode, int num_aux);
  void RequestMultiplicationKey(int level, KeyMode mode, int num_aux);
  void RequestConjugationKey(int level, KeyMode mode, int num_aux);

  // Adds other's conjugation, multiplication and rotated-multiplication
  // counts into this request (keys copied as stored). Rotation requests and
  // the counter are not absorbed. other may be *this (every count doubles).
  void AbsorbConjAndMult(const EvkRequest& other);

  const std::map<EvkRequestKey, int>& AllRequests() const { return requests_; }
  const std::map<EvkRequestKey, int>& RotatedMultiplicationRequests() const {
    return rotated_multiplication_requests_;
  }
  const std::map<EvkKeyModeRequest, int>& ConjugationRequests() const {
    return conjugation_requests_;
  }
  const std::map<EvkKeyModeRequest, int>& MultiplicationRequests() const {
    return multiplication_requests_;
  }
  // Successful AddRequest calls, repeats included.
  int NumRequestsMade() const { return num_requests_made_; }

 private:
  std::map<EvkRequestKey, int> requests_;
  int num_requests_made_ = 0;
  std::map<EvkKeyModeRequest, int> conjugation_requests_;
  std::map<EvkKeyModeRequest, int> multiplication_requests_;
  std::map<EvkRequestKey, int> rotated_multiplication_requests_;
};

}  // namespace talvorn
