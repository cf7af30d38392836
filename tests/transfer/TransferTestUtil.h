// Shared by the transfer tests: a parameter set with its context and key
// holders, encrypted messages, and field-by-field comparisons of what was
// sent with what was received.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "talvorn/client/ClientContext.h"
#include "talvorn/client/UserInterface.h"
#include "talvorn/core/DeviceVector.h"
#include "talvorn/transfer/Transfer.h"
#include "tests/support/HostWords.h"
#include "tests/support/ParameterFixtures.h"

namespace talvorn::testing {

inline constexpr WireSerializer kCereal = WireSerializer::kCereal;
inline constexpr WireSerializer kProto = WireSerializer::kProto;

// The parameter set lives on the heap so the context's pointer stays valid.
template <typename T>
struct TransferSetup {
  explicit TransferSetup(const ParameterArgs<T>& args)
      : parameter(std::make_unique<Parameter<T>>(args.Build())),
        context(ClientContext<T>::Create(*parameter)) {}

  std::unique_ptr<UserInterface<T>> Holder(bool seeded, bool basic_keys = false) const {
    return std::make_unique<UserInterface<T>>(context, seeded, prng::kShake128, basic_keys,
                                              std::nullopt);
  }

  // Random complex values in every slot, encrypted at `level`.
  Ciphertext<T> Encrypt(const UserInterface<T>& holder, int level, uint64_t seed = 1) const {
    std::vector<double> re, im;
    Values(seed, re, im);
    Ciphertext<T> ct = context->NewCiphertext(NPInfo(0, 0, 0), false);
    holder.EncryptMessage(ct, re, im, level);
    return ct;
  }

  void Values(uint64_t seed, std::vector<double>& re, std::vector<double>& im) const {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    const size_t slots = static_cast<size_t>(parameter->GetMaxNumSlots());
    re.resize(slots);
    im.resize(parameter->GetRingType() == kStandard ? slots : 0);
    for (double& v : re) v = dist(rng);
    for (double& v : im) v = dist(rng);
  }

  std::unique_ptr<Parameter<T>> parameter;
  std::shared_ptr<ClientContext<T>> context;
};

// The container fields that travel, and every word of B and A.
template <typename T>
void ExpectSameCiphertext(const Ciphertext<T>& sent, const Ciphertext<T>& received) {
  EXPECT_EQ(received.GetNP().num_main, sent.GetNP().num_main);
  EXPECT_EQ(received.GetNP().num_ter, sent.GetNP().num_ter);
  EXPECT_EQ(received.GetNP().num_aux, sent.GetNP().num_aux);
  EXPECT_EQ(received.GetScale(), sent.GetScale());
  EXPECT_EQ(received.GetSecretId(), sent.GetSecretId());
  EXPECT_EQ(received.GetNumSlots(), sent.GetNumSlots());
  EXPECT_EQ(received.GetRingDegree(), sent.GetRingDegree());
  EXPECT_EQ(received.GetRingType(), sent.GetRingType());
  EXPECT_EQ(received.GetFormat(), kNttMontgomery);
  EXPECT_FALSE(received.HasRx());
  EXPECT_FALSE(received.seed_.has_value());
  EXPECT_TRUE(HostWords(received.bx_) == HostWords(sent.bx_));
  EXPECT_TRUE(HostWords(received.ax_) == HostWords(sent.ax_));
}

// Two keys with the same shape and every row's words; received keys carry no
// seeds.
template <typename T>
void ExpectSameKeyRows(const EvaluationKey<T>& sent, const EvaluationKey<T>& received) {
  ASSERT_EQ(received.GetBeta(), sent.GetBeta());
  EXPECT_EQ(received.GetNP().num_main, sent.GetNP().num_main);
  EXPECT_EQ(received.GetNP().num_ter, sent.GetNP().num_ter);
  EXPECT_EQ(received.GetNP().num_aux, sent.GetNP().num_aux);
  EXPECT_EQ(received.GetSecretId(), sent.GetSecretId());
  EXPECT_EQ(received.GetRingDegree(), sent.GetRingDegree());
  EXPECT_EQ(received.GetRingType(), sent.GetRingType());
  for (int n = 0; n < sent.GetBeta(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(HostWords(received.bx_[n]) == HostWords(sent.bx_[n]));
    EXPECT_TRUE(HostWords(received.ax_[n]) == HostWords(sent.ax_[n]));
    EXPECT_FALSE(received.seed_[n].has_value());
  }
}

inline std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

}  // namespace talvorn::testing
