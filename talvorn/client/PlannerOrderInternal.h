// The planner's record of one exact key and the order in which it takes
// them. Not installed.
#pragma once

#include "talvorn/core/KeyMode.h"

namespace talvorn::client_internal {

// An exact key to consider. build_rotation (always equal to rotation) is
// handed to the maker and finds the rotation's default key; rotation is 0
// for conjugation and multiplication keys.
struct PlannedKey {
  int rotation;
  int build_rotation;
  int level;  // the highest level among the requests merged into the key
  int index;  // its key-store index
  KeySwitchConfig config;
};

// Rotation ascending; then terminal and main counts descending, so that
// larger keys come first and may supersede smaller ones; then aux count
// ascending. Within a family no two keys tie (the index encodes all four).
inline bool PlanOrder(const PlannedKey& a, const PlannedKey& b) {
  if (a.rotation != b.rotation) return a.rotation < b.rotation;
  if (a.config.num_ter != b.config.num_ter) return a.config.num_ter > b.config.num_ter;
  if (a.config.num_main != b.config.num_main) return a.config.num_main > b.config.num_main;
  return a.config.num_aux < b.config.num_aux;
}

}  // namespace talvorn::client_internal
