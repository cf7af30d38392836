/*
 * Keeps every NPInfo built or copied through these members free of negative counts: construction,
 * copy construction and copy assignment all run CheckCounts, which stops through Fail on the first
 * negative count, and the subset tests compare the three counts pairwise.
 */
#include "talvorn/core/NPInfo.h"

#include "talvorn/core/Fail.h"

namespace talvorn {
namespace {

// The fixed order decides the message when several counts are negative; e.g. (-1, -2, 0) reports
// num_main.
void CheckCounts(int num_main, int num_ter, int num_aux) {
  if (num_main < 0) Fail("Negative num_main given");
  if (num_ter < 0) Fail("Negative num_ter given");
  if (num_aux < 0) Fail("Negative num_aux given");
}

}  // namespace

NPInfo::NPInfo(int num_main, int num_ter, int num_aux)
    : num_main(num_main), num_ter(num_ter), num_aux(num_aux) {
  CheckCounts(num_main, num_ter, num_aux);
}

NPInfo::NPInfo(const NPInfo& other)
    : num_main(other.num_main), num_ter(other.num_ter), num_aux(other.num_aux) {
  CheckCounts(other.num_main, other.num_ter, other.num_aux);
}

NPInfo& NPInfo::operator=(const NPInfo& other) {
  CheckCounts(other.num_main, other.num_ter, other.num_aux);
  num_main = other.num_main;
  num_ter = other.num_ter;
  num_aux = other.num_aux;
  return *this;
}

bool NPInfo::IsSubsetOf(const NPInfo& other) const {
  return num_main <= other.num_main && num_ter <= other.num_ter && num_aux <= other.num_aux;
}

bool NPInfo::IsSupersetOf(const NPInfo& other) const {
  return num_main >= other.num_main && num_ter >= other.num_ter && num_aux >= other.num_aux;
}

}  // namespace talvorn
