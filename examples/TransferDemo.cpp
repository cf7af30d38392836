// Both sides of a session through files in a temporary directory, at
// N = 2^16 with 64-bit words: the evaluator side writes its parameter set;
// the client receives it, makes its keys (the basic keys and a planned set of
// rotations), sends the key map and an encrypted message as files; the
// evaluator side receives them, checks the keys, doubles the ciphertext and
// sends it back; the client decrypts it. Prints what travelled (seeded
// against full sizes), how long each step took, the minor page faults it
// took (memory touched for the first time) and the precision.
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "talvorn/arith/PrecisionStats.h"
#include "talvorn/client/ClientContext.h"
#include "talvorn/client/EvkRequest.h"
#include "talvorn/client/UserInterface.h"
#include "talvorn/core/Parameter.h"
#include "talvorn/transfer/Transfer.h"

namespace {

using Clock = std::chrono::steady_clock;
using T = uint64_t;
namespace fs = std::filesystem;

long MinorFaults() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The start of a step: its time and the process's minor page faults so far.
struct Mark {
  Clock::time_point time = Clock::now();
  long faults = MinorFaults();
};

double Mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The 13 largest 60-bit primes that are 1 mod 2^17: 2 terminal, 8 main,
// 3 auxiliary.
const std::vector<T> kTerminal = {1152921504606584833ull, 1152921504598720513ull};
const std::vector<T> kMain = {
    1152921504597016577ull, 1152921504595968001ull, 1152921504592822273ull, 1152921504592429057ull,
    1152921504589938689ull, 1152921504586530817ull, 1152921504583647233ull, 1152921504581419009ull};
const std::vector<T> kAux = {1152921504580894721ull, 1152921504578666497ull,
                             1152921504578273281ull};

struct Timings {
  struct Row {
    std::string name;
    double ms;
    long faults;
  };
  std::vector<Row> rows;
  // The step begun at `start` ends now.
  void Add(std::string name, const Mark& start) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start.time).count();
    rows.push_back({std::move(name), ms, MinorFaults() - start.faults});
  }
};

// The evaluator's side: it holds the parameter set it sent and sees only
// what arrives in its inbox.
struct Evaluator {
  talvorn::Parameter<T> parameter;
  fs::path inbox;
  fs::path client_inbox;
};

talvorn::Parameter<T> MakeParameter() {
  std::vector<std::pair<int, int>> levels;
  for (int m = 0; m <= static_cast<int>(kMain.size()); ++m) levels.emplace_back(m, 2);
  return talvorn::Parameter<T>(16, std::ldexp(1.0, 60), 1, levels, kMain, kAux, kTerminal, {0, 1},
                               -1, talvorn::kStandard);
}

// The evaluator's stand-in computation: (b, a) + (b, a), word by word modulo
// each limb's prime (the NTT form is linear), so the message doubles at the
// same scale.
void DoubleCiphertext(talvorn::Ciphertext<T>& ct, const talvorn::Parameter<T>& parameter) {
  const std::vector<T> primes = parameter.GetPrimeVector(ct.GetNP());
  const size_t n = static_cast<size_t>(ct.GetRingDegree());
  for (talvorn::DeviceVector<T>* poly : {&ct.bx_, &ct.ax_}) {
    T* words = poly->data();
    for (size_t limb = 0; limb < primes.size(); ++limb) {
      const T q = primes[limb];
      for (size_t i = 0; i < n; ++i) {
        T& w = words[limb * n + i];
        w = w >= q - w ? w - (q - w) : w + w;
      }
    }
  }
}

// Everything waiting in `inbox`: one call takes in a bounded batch (it
// leaves the process most of its file descriptors), so the calls go on
// until one returns nothing.
std::vector<std::string> ReceiveInbox(const fs::path& inbox) {
  std::vector<std::string> all;
  for (;;) {
    std::vector<std::string> batch = talvorn::ReceiveFilesFromDir(inbox.string());
    if (batch.empty()) return all;
    for (std::string& bytes : batch) all.push_back(std::move(bytes));
  }
}

}  // namespace

