// How a key-switching request for a level picks its key, the calling thread's
// ambient choice, and the configuration a request resolves to.
#pragma once

#include <cstdint>
#include <string_view>

namespace talvorn {

// kAmbient: use the calling thread's AmbientKeyMode(); an ambient value of 0
//   acts as kLevelSpecific.
// kPreferDefaultKey: the secret's default key when it serves the level, else
//   a key made for the level's prime layout.
// kLevelSpecific: a key made for the level when the parameter set allows
//   level-specific keys, else as kPreferDefaultKey.
// Every operation that takes a mode, or reads the ambient one, refuses any
// other value (CheckKeyMode).
enum KeyMode : int32_t {
  kAmbient = 0,
  kPreferDefaultKey = 1,
  kLevelSpecific = 2,
};

// what names the operation and the mode, e.g. "AddRequest: key mode". A value
// other than the three above fails with "<what> <mode> is not kAmbient (0),
// kPreferDefaultKey (1) or kLevelSpecific (2)".
void CheckKeyMode(std::string_view what, KeyMode mode);

// The prime layout of one key-switching key: NPInfo(num_main, num_ter,
// num_aux), and whether it is the secret's default key.
struct KeySwitchConfig {
  int32_t num_aux;
  int32_t num_ter;
  int32_t num_main;
  bool uses_default_key;

  bool operator==(const KeySwitchConfig& other) const = default;
};

// The calling thread's ambient key mode, kAmbient (0) in every new thread.
// The library only reads it; an application sets its thread's mode by
// assigning through the reference. Each thread has its own value.
KeyMode& AmbientKeyMode();

}  // namespace talvorn
