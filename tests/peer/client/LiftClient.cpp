// The library's side of a measurement: what a digit lifted to [0, Q_i)
// instead of (-Q_i/2, Q_i/2] costs in one rotation at the top level of the
// README's sets (N = 2^16, 32768 slots).
//   lift_client send DIR WIDTH SAMPLE     writes the set, a seeded ciphertext
//                                         of values in [-1, 1] at the top
//                                         level and the rotation key by 1 for
//                                         that level (keys/0.bin)
//   lift_client receive DIR WIDTH SAMPLE  decrypts DIR/centred.bin and
//                                         DIR/uncentred.bin (the evaluator's
//                                         two rotations) and prints the
//                                         largest and the mean slot error of
//                                         each against the rotated values
// SAMPLE (a small number) chooses the secret seed and the values; both runs
// rebuild the same key holder.
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "talvorn/client/ClientContext.h"
#include "talvorn/client/UserInterface.h"
#include "talvorn/core/Parameter.h"
#include "talvorn/transfer/Transfer.h"

namespace {

// The README's program's primes: the 13 largest below 2^60 (2^31) that are
// 1 mod 2^17, base scale 2^60 (2^31).
template <typename T>
struct ReadmeSet;
template <>
struct ReadmeSet<uint64_t> {
  static constexpr int kScaleBits = 60;
  // Two terminal, eight main and three auxiliary primes; the 32-bit set below keeps the same
  // counts, so the fixed level range in ReadmeParameter fits both.
  static inline const std::vector<uint64_t> terminal = {1152921504606584833ull,
                                                        1152921504598720513ull};
  static inline const std::vector<uint64_t> main = {1152921504597016577ull, 1152921504595968001ull,
                                                    1152921504592822273ull, 1152921504592429057ull,
                                                    1152921504589938689ull, 1152921504586530817ull,
                                                    1152921504583647233ull, 1152921504581419009ull};
  static inline const std::vector<uint64_t> aux = {1152921504580894721ull, 1152921504578666497ull,
                                                   1152921504578273281ull};
};
template <>
struct ReadmeSet<uint32_t> {
  static constexpr int kScaleBits = 31;
  static inline const std::vector<uint32_t> terminal = {2147352577u, 2146959361u};
  static inline const std::vector<uint32_t> main = {2146041857u, 2144468993u, 2142502913u,
                                                    2135818241u, 2135162881u, 2135031809u,
                                                    2134638593u, 2132279297u};
  static inline const std::vector<uint32_t> aux = {2130706433u, 2130444289u, 2128740353u};
};

// Builds the same set on every call, so Send and Receive, run as separate processes, agree on it
// without Receive reading parameter.bin; log degree 16 gives N = 2^16.
template <typename T>
std::unique_ptr<talvorn::Parameter<T>> ReadmeParameter() {
  using Set = ReadmeSet<T>;
  std::vector<std::pair<int, int>> levels;
  // Nine entries, (0, 2) to (8, 2); the bound 8 is the size of Set::main in both specializations.
  for (int m = 0; m <= 8; ++m) levels.emplace_back(m, 2);
  return std::make_unique<talvorn::Parameter<T>>(16, std::ldexp(1.0, Set::kScaleBits), 1, levels,
                                                 Set::main, Set::aux, Set::terminal,
                                                 std::pair{0, 1}, -1, talvorn::kStandard);
}

talvorn::prng::Seed SecretSeed(int sample) {
  talvorn::prng::Seed seed;
  // Byte i is i + 31 * sample cut to 8 bits, e.g. sample 2 gives 62, 63, 64, ...; the same sample
  // rebuilds the same seed in both runs.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i + 31 * sample);
  return seed;
}

// Values in [-1, 1] in every slot, real and imaginary parts.
void Values(int slots, int sample, std::vector<double>& re, std::vector<double>& im) {
  // Seeded by sample alone, so Receive redraws exactly the values Send encrypted; draws alternate
  // real then imaginary per slot, and changing that order changes every value.
  std::mt19937_64 draw(static_cast<uint64_t>(sample));
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  re.resize(static_cast<size_t>(slots));
  im.resize(static_cast<size_t>(slots));
  for (int i = 0; i < slots; ++i) {
    re[static_cast<size_t>(i)] = uniform(draw);
    im[static_cast<size_t>(i)] = uniform(draw);
  }
}

template <typename T>
int Send(const std::string& dir, int sample) {
  const auto parameter = ReadmeParameter<T>();
  const auto context = talvorn::ClientContext<T>::Create(*parameter);
  // Rebuilt in Receive with the same arguments and seed, and the decryption there depends on that
  // match.
  talvorn::UserInterface<T> holder(context, true, talvorn::prng::kShake128, false,
                                   SecretSeed(sample));
  // Prepares the one rotation, by 1, that the evaluator needs, for the top level only.
  holder.PrepareRotationKey(1, parameter->NativeSecretId(), parameter->max_level_, false,
                            talvorn::kLevelSpecific);
  const auto proto = talvorn::WireSerializer::kProto;
  talvorn::WriteBytesToFile(dir + "/parameter.bin",
                            talvorn::SendParameter(proto, *parameter, false, 0, 0));
  std::vector<double> re, im;
  Values(parameter->GetMaxNumSlots(), sample, re, im);
  talvorn::Ciphertext<T> ct = context->NewCiphertext(talvorn::NPInfo(0, 0, 0), false);
  holder.EncryptMessage(ct, re, im, parameter->max_level_);
  talvorn::WriteBytesToFile(dir + "/ciphertext.bin",
                            talvorn::SendCiphertext(proto, *parameter, ct, false, 0));
  std::filesystem::create_directories(dir + "/keys");
  const auto keys = talvorn::SendEvkMap(proto, *parameter, holder.GetEvkMap());
  // The map must yield exactly one entry; otherwise Send returns 1 without writing keys/0.bin.
  if (keys.size() != 1) return 1;
  talvorn::WriteBytesToFile(dir + "/keys/0.bin", keys[0].wire);
  return 0;
}

template <typename T>
int Receive(const std::string& dir, int sample) {
  const auto parameter = ReadmeParameter<T>();
  const auto context = talvorn::ClientContext<T>::Create(*parameter);
  const talvorn::UserInterface<T> holder(context, true, talvorn::prng::kShake128, false,
                                         SecretSeed(sample));
  const int slots = parameter->GetMaxNumSlots();
  std::vector<double> re, im;
  Values(slots, sample, re, im);
  // The line is built in pieces: each file appends its part, and the closing newline comes after
  // the loop.
  std::printf("sample %d, %zu-bit words", sample, 8 * sizeof(T));
  // Both files are compared against the same expected rotation, so the two lifts differ only in
  // their printed errors.
  for (const char* name : {"centred", "uncentred"}) {
    const talvorn::ReceivedCiphertext<T> answer = talvorn::ReceiveCiphertext(
        *parameter, talvorn::ReadBytesFromFile(dir + "/" + name + ".bin"));
    std::vector<double> re_out, im_out;
    holder.DecryptMessage(re_out, im_out, answer.ciphertext);
    // Both accumulators restart for each file.
    double largest = 0, sum = 0;
    for (int j = 0; j < slots; ++j) {
      // A rotation by 1 moves input slot j + 1 to output slot j, wrapping: with 32768 slots,
      // output 32767 is compared with input 0.
      const size_t from = static_cast<size_t>((j + 1) % slots), to = static_cast<size_t>(j);
      // The error is the modulus of the complex difference, real and imaginary parts together.
      const double error =
          std::abs(std::complex<double>(re_out[to] - re[from], im_out[to] - im[from]));
      largest = std::fmax(largest, error);
      sum += error;
    }
    // Printed as base-2 logarithms; an exact match gives log2(0), shown as -inf.
    std::printf("; %s: largest error 2^%.2f, mean 2^%.2f", name, std::log2(largest),
                std::log2(sum / slots));
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Anything but exactly four arguments leaves mode empty and falls through to the usage message
  // and exit code 2.
  const std::string mode = argc == 5 ? argv[1] : "";
  const std::string width = argc == 5 ? argv[3] : "";
  // atoi returns 0 for a non-numeric SAMPLE, so such a run uses sample 0 rather than failing.
  const int sample = argc == 5 ? std::atoi(argv[4]) : 0;
  const bool wide = width == "64";
  if ((mode == "send" || mode == "receive") && (wide || width == "32")) {
    if (mode == "send")
      return wide ? Send<uint64_t>(argv[2], sample) : Send<uint32_t>(argv[2], sample);
    return wide ? Receive<uint64_t>(argv[2], sample) : Receive<uint32_t>(argv[2], sample);
  }
  std::fprintf(stderr, "usage: lift_client send|receive DIR 64|32 SAMPLE\n");
  return 2;
}
