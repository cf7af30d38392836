// The library's side of a session with an evaluator written in another
// language, through files in a directory:
//   peer_client send DIR WIDTH RING     writes the parameter set, a seeded
//                                       ciphertext of a known message at the
//                                       top level and one at level 1, the
//                                       seeded multiplication key and the
//                                       whole key map (a rotation key by 1
//                                       included), plain values and the
//                                       library's plaintexts of them (one
//                                       with a slot period), and the
//                                       ciphertext and key again with A in
//                                       full, as the library expands them
//   peer_client receive DIR WIDTH RING  takes the evaluator's answers from
//                                       DIR/inbox until a call returns
//                                       nothing and checks what each decrypts
//                                       to (the index tells them apart), and
//                                       that the unfinished temporary the
//                                       evaluator left there stays
// WIDTH is the word width, 64 or 32, which the evaluator finds out from the
// parameter set; RING is standard or conjugate-invariant. Both runs rebuild
// the same key holder from a fixed secret seed on the parameter set of
// DIR/parameter.bin.
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "talvorn/client/ClientContext.h"
#include "talvorn/client/UserInterface.h"
#include "talvorn/core/Parameter.h"
#include "talvorn/transfer/Transfer.h"

namespace {

// Parameter sets whose primes (1 mod 2^13: N = 2^12 on the standard ring,
// 2^11 on the conjugate-invariant one) differ in bit length from limb to
// limb, so that a peer using a limb's prime in the wrong place draws other
// words: the largest primes of their size (hardly a rejection) beside the
// smallest above a power of two (about half the draws rejected), and on
// 32-bit words a 24-bit prime drawn 3 bytes at a time. 2 terminal, 3 main
// and 2 auxiliary primes; the first terminal and auxiliary primes keep the
// dense-to-sparse key within its 120 bits. Budget raised to the whole
// modulus: test sets, not secure ones.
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

// Tag indices of what the client sends, and of the evaluator's answers.
constexpr uint32_t kCiphertextIndex = 7;      // the top-level ciphertext; answer: it doubled
constexpr uint32_t kSeededEchoIndex = 8;      // it as sent, A as its seed
constexpr uint32_t kWrongSeedIndex = 9;       // it with its seed changed
constexpr uint32_t kRotationIndex = 10;       // it rotated by 1
constexpr uint32_t kLowCiphertextIndex = 11;  // the level-1 ciphertext; answer: it rotated by 1
constexpr uint32_t kDenseToSparseIndex = 12;  // it on the short base under the sparse secret
constexpr uint32_t kSparseToDenseIndex = 13;  // that back under the dense secret
constexpr uint32_t kPlainValuesIndex = 14;    // plain values; answer: the ciphertext plus them
constexpr uint32_t kPackedValuesIndex = 15;   // plain values with a slot period

bool IsConjugateInvariant(const std::string& ring) { return ring == "conjugate-invariant"; }

using Slots = std::vector<std::complex<double>>;

// Test vectors, slot i: the message (sin i, cos i) / 2 and the plain values
// (cos 3i, sin 2i) / 4; their real parts alone on the conjugate-invariant
// ring.
Slots Message(int slots, bool real) {
  Slots m;
  for (int i = 0; i < slots; ++i) m.emplace_back(0.5 * std::sin(i), real ? 0.0 : 0.5 * std::cos(i));
  return m;
}
Slots PlainValues(int slots, bool real) {
  Slots v;
  for (int i = 0; i < slots; ++i) {
    v.emplace_back(0.25 * std::cos(3 * i), real ? 0.0 : 0.25 * std::sin(2 * i));
  }
  return v;
}
// Eight values of which the first four repeat with period 4.
constexpr int kPackedCount = 8;
constexpr int kSlotPeriod = 4;
Slots PackedValues(bool real) {
  Slots v;
  for (int i = 0; i < kPackedCount; ++i) v.emplace_back(0.125 * (i + 1), real ? 0.0 : -0.0625 * i);
  return v;
}

void Split(const Slots& slots, bool real, std::vector<double>& re, std::vector<double>& im) {
  re.clear();
  im.clear();
  for (const auto& z : slots) {
    re.push_back(z.real());
    if (!real) im.push_back(z.imag());
  }
}

template <typename T>
void WriteParameter(const std::string& dir, bool conjugate_invariant) {
  using Set = PrimeSet<T>;
  std::vector<std::pair<int, int>> levels;
  for (int m = 0; m <= static_cast<int>(Set::main.size()); ++m) levels.emplace_back(m, 2);
  talvorn::Parameter<T> parameter(
      conjugate_invariant ? 11 : 12, std::ldexp(1.0, Set::kScaleBits), 1, levels, Set::main,
      Set::aux, Set::terminal, {0, 1}, -1,
      conjugate_invariant ? talvorn::kConjugateInvariant : talvorn::kStandard);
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
talvorn::Ciphertext<T> Encrypt(const Session<T>& s, const Slots& message, int level) {
  std::vector<double> re, im;
  Split(message, s.parameter().IsConjugateInvariant(), re, im);
  talvorn::Ciphertext<T> ct = s.context->NewCiphertext(talvorn::NPInfo(0, 0, 0), false);
  s.holder->EncryptMessage(ct, re, im, level);
  return ct;
}

// Plain values at the top level, and the library's own plaintext of them.
template <typename T>
void SendValues(const Session<T>& s, const std::string& dir, const std::string& name,
                const Slots& values, int slot_period, uint32_t index) {
  const talvorn::Parameter<T>& parameter = s.parameter();
  const int level = parameter.max_level_;
  std::vector<double> re, im;
  Split(values, parameter.IsConjugateInvariant(), re, im);
  talvorn::WriteBytesToFile(dir + "/" + name + "-values.bin",
                            talvorn::SendPlainValues(talvorn::WireSerializer::kProto, parameter, re,
                                                     im, level, 0, slot_period, index));
  talvorn::Plaintext<T> pt = s.context->NewPlaintext(talvorn::NPInfo(0, 0, 0));
  s.context->GetEncoder().EncodeSlots(pt, level, parameter.GetScale(level), re, im, 0, slot_period);
  talvorn::WriteBytesToFile(
      dir + "/" + name + "-plaintext.bin",
      talvorn::SendPlaintext(talvorn::WireSerializer::kProto, parameter, pt, level, index));
}

template <typename T>
int Send(const std::string& dir, bool conjugate_invariant) {
  WriteParameter<T>(dir, conjugate_invariant);
  Session<T> s = Open<T>(dir, true);
  const talvorn::Parameter<T>& parameter = s.parameter();
  const auto proto = talvorn::WireSerializer::kProto;
  const int slots = parameter.GetMaxNumSlots();
  const int top = parameter.max_level_;
  s.holder->PrepareRotationKey(1, parameter.NativeSecretId(), top, false, talvorn::kLevelSpecific);

  const talvorn::Ciphertext<T> ct = Encrypt(s, Message(slots, conjugate_invariant), top);
  const std::string ct_wire =
      talvorn::SendCiphertext(proto, parameter, ct, false, kCiphertextIndex);
  talvorn::WriteBytesToFile(dir + "/ciphertext.bin", ct_wire);
  // Received, A is expanded: sent again, it goes in full.
  const talvorn::ReceivedCiphertext<T> expanded = talvorn::ReceiveCiphertext(parameter, ct_wire);
  talvorn::WriteBytesToFile(
      dir + "/ciphertext-full.bin",
      talvorn::SendCiphertext(proto, parameter, expanded.ciphertext, false, kCiphertextIndex));
  talvorn::WriteBytesToFile(
      dir + "/ciphertext-low.bin",
      talvorn::SendCiphertext(proto, parameter, Encrypt(s, Message(slots, conjugate_invariant), 1),
                              false, kLowCiphertextIndex));

  const talvorn::EvkIndex mult{talvorn::EvkMap<T>::kMultiplicationKeyIndex,
                               parameter.NativeSecretId()};
  const std::string key_wire =
      talvorn::SendEvaluationKey(proto, parameter, s.holder->GetEvkMap().at(mult), mult.index);
  talvorn::WriteBytesToFile(dir + "/key.bin", key_wire);
  const talvorn::ReceivedEvaluationKey<T> key = talvorn::ReceiveEvaluationKey(parameter, key_wire);
  talvorn::WriteBytesToFile(dir + "/key-full.bin",
                            talvorn::SendEvaluationKey(proto, parameter, key.key, mult.index));
  std::filesystem::create_directories(dir + "/keys");
  int n = 0;
  for (const auto& entry : talvorn::SendEvkMap(proto, parameter, s.holder->GetEvkMap())) {
    talvorn::WriteBytesToFile(dir + "/keys/" + std::to_string(n++) + ".bin", entry.wire);
  }

  SendValues(s, dir, "plain", PlainValues(slots, conjugate_invariant), 0, kPlainValuesIndex);
  SendValues(s, dir, "packed", PackedValues(conjugate_invariant), kSlotPeriod, kPackedValuesIndex);

  const talvorn::NPInfo np = ct.GetNP();
  std::printf(
      "client: N = 2^%d (%s ring), %zu-bit words, ciphertext at level %d (%d main + %d "
      "terminal primes), %zu bytes with A as its seed; multiplication key of %d digits, "
      "%zu bytes; %d keys in the map\n",
      parameter.log_degree_, conjugate_invariant ? "conjugate-invariant" : "standard",
      8 * sizeof(T), top, np.num_main, np.num_ter, ct_wire.size(), key.key.GetBeta(),
      key_wire.size(), n);
  return 0;
}

// What an answer must decrypt to, and how close. The tolerances are in
// units of the reciprocal of the answer's scale: fresh noise (and the doubles
// of decoding) stays below 2^11 of them, a switch with these sets' keys below
// 2^15; a wrong answer is off by about the message itself, 2^24 or more.
struct Expected {
  const char* what;
  Slots values;
  double units;
  bool wrong;  // decrypts to noise: must be off by more than the message
};

Slots Rotated(const Slots& m) {
  Slots r(m.begin() + 1, m.end());
  r.push_back(m.front());
  return r;
}

Slots Sum(Slots a, const Slots& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
  return a;
}

template <typename T>
int Receive(const std::string& dir, bool conjugate_invariant) {
  Session<T> s = Open<T>(dir, false);
  const talvorn::Parameter<T>& parameter = s.parameter();
  s.holder->PrepareMainSecret(parameter.SparseSecretId());  // decrypts the switched answer
  const int slots = parameter.GetMaxNumSlots();
  const Slots m = Message(slots, conjugate_invariant);
  std::map<uint32_t, Expected> expected = {
      {kCiphertextIndex, {"the ciphertext doubled, index lists empty", Sum(m, m), 0x1p14, false}},
      {kSeededEchoIndex, {"the ciphertext as sent, A as its seed", m, 0x1p14, false}},
      {kWrongSeedIndex, {"its seed changed: accepted, noise", m, 0, true}},
      {kRotationIndex, {"rotated by 1 at the top level", Rotated(m), 0x1p17, false}},
      {kLowCiphertextIndex, {"level 1 rotated by the top-level key", Rotated(m), 0x1p17, false}},
      {kDenseToSparseIndex, {"on the short base, under the sparse secret", m, 0x1p17, false}},
      {kSparseToDenseIndex, {"back under the dense secret, folded key", m, 0x1p17, false}},
      {kPlainValuesIndex,
       {"plus the plain values, encoded by the evaluator",
        Sum(m, PlainValues(slots, conjugate_invariant)), 0x1p14, false}},
  };

  // The evaluator's answers arrive in the inbox under names of its own; a
  // consumer that wants them all calls until a call returns nothing.
  const std::string inbox = dir + "/inbox";
  std::vector<std::string> answers;
  for (;;) {
    std::vector<std::string> batch = talvorn::ReceiveFilesFromDir(inbox);
    if (batch.empty()) break;
    for (std::string& answer : batch) answers.push_back(std::move(answer));
  }
  bool ok = answers.size() == expected.size();
  for (const std::string& wire : answers) {
    const talvorn::ReceivedCiphertext<T> answer = talvorn::ReceiveCiphertext(parameter, wire);
    const auto found = expected.find(answer.index);
    if (found == expected.end()) {
      std::printf("client: an answer of unknown index %u\n", answer.index);
      ok = false;
      continue;
    }
    const Expected& e = found->second;
    std::vector<double> re, im;
    s.holder->DecryptMessage(re, im, answer.ciphertext);
    double worst = re.size() == e.values.size() ? 0 : INFINITY;
    for (size_t i = 0; i < re.size() && i < e.values.size(); ++i) {
      worst = std::fmax(worst, std::abs(std::complex<double>(re[i], im[i]) - e.values[i]));
    }
    const double tolerance = e.units / answer.ciphertext.GetScale();
    const bool passed = e.wrong ? worst > 0.5 : worst < tolerance;
    const talvorn::NPInfo np = answer.ciphertext.GetNP();
    std::printf(
        "client: answer %u (%s): %d main + %d terminal limbs, secret %d, A %s; largest "
        "error %.3g (%s %.3g)%s\n",
        answer.index, e.what, np.num_main, np.num_ter,
        static_cast<int>(answer.ciphertext.GetSecretId()),
        answer.ax_seeded ? "as a seed" : "in full", worst, e.wrong ? "above" : "tolerance",
        e.wrong ? 0.5 : tolerance, passed ? "" : "  FAILED");
    ok = ok && passed;
    expected.erase(found);
  }
  for (const auto& [index, e] : expected) std::printf("client: no answer %u (%s)\n", index, e.what);

  // Only the unfinished temporary is left, under its name.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(inbox)) {
    left.push_back(entry.path().filename().string());
  }
  const bool temporary_stays =
      left.size() == 1 && left[0].find(".talvorn-tmp.") != std::string::npos;
  std::printf("client: %zu answers taken in; left in the inbox: %s\n", answers.size(),
              temporary_stays ? left[0].c_str() : "something else");
  return ok && expected.empty() && temporary_stays ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 5 ? argv[1] : "";
  const std::string width = argc == 5 ? argv[3] : "";
  const std::string ring = argc == 5 ? argv[4] : "";
  const bool wide = width == "64";
  const bool ci = IsConjugateInvariant(ring);
  if ((mode == "send" || mode == "receive") && (wide || width == "32") &&
      (ci || ring == "standard")) {
    if (mode == "send") return wide ? Send<uint64_t>(argv[2], ci) : Send<uint32_t>(argv[2], ci);
    return wide ? Receive<uint64_t>(argv[2], ci) : Receive<uint32_t>(argv[2], ci);
  }
  std::fprintf(stderr, "usage: peer_client send|receive DIR 64|32 standard|conjugate-invariant\n");
  return 2;
}
