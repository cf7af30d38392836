#include "talvorn/prng/Aes.h"

#include <bit>
#include <cstring>
#include <initializer_list>

#include "talvorn/prng/AesInternal.h"
#include "talvorn/prng/WipeInternal.h"

namespace talvorn::prng {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the block loads assume a little-endian host");

// Round constants in order; AES-128 uses the first 10, AES-256 the first 7.
constexpr uint8_t kRcon[14] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40,
                               0x80, 0x1b, 0x36, 0x6c, 0xd8, 0xab, 0x4d};

// Bit-plane layout. Plane b (b = 0 least significant) holds bit b of every
// byte of a group of four blocks; the byte in row r, column c of block k sits
// at bit 16r + 4c + k. So a row is one 16-bit field (rotating a plane right
// by 16 bits brings row r + 1 into row r) and a column is a nibble inside it.
// Wider lane types hold several such groups side by side.
//
// Two 64-bit lanes make eight blocks per pass: GCC's generic vectors compile
// to the baseline SSE2 registers of x86-64 and to scalar code elsewhere.
typedef uint64_t Lanes __attribute__((vector_size(16)));
constexpr int kGroupsPerLane = sizeof(Lanes) / sizeof(uint64_t);
constexpr int kBlocksPerPass = 4 * kGroupsPerLane;

template <typename W>
inline W Broadcast(uint64_t x) {
  if constexpr (sizeof(W) == sizeof(uint64_t)) {
    return x;
  } else {
    return W{} + x;
  }
}

template <int kShift, typename W>
inline W Rotr(W x) {
  return (x >> kShift) | (x << (64 - kShift));
}

template <bool kAffine, typename W>
inline W Xnor(W a, W b) {
  if constexpr (kAffine) {
    return ~(a ^ b);
  } else {
    return a ^ b;
  }
}

