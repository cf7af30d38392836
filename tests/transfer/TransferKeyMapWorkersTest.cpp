// Key maps written and built on worker threads: on one CPU, two, or all of
// them, with one key, and with more keys than CPUs, the entries are the
// single-key senders' envelopes in the map's order and the received maps
// hold the single-key receivers' keys, later strings still replacing
// earlier ones; every refusal is the one of the first bad key, made before
// anything is built.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "talvorn/prng/ParallelChunksInternal.h"
#include "talvorn/transfer/Transfer.h"
#include "talvorn/transfer/TransferInternal.h"
#include "tests/support/CpuAffinity.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"
#include "tests/transfer/TransferTestUtil.h"

namespace talvorn {
namespace {

using testing::kCereal;
using testing::kProto;

template <typename T>
class TransferKeyMapWorkersTest : public ::testing::Test {
 protected:
  static constexpr int32_t kStd = EvkMap<T>::kSparseToDenseKeyIndex;

  TransferKeyMapWorkersTest() : s_(testing::TinyArgs<T>()), holder_(s_.Holder(true, true)) {
    EvkRequest request;
    request.AddRequest(1, s_.parameter->max_level_, KeyMode::kPreferDefaultKey, -1);
    holder_->PrepareRotationKey(request, s_.parameter->NativeSecretId(), false);
  }

  const Parameter<T>& P() const { return *s_.parameter; }

  const EvaluationKey<T>& Mult() const {
    return holder_->GetEvkMap().at(
        EvkIndex{EvkMap<T>::kMultiplicationKeyIndex, P().NativeSecretId()});
  }

  const EvaluationKey<T>& Conj() const {
    return holder_->GetEvkMap().at(EvkIndex{EvkMap<T>::kConjugationKeyIndex, P().NativeSecretId()});
  }

  // The single-key sender's envelope of the key filed under `index`.
  std::string SendOne(WireSerializer codec, const EvkIndex& index,
                      const EvaluationKey<T>& key) const {
    return index.index == kStd ? SendSparseToDenseKey(codec, P(), key)
                               : SendEvaluationKey(codec, P(), key, index.index);
  }

  // Received copies (A in full) of the holder's keys, the sparse-to-dense
  // key among them, and of its multiplication key under indices 1000 on:
  // more keys than the machine has CPUs.
  EvkMap<T> ManyKeys() const {
    EvkMap<T> map;
    for (const auto& [index, key] : holder_->GetEvkMap()) {
      const std::string wire = SendOne(kCereal, index, key);
      map.insert_or_assign(index, index.index == kStd ? ReceiveSparseToDenseKey(P(), wire)
                                                      : ReceiveEvaluationKey(P(), wire).key);
    }
    const int extra = prng::HardwareThreads() + 3;
    for (int i = 0; i < extra; ++i) {
      const std::string wire = SendEvaluationKey(kProto, P(), Mult(), 1000 + i);
      map.insert_or_assign(EvkIndex{1000 + i, P().NativeSecretId()},
                           ReceiveEvaluationKey(P(), wire).key);
    }
    return map;
  }

