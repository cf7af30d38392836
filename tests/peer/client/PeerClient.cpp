// The library's side of a session with an evaluator written in another
// language, through files in a directory:
//   peer_client send DIR WIDTH     writes the parameter set, a seeded
//                                  ciphertext of a known message and the
//                                  seeded multiplication key (protobuf
//                                  bodies), and the same ciphertext and key
//                                  with A in full, as the library expands it
//   peer_client receive DIR WIDTH  receives the evaluator's answer and checks
//                                  that it decrypts to twice the message
// WIDTH is the word width, 64 or 32, which the evaluator is told apart from
// the files. Both runs rebuild the same key holder from a fixed secret seed
// on the parameter set of DIR/parameter.bin.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "talvorn/client/ClientContext.h"
#include "talvorn/client/UserInterface.h"
#include "talvorn/core/Parameter.h"
#include "talvorn/transfer/Transfer.h"

namespace {

// Parameter sets at N = 2^12 whose primes (1 mod 2^13) differ in bit length
// from limb to limb, so that a peer using a limb's prime in the wrong place
// draws other words: the largest primes of their size (hardly a rejection)
// beside the smallest above a power of two (about half the draws rejected),
// and on 32-bit words a 24-bit prime drawn 3 bytes at a time. 2 terminal,
// 3 main and 2 auxiliary primes; the first terminal and auxiliary primes
// keep the dense-to-sparse key within its 120 bits. Budget raised to the
// whole modulus: test sets, not secure ones.
template <typename T>
struct PrimeSet;
template <>
struct PrimeSet<uint64_t> {
  static constexpr int kScaleBits = 60;
  static constexpr double kBudgetBits = 420;
  static inline const std::vector<uint64_t> terminal = {1152921504606830593ull,
                                                        36028797018972161ull};
  static inline const std::vector<uint64_t> main = {18014398509309953ull, 562949954093057ull,
                                                    288230376151130113ull};
  static inline const std::vector<uint64_t> aux = {1152921504606748673ull, 288230376151760897ull};
};
template <>
struct PrimeSet<uint32_t> {
  static constexpr int kScaleBits = 30;
  static constexpr double kBudgetBits = 210;
  static inline const std::vector<uint32_t> terminal = {1073692673u, 134250497u};
  static inline const std::vector<uint32_t> main = {2147377153u, 8404993u, 67084289u};
  static inline const std::vector<uint32_t> aux = {1073668097u, 268460033u};
};

constexpr uint32_t kCiphertextIndex = 7;

// Test vector: slot i holds (sin i, cos i) / 2.
void Message(int slots, std::vector<double>& re, std::vector<double>& im) {
  re.resize(static_cast<size_t>(slots));
  im.resize(static_cast<size_t>(slots));
  for (int i = 0; i < slots; ++i) {
    re[static_cast<size_t>(i)] = 0.5 * std::sin(i);
    im[static_cast<size_t>(i)] = 0.5 * std::cos(i);
  }
}

template <typename T>
void WriteParameter(const std::string& dir) {
  using Set = PrimeSet<T>;
  std::vector<std::pair<int, int>> levels;
  for (int m = 0; m <= static_cast<int>(Set::main.size()); ++m) levels.emplace_back(m, 2);
  talvorn::Parameter<T> parameter(12, std::ldexp(1.0, Set::kScaleBits), 1, levels, Set::main,
                                  Set::aux, Set::terminal, {0, 1}, -1, talvorn::kStandard);
  parameter.SetMaxLogPQ(Set::kBudgetBits);
  talvorn::WriteBytesToFile(
      dir + "/parameter.bin",
      talvorn::SendParameter(talvorn::WireSerializer::kProto, parameter, false, 0, 0));
}

talvorn::prng::Seed SecretSeed() {
  talvorn::prng::Seed seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i + 1);
  return seed;
}

template <typename T>
struct Session {
  // Behind a pointer: the context keeps the parameter set's address.
  std::unique_ptr<talvorn::ParameterFile<T>> file;
  std::shared_ptr<talvorn::ClientContext<T>> context;
  std::unique_ptr<talvorn::UserInterface<T>> holder;

  const talvorn::Parameter<T>& parameter() const { return file->parameter; }
};

template <typename T>
Session<T> Open(const std::string& dir, bool basic_keys) {
  Session<T> s;
  s.file = std::make_unique<talvorn::ParameterFile<T>>(
      talvorn::ReceiveParameter<T>(talvorn::ReadBytesFromFile(dir + "/parameter.bin")));
  s.context = talvorn::ClientContext<T>::Create(s.parameter());
  s.holder = std::make_unique<talvorn::UserInterface<T>>(s.context, true, talvorn::prng::kShake128,
                                                         basic_keys, SecretSeed());
  return s;
}