// SubBytes on the eight planes: the depth-16, 128-gate circuit of Boyar and
// Peralta, "A depth-16 circuit for the AES S-box" (2011), with U0 the most
// significant bit. kAffine false drops the final NOTs, which add the constant
// 0x63; the rounds fold that constant into their round keys instead.
template <bool kAffine, typename W>
inline void SubBytesSliced(W q[8]) {
  const W U0 = q[7], U1 = q[6], U2 = q[5], U3 = q[4];
  const W U4 = q[3], U5 = q[2], U6 = q[1], U7 = q[0];
  const W T1 = U0 ^ U3;
  const W T2 = U0 ^ U5;
  const W T3 = U0 ^ U6;
  const W T4 = U3 ^ U5;
  const W T5 = U4 ^ U6;
  const W T6 = T1 ^ T5;
  const W T7 = U1 ^ U2;
  const W T8 = U7 ^ T6;
  const W T9 = U7 ^ T7;
  const W T10 = T6 ^ T7;
  const W T11 = U1 ^ U5;
  const W T12 = U2 ^ U5;
  const W T13 = T3 ^ T4;
  const W T14 = T6 ^ T11;
  const W T15 = T5 ^ T11;
  const W T16 = T5 ^ T12;
  const W T17 = T9 ^ T16;
  const W T18 = U3 ^ U7;
  const W T19 = T7 ^ T18;
  const W T20 = T1 ^ T19;
  const W T21 = U6 ^ U7;
  const W T22 = T7 ^ T21;
  const W T23 = T2 ^ T22;
  const W T24 = T2 ^ T10;
  const W T25 = T20 ^ T17;
  const W T26 = T3 ^ T16;
  const W T27 = T1 ^ T12;
  const W M1 = T13 & T6;
  const W M2 = T23 & T8;
  const W M3 = T14 ^ M1;
  const W M4 = T19 & U7;
  const W M5 = M4 ^ M1;
  const W M6 = T3 & T16;
  const W M7 = T22 & T9;
  const W M8 = T26 ^ M6;
  const W M9 = T20 & T17;
  const W M10 = M9 ^ M6;
  const W M11 = T1 & T15;
  const W M12 = T4 & T27;
  const W M13 = M12 ^ M11;
  const W M14 = T2 & T10;
  const W M15 = M14 ^ M11;
  const W M16 = M3 ^ M2;
  const W M17 = M5 ^ T24;
  const W M18 = M8 ^ M7;
  const W M19 = M10 ^ M15;
  const W M20 = M16 ^ M13;
  const W M21 = M17 ^ M15;
  const W M22 = M18 ^ M13;
  const W M23 = M19 ^ T25;
  const W M24 = M22 ^ M23;
  const W M25 = M22 & M20;
  const W M26 = M21 ^ M25;
  const W M27 = M20 ^ M21;
  const W M28 = M23 ^ M25;
  const W M29 = M28 & M27;
  const W M30 = M26 & M24;
  const W M31 = M20 & M23;
  const W M32 = M27 & M31;
  const W M33 = M27 ^ M25;
  const W M34 = M21 & M22;
  const W M35 = M24 & M34;
  const W M36 = M24 ^ M25;
  const W M37 = M21 ^ M29;
  const W M38 = M32 ^ M33;
  const W M39 = M23 ^ M30;
  const W M40 = M35 ^ M36;
  const W M41 = M38 ^ M40;
  const W M42 = M37 ^ M39;
  const W M43 = M37 ^ M38;
  const W M44 = M39 ^ M40;
  const W M45 = M42 ^ M41;
  const W M46 = M44 & T6;
  const W M47 = M40 & T8;
  const W M48 = M39 & U7;
  const W M49 = M43 & T16;
  const W M50 = M38 & T9;
  const W M51 = M37 & T17;
  const W M52 = M42 & T15;
  const W M53 = M45 & T27;
  const W M54 = M41 & T10;
  const W M55 = M44 & T13;
  const W M56 = M40 & T23;
  const W M57 = M39 & T19;
  const W M58 = M43 & T3;
  const W M59 = M38 & T22;
  const W M60 = M37 & T20;
  const W M61 = M42 & T1;
  const W M62 = M45 & T4;
  const W M63 = M41 & T2;
  const W L0 = M61 ^ M62;
  const W L1 = M50 ^ M56;
  const W L2 = M46 ^ M48;
  const W L3 = M47 ^ M55;
  const W L4 = M54 ^ M58;
  const W L5 = M49 ^ M61;
  const W L6 = M62 ^ L5;
  const W L7 = M46 ^ L3;
  const W L8 = M51 ^ M59;
  const W L9 = M52 ^ M53;
  const W L10 = M53 ^ L4;
  const W L11 = M60 ^ L2;
  const W L12 = M48 ^ M51;
  const W L13 = M50 ^ L0;
  const W L14 = M52 ^ M61;
  const W L15 = M55 ^ L1;
  const W L16 = M56 ^ L0;
  const W L17 = M57 ^ L1;
  const W L18 = M58 ^ L8;
  const W L19 = M63 ^ L4;
  const W L20 = L0 ^ L1;
  const W L21 = L1 ^ L7;
  const W L22 = L3 ^ L12;
  const W L23 = L18 ^ L2;
  const W L24 = L15 ^ L9;
  const W L25 = L6 ^ L10;
  const W L26 = L7 ^ L9;
  const W L27 = L8 ^ L10;
  const W L28 = L11 ^ L14;
  const W L29 = L11 ^ L17;
  const W S0 = L6 ^ L24;
  const W S1 = Xnor<kAffine>(L16, L26);
  const W S2 = Xnor<kAffine>(L19, L28);
  const W S3 = L6 ^ L21;
  const W S4 = L20 ^ L22;
  const W S5 = L25 ^ L29;
  const W S6 = Xnor<kAffine>(L13, L27);
  const W S7 = Xnor<kAffine>(L6, L23);
  q[7] = S0;
  q[6] = S1;
  q[5] = S2;
  q[4] = S3;
  q[3] = S4;
  q[2] = S5;
  q[1] = S6;
  q[0] = S7;
}

