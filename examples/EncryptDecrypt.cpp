// Makes a key holder with its basic evaluation keys on a production-size
// parameter set (N = 2^16, 64-bit words), encrypts N/2 complex values,
// decrypts them again and prints how many bits survived and how long each
// step took.
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "talvorn/arith/PrecisionStats.h"
#include "talvorn/client/ClientContext.h"
#include "talvorn/client/UserInterface.h"
#include "talvorn/core/Parameter.h"

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The 13 largest 60-bit primes that are 1 mod 2^17 (NTT-friendly for
// N = 2^16): 2 terminal, 8 main, 3 auxiliary, as a parameter set arrives
// from the evaluator.
const std::vector<uint64_t> kTerminal = {1152921504606584833ull, 1152921504598720513ull};
const std::vector<uint64_t> kMain = {
    1152921504597016577ull, 1152921504595968001ull, 1152921504592822273ull, 1152921504592429057ull,
    1152921504589938689ull, 1152921504586530817ull, 1152921504583647233ull, 1152921504581419009ull};
const std::vector<uint64_t> kAux = {1152921504580894721ull, 1152921504578666497ull,
                                    1152921504578273281ull};

}  // namespace

int main() {
  using talvorn::NPInfo;
  using T = uint64_t;

  // Level m uses m main primes and both terminal primes (m = 0..8); the
  // short base keeps one terminal prime.
  std::vector<std::pair<int, int>> levels;
  for (int m = 0; m <= static_cast<int>(kMain.size()); ++m) levels.emplace_back(m, 2);
  auto start = Clock::now();
  // Behind a pointer: the context keeps the parameter set's address, so the
  // set must neither move nor be copied once a context is made on it.
  const auto owned_parameter = std::make_unique<const talvorn::Parameter<T>>(
      16, std::ldexp(1.0, 60), 1, levels, kMain, kAux, kTerminal, std::pair{0, 1}, -1,
      talvorn::kStandard);
  const talvorn::Parameter<T>& parameter = *owned_parameter;
  const double t_parameter = MillisecondsSince(start);

  start = Clock::now();
  const auto context = talvorn::ClientContext<T>::Create(parameter);
  const double t_context = MillisecondsSince(start);

  // Seeded: ciphertexts carry the seed of their uniform part, so only the
  // seed travels. The holder also makes its basic evaluation keys. The first
  // key holder of the process builds the transform tables of the primes.
  start = Clock::now();
  talvorn::UserInterface<T> holder(context, true, talvorn::prng::kShake128, true, std::nullopt);
  const double t_holder = MillisecondsSince(start);

  const int slots = parameter.GetMaxNumSlots();
  const int level = parameter.max_level_;
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> re(static_cast<size_t>(slots)), im(static_cast<size_t>(slots));
  for (int i = 0; i < slots; ++i) {
    re[static_cast<size_t>(i)] = dist(rng);
    im[static_cast<size_t>(i)] = dist(rng);
  }

  const talvorn::Encoder<T>& encoder = context->GetEncoder();
  // Warm-up: the encoder builds its FFT tables on first use.
  {
    talvorn::Plaintext<T> warm = context->NewPlaintext(NPInfo(0, 0, 0));
    encoder.EncodeSlots(warm, level, encoder.GetScale(level), re, im, 0, 0);
    std::vector<double> r, i;
    encoder.DecodeSlots(r, i, warm);
  }

  talvorn::Plaintext<T> pt = context->NewPlaintext(NPInfo(0, 0, 0));
  pt.SetSecretId(parameter.NativeSecretId());
  start = Clock::now();
  encoder.EncodeSlots(pt, level, encoder.GetScale(level), re, im, 0, 0);
  const double t_encode = MillisecondsSince(start);

  talvorn::Ciphertext<T> ct = context->NewCiphertext(NPInfo(0, 0, 0), false);
  start = Clock::now();
  holder.Encrypt(ct, pt);
  const double t_encrypt = MillisecondsSince(start);

  talvorn::Plaintext<T> decrypted = context->NewPlaintext(NPInfo(0, 0, 0));
  start = Clock::now();
  holder.Decrypt(decrypted, ct);
  const double t_decrypt = MillisecondsSince(start);

  std::vector<double> re_out, im_out;
  start = Clock::now();
  encoder.DecodeSlots(re_out, im_out, decrypted);
  const double t_decode = MillisecondsSince(start);

  // The one-call road: EncryptMessage and DecryptMessage.
  start = Clock::now();
  talvorn::Ciphertext<T> ct2 = context->NewCiphertext(NPInfo(0, 0, 0), false);
  holder.EncryptMessage(ct2, re, im, level);
  const double t_encrypt_message = MillisecondsSince(start);
  std::vector<double> re2, im2;
  start = Clock::now();
  holder.DecryptMessage(re2, im2, ct2);
  const double t_decrypt_message = MillisecondsSince(start);

  std::vector<std::complex<double>> expected(static_cast<size_t>(slots));
  std::vector<std::complex<double>> obtained(static_cast<size_t>(slots));
  for (size_t i = 0; i < expected.size(); ++i) {
    expected[i] = {re[i], im[i]};
    obtained[i] = {re2[i], im2[i]};
  }
  const talvorn::PrecisionStats stats = talvorn::ComputePrecisionStats(expected, obtained, 60.0);

  const NPInfo np = ct.GetNP();
  std::printf(
      "Parameter set: N = 2^16, %d slots, 64-bit words, level %d of %d "
      "(%d main + %d terminal primes of 60 bits), scale 2^60\n",
      slots, level, parameter.max_level_, np.num_main, np.num_ter);
  std::printf("Ciphertext seed carried: %s\n", ct2.seed_.has_value() ? "yes" : "no");
  // Error rows: 60 minus a precision, log2 of the error in units of the
  // scale 2^-60.
  std::printf("Precision of DecryptMessage(EncryptMessage(v)) in bits:%s",
              stats.String(60.0).c_str());
  std::printf("\nTimings (ms)\n");
  std::printf("  parameter set          %8.2f\n", t_parameter);
  std::printf("  client context         %8.2f\n", t_context);
  std::printf("  key holder             %8.2f\n", t_holder);
  std::printf("  encode                 %8.2f\n", t_encode);
  std::printf("  encrypt                %8.2f\n", t_encrypt);
  std::printf("  decrypt                %8.2f\n", t_decrypt);
  std::printf("  decode                 %8.2f\n", t_decode);
  std::printf("  EncryptMessage         %8.2f\n", t_encrypt_message);
  std::printf("  DecryptMessage         %8.2f\n", t_decrypt_message);
  return 0;
}