  testing::TransferSetup<T> s_;
  std::unique_ptr<UserInterface<T>> holder_;
};
TYPED_TEST_SUITE(TransferKeyMapWorkersTest, testing::WordTypes);

template <typename T>
using TransferKeyMapWorkersDeathTest = TransferKeyMapWorkersTest<T>;
TYPED_TEST_SUITE(TransferKeyMapWorkersDeathTest, testing::WordTypes);

TYPED_TEST(TransferKeyMapWorkersTest, EntriesAndMapsEqualTheSingleKeyFunctionsOnAnyCpuCount) {
  using T = TypeParam;
  const Parameter<T>& p = this->P();
  const EvkMap<T> many = this->ManyKeys();
  ASSERT_GT(many.size(), static_cast<size_t>(prng::HardwareThreads()));
  EvkMap<T> one;
  one.insert_or_assign(EvkIndex{9, p.NativeSecretId()},
                       ReceiveEvaluationKey(p, SendEvaluationKey(kProto, p, this->Mult(), 9)).key);
  const std::vector<const EvkMap<T>*> maps = {&one, &many, &this->holder_->GetEvkMap()};
  for (const EvkMap<T>* map : maps) {
    for (WireSerializer codec : {kCereal, kProto}) {
      // What the single-key functions give, on the whole machine.
      std::vector<EvkWireEntry<T>> want;
      for (const auto& [index, key] : *map) {
        want.push_back(
            EvkWireEntry<T>{index, this->SendOne(codec, index, key), 0, p.BootSecret().ring});
      }
      // A later string under an index already sent replaces that key: the
      // conjugation key (or the multiplication key, if that is the one
      // sent) under the first other index than the sparse-to-dense one.
      std::vector<std::string> wires;
      for (const auto& entry : want) wires.push_back(entry.wire);
      const auto replaced = std::find_if(
          want.begin(), want.end(), [&](const auto& e) { return e.index.index != this->kStd; });
      ASSERT_NE(replaced, want.end());
      const bool conj = replaced->index.index == EvkMap<T>::kConjugationKeyIndex;
      const std::string replacement =
          SendEvaluationKey(codec, p, conj ? this->Mult() : this->Conj(), replaced->index.index);
      ASSERT_NE(replacement, replaced->wire);
      wires.push_back(replacement);
      for (int cpus : {1, 2, prng::HardwareThreads()}) {
        SCOPED_TRACE(::testing::Message() << map->size() << " keys, codec "
                                          << static_cast<int>(codec) << ", " << cpus << " CPUs");
        std::vector<EvkWireEntry<T>> entries;
        EvkMap<T> received;
        testing::OnCpus(testing::FirstCpus(cpus), [&] {
          entries = SendEvkMap(codec, p, *map);
          received = codec == kCereal ? ReceiveEvkMapCereal(p, wires) : ReceiveEvkMap(p, wires);
        });
        ASSERT_EQ(entries.size(), want.size());
        for (size_t i = 0; i < entries.size(); ++i) {
          EXPECT_EQ(entries[i].index, want[i].index);
          EXPECT_TRUE(entries[i].wire == want[i].wire) << "entry " << i;
          EXPECT_EQ(entries[i].ring, want[i].ring);
        }
        ASSERT_EQ(received.size(), map->size());
        for (const auto& entry : want) {
          ASSERT_TRUE(received.contains(entry.index));
          const EvaluationKey<T>& key = received.at(entry.index);
          if (entry.index.index == this->kStd) {
            testing::ExpectSameKeyRows(ReceiveSparseToDenseKey(p, entry.wire), key);
          } else {
            const bool later = entry.index == replaced->index;
            testing::ExpectSameKeyRows(
                ReceiveEvaluationKey(p, later ? replacement : entry.wire).key, key);
          }
        }
      }
    }
  }
}

TYPED_TEST(TransferKeyMapWorkersTest, MultiRingMapsEqualOnOneCpuAndOnAll) {
  using T = TypeParam;
  MultiRingParameterFile<T> file;
  file.profiles.emplace_back(testing::TinyArgs<T>(kConjugateInvariant).Build());
  file.profiles.emplace_back(testing::TinyArgs<T>(kStandard).Build());
  std::vector<std::unique_ptr<UserInterface<T>>> chain;
  for (ParameterFile<T>& profile : file.profiles) {
    chain.push_back(std::make_unique<UserInterface<T>>(ClientContext<T>::Create(profile.parameter),
                                                       true, prng::kShake128, true, std::nullopt));
  }
  const auto maps = UserInterface<T>::GetMultiRingEvkMapView(chain);
  // Each ring's entries are its map's, as the single-ring sender gives them
  // on one CPU.
  std::vector<std::string> want;
  testing::OnCpus(testing::FirstCpus(1), [&] {
    for (const auto& [ring, map] : maps) {
      for (const ParameterFile<T>& profile : file.profiles) {
        if (profile.parameter.BootSecret().ring != ring) continue;
        for (const auto& entry : SendEvkMap(kProto, profile.parameter, *map)) {
          want.push_back(entry.wire);
        }
      }
    }
  });
  std::map<RingId, EvkMap<T>> on_one;
  testing::OnCpus(testing::FirstCpus(1), [&] { on_one = ReceiveMultiRingEvkMap(file, want); });
  const auto entries = SendMultiRingEvkMap(kProto, file, maps);
  ASSERT_EQ(entries.size(), want.size());
  std::vector<std::string> wires;
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_TRUE(entries[i].wire == want[i]) << "entry " << i;
    wires.push_back(entries[i].wire);
  }
  const std::map<RingId, EvkMap<T>> on_all = ReceiveMultiRingEvkMap(file, wires);
  ASSERT_EQ(on_all.size(), on_one.size());
  for (const auto& [ring, map] : on_one) {
    SCOPED_TRACE(::testing::Message() << "ring " << ring.type << "/" << ring.degree);
    const EvkMap<T>& other = on_all.at(ring);
    ASSERT_EQ(other.size(), map.size());
    for (const auto& [index, key] : map) testing::ExpectSameKeyRows(key, other.at(index));
  }
}

// Two bad strings after more good ones than there are CPUs: the first bad
// one's message, whichever comes first.
TYPED_TEST(TransferKeyMapWorkersDeathTest, TheReceiverReportsTheFirstBadString) {
  using T = TypeParam;
  using transfer_internal::WrapWireTag;
  const Parameter<T>& p = this->P();
  std::vector<std::string> good;
  for (int i = 0; i < prng::HardwareThreads() + 1; ++i) {
    good.push_back(SendEvaluationKey(kProto, p, this->Mult(), 1000 + i));
  }
  const int beta = this->Mult().GetBeta();
  ASSERT_GT(beta, 1);
  // One digit fewer in the archive's count byte; a body cut short.
  std::string lowered = SendEvaluationKeyCereal(p, this->Mult(), 5);
  lowered[kWireTagBytes + 25] = static_cast<char>(beta - 1);
  const std::string lowered_message =
      fmt::format("FromPayload: evaluation key has {} key-switching digits but its layout has {}",
                  beta - 1, beta);
  const std::string cut = good.front().substr(0, good.front().size() - 1);
  const std::string cut_message = "DeserializeEvaluationKeyProto: failed to parse";
  std::string ciphertext = good.front();
  ciphertext[1] = static_cast<char>(WireKind::kCiphertext);
  const std::string kind_message = "UnwrapWireTag: wire kind doesn't match";
  struct Case {
    const std::string* first;
    const std::string* second;
    const std::string* message;
  } cases[] = {{&lowered, &cut, &lowered_message},
               {&cut, &lowered, &cut_message},
               {&ciphertext, &lowered, &kind_message},
               {&lowered, &ciphertext, &lowered_message}};
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.message);
    std::vector<std::string> wires = good;
    wires.push_back(*c.first);
    wires.push_back(good.back());
    wires.push_back(*c.second);
    EXPECT_FAIL(ReceiveEvkMap(p, wires), *c.message);
  }
}