// Rotates each 16-bit field (a row) right by 4 * kNibbles bits: column c + k
// of the row moves to column c.
template <int kNibbles, typename W>
inline W RotateFields(W x) {
  static_assert(kNibbles >= 0 && kNibbles < 4);
  if constexpr (kNibbles == 0) {
    return x;
  } else if constexpr (sizeof(W) == sizeof(uint64_t)) {
    constexpr uint64_t kLow = 0x0001000100010001ull * (0xFFFFu >> (4 * kNibbles));
    return ((x >> (4 * kNibbles)) & kLow) | ((x << (16 - 4 * kNibbles)) & ~kLow);
  } else {
    typedef uint16_t Fields __attribute__((vector_size(sizeof(W))));
    Fields f = reinterpret_cast<Fields>(x);
    f = (f >> (4 * kNibbles)) | (f << (16 - 4 * kNibbles));
    return reinterpret_cast<W>(f);
  }
}

// ShiftRows is not applied in the rounds: after s skipped ShiftRows the
// planes hold the state skewed, logical byte (r, c) at physical column
// (c + s r) mod 4 of row r. MixColumns then reads row r + j of a column from
// physical column c + s j of that row, and the round keys are stored skewed
// the same way. The skew only depends on the round number, so every round
// has its own compile-time variant; the last one undoes the skew.
//
// Row r + j aligned with row r, in skew s: rotate the rows by j fields, then
// the columns inside each row by s j.
template <int kSkew, int kRows, typename W>
inline W AlignRows(W x) {
  return RotateFields<(kSkew * kRows) % 4>(Rotr<16 * kRows>(x));
}

// out_r = 2 a_r + 3 a_{r+1} + a_{r+2} + a_{r+3} = 2 t_r + a_{r+1} + t_{r+2}
// with t_r = a_r + a_{r+1}. Doubling moves plane b to plane b + 1 and adds the
// top plane into the planes of 0x1B.
template <int kSkew, typename W>
inline void MixColumns(W q[8]) {
  W next[8], t[8];
  for (int b = 0; b < 8; ++b) {
    next[b] = AlignRows<kSkew, 1>(q[b]);
    t[b] = q[b] ^ next[b];
  }
  const W top = t[7];
  W twice[8] = {top, t[0] ^ top, t[1], t[2] ^ top, t[3] ^ top, t[4], t[5], t[6]};
  for (int b = 0; b < 8; ++b) q[b] = twice[b] ^ next[b] ^ AlignRows<kSkew, 2>(t[b]);
}

template <typename W>
inline void AddRoundKey(W q[8], const uint64_t* key) {
  for (int b = 0; b < 8; ++b) q[b] ^= Broadcast<W>(key[b]);
}

// Rounds kRound .. kRounds - 1 and the final round; round t works in skew
// t mod 4.
template <int kRound, int kRounds, typename W>
inline void EncryptRounds(W q[8], const uint64_t* keys) {
  SubBytesSliced<false>(q);
  if constexpr (kRound < kRounds) {
    MixColumns<kRound % 4>(q);
    AddRoundKey(q, keys + 8 * kRound);
    EncryptRounds<kRound + 1, kRounds>(q, keys);
  } else {
    AddRoundKey(q, keys + 8 * kRounds);
    // Logical column c of row r sits at physical column c + s r: rotate row r
    // right by s r columns.
    constexpr int kSkew = kRounds % 4;
    for (int b = 0; b < 8; ++b) {
      const W x = q[b];
      q[b] = (x & 0x000000000000FFFFull) | (RotateFields<kSkew % 4>(x) & 0x00000000FFFF0000ull) |
             (RotateFields<(2 * kSkew) % 4>(x) & 0x0000FFFF00000000ull) |
             (RotateFields<(3 * kSkew) % 4>(x) & 0xFFFF000000000000ull);
    }
  }
}