template <typename T>
int Send(const std::string& dir) {
  WriteParameter<T>(dir);
  Session<T> s = Open<T>(dir, true);
  const talvorn::Parameter<T>& parameter = s.parameter();
  const auto proto = talvorn::WireSerializer::kProto;

  std::vector<double> re, im;
  Message(parameter.GetMaxNumSlots(), re, im);
  talvorn::Ciphertext<T> ct = s.context->NewCiphertext(talvorn::NPInfo(0, 0, 0), false);
  s.holder->EncryptMessage(ct, re, im, parameter.max_level_);
  const std::string ct_wire =
      talvorn::SendCiphertext(proto, parameter, ct, false, kCiphertextIndex);
  talvorn::WriteBytesToFile(dir + "/ciphertext.bin", ct_wire);
  // Received, A is expanded: sent again, it goes in full.
  const talvorn::ReceivedCiphertext<T> expanded = talvorn::ReceiveCiphertext(parameter, ct_wire);
  talvorn::WriteBytesToFile(
      dir + "/ciphertext-full.bin",
      talvorn::SendCiphertext(proto, parameter, expanded.ciphertext, false, kCiphertextIndex));

  const talvorn::EvkIndex mult{talvorn::EvkMap<T>::kMultiplicationKeyIndex,
                               parameter.NativeSecretId()};
  const std::string key_wire =
      talvorn::SendEvaluationKey(proto, parameter, s.holder->GetEvkMap().at(mult), mult.index);
  talvorn::WriteBytesToFile(dir + "/key.bin", key_wire);
  const talvorn::ReceivedEvaluationKey<T> key = talvorn::ReceiveEvaluationKey(parameter, key_wire);
  talvorn::WriteBytesToFile(dir + "/key-full.bin",
                            talvorn::SendEvaluationKey(proto, parameter, key.key, mult.index));

  const talvorn::NPInfo np = ct.GetNP();
  std::printf(
      "client: N = 2^%d, %zu-bit words, ciphertext at level %d (%d main + %d terminal "
      "primes), %zu bytes with A as its seed; multiplication key of %d digits, %zu "
      "bytes\n",
      parameter.log_degree_, 8 * sizeof(T), parameter.max_level_, np.num_main, np.num_ter,
      ct_wire.size(), key.key.GetBeta(), key_wire.size());
  return 0;
}

template <typename T>
int Receive(const std::string& dir) {
  Session<T> s = Open<T>(dir, false);
  const talvorn::ReceivedCiphertext<T> answer =
      talvorn::ReceiveCiphertext(s.parameter(), talvorn::ReadBytesFromFile(dir + "/answer.bin"));
  std::vector<double> re, im, re_out, im_out;
  Message(s.parameter().GetMaxNumSlots(), re, im);
  s.holder->DecryptMessage(re_out, im_out, answer.ciphertext);
  if (re_out.size() != re.size() || im_out.size() != im.size()) {
    std::printf("client: the answer decrypts to %zu slots, expected %zu\n", re_out.size(),
                re.size());
    return 1;
  }
  double worst = 0;
  for (size_t i = 0; i < re.size(); ++i) {
    worst = std::fmax(worst, std::fabs(re_out[i] - 2 * re[i]));
    worst = std::fmax(worst, std::fabs(im_out[i] - 2 * im[i]));
  }
  // Fresh noise stays far below 2^20 in units of the scale's reciprocal; a
  // wrong answer is off by about the message itself.
  const double tolerance = std::ldexp(1.0, 20) / answer.ciphertext.GetScale();
  std::printf(
      "client: answer index %u, A %s; decrypted %zu slots, largest error against twice "
      "the message %.3g (tolerance %.3g)\n",
      answer.index, answer.ax_seeded ? "as a seed" : "in full", re_out.size(), worst, tolerance);
  return answer.index == kCiphertextIndex && !answer.ax_seeded && worst < tolerance ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[1] : "";
  const std::string width = argc == 4 ? argv[3] : "";
  const bool wide = width == "64";
  if ((mode == "send" || mode == "receive") && (wide || width == "32")) {
    if (mode == "send") return wide ? Send<uint64_t>(argv[2]) : Send<uint32_t>(argv[2]);
    return wide ? Receive<uint64_t>(argv[2]) : Receive<uint32_t>(argv[2]);
  }
  std::fprintf(stderr, "usage: peer_client send|receive DIR 64|32\n");
  return 2;
}