int main() {
  Timings timings;
  std::string pattern = (fs::temp_directory_path() / "talvorn-demo-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  Evaluator evaluator{MakeParameter(), root / "to-evaluator", root / "to-client"};
  fs::create_directory(evaluator.inbox);
  fs::create_directory(evaluator.client_inbox);
  std::printf("Session directory: %s\n\n", root.c_str());

  // ---- Evaluator: publish the parameter set ----
  Mark start;
  const std::string parameter_wire =
      talvorn::SendParameter(talvorn::WireSerializer::kProto, evaluator.parameter, false, 0, 0);
  talvorn::WriteBytesToFile((evaluator.client_inbox / "parameter.bin").string(), parameter_wire);
  timings.Add("evaluator: send parameter set", start);

  // ---- Client: receive it and make keys ----
  start = Mark();
  std::vector<std::string> arrived = ReceiveInbox(evaluator.client_inbox);
  // Behind a pointer: the context keeps the address of the parameter set
  // inside the file, which must neither move nor be copied afterwards.
  auto file =
      std::make_unique<talvorn::ParameterFile<T>>(talvorn::ReceiveParameter<T>(arrived.at(0)));
  const talvorn::Parameter<T>& parameter = file->parameter;
  timings.Add("client: receive parameter set", start);

  start = Mark();
  const auto context = talvorn::ClientContext<T>::Create(parameter);
  talvorn::UserInterface<T> holder(context, true, talvorn::prng::kShake128, true, std::nullopt);
  timings.Add("client: key holder and basic keys", start);

  const int level = parameter.max_level_;
  start = Mark();
  talvorn::EvkRequest request;
  for (int rotation : {1, 2, 4, 8}) {
    request.AddRequest(rotation, level, talvorn::KeyMode::kPreferDefaultKey, -1);
  }
  holder.PrepareRotationKey(request, parameter.NativeSecretId(), false);
  timings.Add("client: planned rotation keys", start);

  start = Mark();
  const auto entries =
      talvorn::SendEvkMap(talvorn::WireSerializer::kProto, parameter, holder.GetEvkMap());
  uint64_t key_wire_bytes = 0, key_full_bytes = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    talvorn::WriteBytesToFile((evaluator.inbox / ("key-" + std::to_string(i) + ".bin")).string(),
                              entries[i].wire);
    key_wire_bytes += entries[i].wire.size();
    key_full_bytes += entries[i].full_bytes;
  }
  timings.Add("client: send key map", start);

  const int slots = parameter.GetMaxNumSlots();
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> re(static_cast<size_t>(slots)), im(static_cast<size_t>(slots));
  for (int i = 0; i < slots; ++i) {
    re[static_cast<size_t>(i)] = dist(rng);
    im[static_cast<size_t>(i)] = dist(rng);
  }
  start = Mark();
  talvorn::Ciphertext<T> ct = context->NewCiphertext(talvorn::NPInfo(0, 0, 0), false);
  holder.EncryptMessage(ct, re, im, level);
  const std::string message_wire =
      talvorn::SendCiphertext(talvorn::WireSerializer::kProto, parameter, ct, false, 1);
  talvorn::WriteBytesToFile((evaluator.inbox / "message.bin").string(), message_wire);
  timings.Add("client: encrypt and send message", start);

  // ---- Evaluator: take in keys and message, answer ----
  start = Mark();
  std::vector<std::string> keys;
  std::string message;
  for (std::string& bytes : ReceiveInbox(evaluator.inbox)) {
    // The tag's kind byte tells keys from the ciphertext.
    const auto kind = static_cast<talvorn::WireKind>(bytes.at(1));
    if (kind == talvorn::WireKind::kCiphertext) {
      message = std::move(bytes);
    } else {
      keys.push_back(std::move(bytes));
    }
  }
  const talvorn::EvkMap<T> received_keys = talvorn::ReceiveEvkMap(evaluator.parameter, keys);
  talvorn::ReceivedCiphertext<T> received =
      talvorn::ReceiveCiphertext(evaluator.parameter, message);
  timings.Add("evaluator: receive keys and message", start);

  start = Mark();
  DoubleCiphertext(received.ciphertext, evaluator.parameter);
  const std::string answer_wire =
      talvorn::SendCiphertext(talvorn::WireSerializer::kProto, evaluator.parameter,
                              received.ciphertext, false, received.index);
  talvorn::WriteBytesToFile((evaluator.client_inbox / "answer.bin").string(), answer_wire);
  timings.Add("evaluator: double and send back", start);

  // ---- Client: decrypt the answer ----
  start = Mark();
  arrived = ReceiveInbox(evaluator.client_inbox);
  const talvorn::ReceivedCiphertext<T> answer =
      talvorn::ReceiveCiphertext(parameter, arrived.at(0));
  std::vector<double> re_out, im_out;
  holder.DecryptMessage(re_out, im_out, answer.ciphertext);
  timings.Add("client: receive and decrypt answer", start);

  std::vector<std::complex<double>> expected(static_cast<size_t>(slots));
  std::vector<std::complex<double>> obtained(static_cast<size_t>(slots));
  for (size_t i = 0; i < expected.size(); ++i) {
    expected[i] = {2 * re[i], 2 * im[i]};
    obtained[i] = {re_out[i], im_out[i]};
  }
  const talvorn::PrecisionStats stats = talvorn::ComputePrecisionStats(expected, obtained, 60.0);

  const talvorn::NPInfo np = ct.GetNP();
  std::printf(
      "\nParameter set: N = 2^16, %d slots, 64-bit words, level %d "
      "(%d main + %d terminal primes of 60 bits), scale 2^60\n",
      slots, level, np.num_main, np.num_ter);
  std::printf("\nWhat travelled (protobuf bodies)\n");
  std::printf("  parameter set                       %10zu bytes\n", parameter_wire.size());
  std::printf("  encrypted message, A as its seed    %10zu bytes (%.2f MiB)\n", message_wire.size(),
              Mebibytes(message_wire.size()));
  std::printf("  answer, A in full                   %10zu bytes (%.2f MiB)\n", answer_wire.size(),
              Mebibytes(answer_wire.size()));
  std::printf("  key map: %zu keys, seeded           %10llu bytes (%.2f MiB)\n", entries.size(),
              static_cast<unsigned long long>(key_wire_bytes), Mebibytes(key_wire_bytes));
  std::printf("  key map, word data in full          %10llu bytes (%.2f MiB)\n",
              static_cast<unsigned long long>(key_full_bytes), Mebibytes(key_full_bytes));
  std::printf("  keys received by the evaluator      %10zu\n", received_keys.size());
  std::printf("  message A arrived as a seed: %s; answer index %u\n",
              received.ax_seeded ? "yes" : "no", answer.index);
  std::printf("\nPrecision of the decrypted answer against twice the message, in bits:%s",
              stats.String(60.0).c_str());
  std::printf("\nTimings (ms) and minor page faults\n");
  for (const auto& [name, ms, faults] : timings.rows) {
    std::printf("  %-38s %10.2f %10ld\n", name.c_str(), ms, faults);
  }

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return received_keys.size() == holder.GetEvkMap().size() ? 0 : 1;
}