template <int kRounds, typename W>
inline void EncryptSliced(W q[8], const uint64_t* keys) {
  AddRoundKey(q, keys);
  EncryptRounds<1, kRounds>(q, keys);
}

// Exchanges the bits of a selected by mask << shift with the bits of b
// selected by mask.
inline void SwapMove(uint64_t& a, uint64_t& b, int shift, uint64_t mask) {
  uint64_t t = ((a >> shift) ^ b) & mask;
  b ^= t;
  a ^= t << shift;
}

// 8x8 bit transpose inside every byte position: afterwards bit 8j + i of word
// k is what bit 8j + k of word i was. Its own inverse.
inline void Transpose8(uint64_t w[8]) {
  for (int i : {0, 2, 4, 6}) SwapMove(w[i], w[i + 1], 1, 0x5555555555555555ull);
  for (int i : {0, 1, 4, 5}) SwapMove(w[i], w[i + 2], 2, 0x3333333333333333ull);
  for (int i : {0, 1, 2, 3}) SwapMove(w[i], w[i + 4], 4, 0x0F0F0F0F0F0F0F0Full);
}

// Bytes a0 a1 a2 a3 b0 b1 b2 b3 (least significant first) become
// a0 b0 a1 b1 a2 b2 a3 b3; SpreadColumns undoes it.
inline uint64_t InterleaveColumns(uint64_t x) {
  uint64_t t = ((x >> 16) ^ x) & 0x00000000FFFF0000ull;
  x ^= t ^ (t << 16);
  t = ((x >> 8) ^ x) & 0x0000FF000000FF00ull;
  return x ^ t ^ (t << 8);
}

inline uint64_t SpreadColumns(uint64_t x) {
  uint64_t t = ((x >> 8) ^ x) & 0x0000FF000000FF00ull;
  x ^= t ^ (t << 8);
  t = ((x >> 16) ^ x) & 0x00000000FFFF0000ull;
  return x ^ t ^ (t << 16);
}

// Four 16-byte blocks to the eight planes. Word 4c + k before the transpose
// holds columns c and c + 2 of block k with their bytes interleaved, so that
// the transpose lands byte (r, c) of block k at bit 16r + 4c + k.
inline void PackGroup(const uint8_t* in, uint64_t q[8]) {
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 2; ++c) {
      uint32_t low, high;
      std::memcpy(&low, in + 16 * k + 4 * c, 4);
      std::memcpy(&high, in + 16 * k + 4 * (c + 2), 4);
      q[4 * c + k] = InterleaveColumns(low | uint64_t{high} << 32);
    }
  }
  Transpose8(q);
}

inline void UnpackGroup(uint64_t q[8], uint8_t* out) {
  Transpose8(q);
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 2; ++c) {
      uint64_t x = SpreadColumns(q[4 * c + k]);
      uint32_t low = static_cast<uint32_t>(x), high = static_cast<uint32_t>(x >> 32);
      std::memcpy(out + 16 * k + 4 * c, &low, 4);
      std::memcpy(out + 16 * k + 4 * (c + 2), &high, 4);
    }
  }
}

// Encrypts kBlocksPerPass blocks from in to out (in == out allowed).
template <int kRounds>
void EncryptPass(const uint8_t* in, uint8_t* out, const uint64_t* keys) {
  uint64_t groups[kGroupsPerLane][8];
  for (int g = 0; g < kGroupsPerLane; ++g) PackGroup(in + 64 * g, groups[g]);
  Lanes q[8];
  for (int b = 0; b < 8; ++b) {
    uint64_t lanes[kGroupsPerLane];
    for (int g = 0; g < kGroupsPerLane; ++g) lanes[g] = groups[g][b];
    std::memcpy(&q[b], lanes, sizeof(Lanes));
  }
  EncryptSliced<kRounds>(q, keys);
  for (int b = 0; b < 8; ++b) {
    uint64_t lanes[kGroupsPerLane];
    std::memcpy(lanes, &q[b], sizeof(Lanes));
    for (int g = 0; g < kGroupsPerLane; ++g) groups[g][b] = lanes[g];
  }
  for (int g = 0; g < kGroupsPerLane; ++g) UnpackGroup(groups[g], out + 64 * g);
}

}  // namespace

