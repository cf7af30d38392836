// NPInfo: how many main, terminal and auxiliary primes a polynomial, key or
// level uses. Each count selects a prefix of its pool.
#pragma once

namespace talvorn {

struct NPInfo {
  int num_main;
  int num_ter;
  int num_aux;

  // Construction and copying check the counts (main, terminal, aux in that
  // order) and fail on the first negative one. Copies check the source and
  // write the target only after every check passed; there is no move form.
  NPInfo(int num_main, int num_ter, int num_aux);
  NPInfo(const NPInfo& other);
  NPInfo& operator=(const NPInfo& other);

  // Primes of the ciphertext modulus Q: main plus terminal.
  int GetNumQ() const { return num_main + num_ter; }
  // Limbs of a polynomial over this NPInfo.
  int GetNumTotal() const { return num_main + num_ter + num_aux; }

  // Each count at most (IsSubsetOf) or at least (IsSupersetOf) the other's.
  // They are not complements: (2,0,1) and (1,1,1) are neither.
  bool IsSubsetOf(const NPInfo& other) const;
  bool IsSupersetOf(const NPInfo& other) const;

  bool operator==(const NPInfo& other) const = default;

 protected:
  struct UncheckedTag {};
  // Stores the counts as given, negative ones included.
  NPInfo(UncheckedTag, int num_main, int num_ter, int num_aux)
      : num_main(num_main), num_ter(num_ter), num_aux(num_aux) {}
};

// The counts a transport record carries: stored as they arrived, negative
// ones included, and copied, moved and assigned without the checks, so that
// the receiver that turns the record into a live object is the one that
// judges them (AssertValidNP and its messages). Usable wherever a
// const NPInfo& is taken; converting it into a plain NPInfo checks as usual.
struct UncheckedNPInfo : NPInfo {
  UncheckedNPInfo() : NPInfo(UncheckedTag{}, 0, 0, 0) {}
  UncheckedNPInfo(int num_main, int num_ter, int num_aux)
      : NPInfo(UncheckedTag{}, num_main, num_ter, num_aux) {}
  // Implicit: a record takes the counts of a live object as they are.
  UncheckedNPInfo(const NPInfo& other)
      : NPInfo(UncheckedTag{}, other.num_main, other.num_ter, other.num_aux) {}
  UncheckedNPInfo(const UncheckedNPInfo& other)
      : NPInfo(UncheckedTag{}, other.num_main, other.num_ter, other.num_aux) {}
  UncheckedNPInfo& operator=(const NPInfo& other) {
    num_main = other.num_main;
    num_ter = other.num_ter;
    num_aux = other.num_aux;
    return *this;
  }
  UncheckedNPInfo& operator=(const UncheckedNPInfo& other) {
    return *this = static_cast<const NPInfo&>(other);
  }
};

}  // namespace talvorn
