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
};

}  // namespace talvorn