uint32_t AesSubWord(uint32_t w) {
  // Byte i of w goes to bit i of every plane; the other bits stay zero.
  uint64_t q[8] = {};
  for (int b = 0; b < 8; ++b) {
    for (int i = 0; i < 4; ++i) q[b] |= uint64_t{(w >> (8 * i + b)) & 1} << i;
  }
  SubBytesSliced<true>(q);
  uint32_t out = 0;
  for (int b = 0; b < 8; ++b) {
    for (int i = 0; i < 4; ++i) out |= static_cast<uint32_t>((q[b] >> i) & 1) << (8 * i + b);
  }
  WipeBytes(q, sizeof(q));
  return out;
}

template <int KeyBytes>
AesCipher<KeyBytes>::AesCipher(const uint8_t* key) {
  constexpr int kNk = KeyBytes / 4;
  constexpr int kWords = 4 * (kRounds + 1);
  uint32_t w[kWords];
  std::memcpy(w, key, KeyBytes);
  for (int i = kNk; i < kWords; ++i) {
    uint32_t t = w[i - 1];
    if (i % kNk == 0) {
      // RotWord moves byte 1 to byte 0; Rcon goes into the first byte.
      t = AesSubWord(std::rotr(t, 8)) ^ kRcon[i / kNk - 1];
    } else if (kNk == 8 && i % kNk == 4) {
      t = AesSubWord(t);
    }
    w[i] = w[i - kNk] ^ t;
  }
  std::memcpy(round_keys_, w, sizeof(round_keys_));
  WipeBytes(w, sizeof(w));

  for (int round = 0; round <= kRounds; ++round) {
    // Byte (r, c) of the round key goes to column (c + s r) mod 4 of the
    // round's skew s (see EncryptRounds).
    const int skew = round % 4;
    uint8_t repeated[64];
    for (int k = 0; k < 4; ++k) {
      for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
          uint8_t byte = round_keys_[16 * round + 4 * c + r];
          if (round > 0) byte ^= 0x63;
          repeated[16 * k + 4 * ((c + skew * r) % 4) + r] = byte;
        }
      }
    }
    PackGroup(repeated, sliced_keys_ + 8 * round);
    WipeBytes(repeated, sizeof(repeated));
  }
}

template <int KeyBytes>
AesCipher<KeyBytes>::~AesCipher() {
  WipeBytes(round_keys_, sizeof(round_keys_));
  WipeBytes(sliced_keys_, sizeof(sliced_keys_));
}

template <int KeyBytes>
void AesCipher<KeyBytes>::EncryptBlock(const uint8_t* in, uint8_t* out) const {
  EncryptBlocks(in, out, 1);
}

template <int KeyBytes>
void AesCipher<KeyBytes>::EncryptBlocks(const uint8_t* in, uint8_t* out, int64_t blocks) const {
  for (; blocks >= kBlocksPerPass; blocks -= kBlocksPerPass) {
    EncryptPass<kRounds>(in, out, sliced_keys_);
    in += 16 * kBlocksPerPass;
    out += 16 * kBlocksPerPass;
  }
  if (blocks > 0) {
    uint8_t tail[16 * kBlocksPerPass] = {};
    std::memcpy(tail, in, 16 * blocks);
    EncryptPass<kRounds>(tail, tail, sliced_keys_);
    std::memcpy(out, tail, 16 * blocks);
    WipeBytes(tail, sizeof(tail));
  }
}

template class AesCipher<16>;
template class AesCipher<32>;

}  // namespace talvorn::prng