// Two keys the sender refuses for different reasons: the message of the one
// the map gives first, before any envelope is written.
TYPED_TEST(TransferKeyMapWorkersDeathTest, TheSenderReportsTheFirstBadKey) {
  using T = TypeParam;
  const Parameter<T>& p = this->P();
  const SecretId native = p.NativeSecretId();
  // No aux prime; one digit where the layout has two.
  const auto no_aux = [&] {
    return EvaluationKey<T>(NPInfo(1, 0, 0), 1, p.degree_, p.GetRingType());
  };
  const auto short_layout = [&] {
    return EvaluationKey<T>(NPInfo(2, 0, 1), 1, p.degree_, p.GetRingType());
  };
  const std::string no_aux_message =
      "SendEvaluationKey: key has no aux primes; a receiver needs at least one";
  const std::string layout_message = "SendEvaluationKey: key has 1 digits but its layout has 2";
  for (bool no_aux_first : {true, false}) {
    SCOPED_TRACE(no_aux_first);
    EvkMap<T> map = this->ManyKeys();
    EvaluationKey<T> a = no_aux_first ? no_aux() : short_layout();
    EvaluationKey<T> b = no_aux_first ? short_layout() : no_aux();
    a.SetSecretId(native);
    b.SetSecretId(native);
    map.insert_or_assign(EvkIndex{500, native}, std::move(a));
    map.insert_or_assign(EvkIndex{501, native}, std::move(b));
    // The map's order decides which is first.
    bool a_first = false;
    for (const auto& [index, key] : map) {
      (void)key;
      if (index.index == 500 || index.index == 501) {
        a_first = index.index == 500;
        break;
      }
    }
    const bool no_aux_seen_first = a_first == no_aux_first;
    for (WireSerializer codec : {kCereal, kProto}) {
      EXPECT_FAIL(SendEvkMap(codec, p, map), no_aux_seen_first ? no_aux_message : layout_message);
    }
  }
}

}  // namespace
}  // namespace talvorn
