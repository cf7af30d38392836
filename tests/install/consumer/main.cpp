/*
 * Exits 0 only if NPInfo(2, 1, 1) reports four total, otherwise 1.
 */
#include "talvorn/core/NPInfo.h"

int main() {
  talvorn::NPInfo np(2, 1, 1);
  return np.GetNumTotal() == 4 ? 0 : 1;
}
