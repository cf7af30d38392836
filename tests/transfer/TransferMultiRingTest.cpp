// Key maps of several rings: send order by ring, routing of each key to its
// profile on receipt, both duplicate-ring rules, and every message in its
// check order.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cereal/details/helpers.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "talvorn/transfer/Transfer.h"
#include "talvorn/transfer/TransferInternal.h"
#include "tests/support/DeathTest.h"
#include "tests/support/WordTypes.h"
#include "tests/transfer/TransferTestUtil.h"

namespace talvorn {
namespace {

using testing::kCereal;
using testing::kProto;

// The tiny set's shape at N = 16.
template <typename T>
testing::ParameterArgs<T> TinyAt16Args() {
  // Built on kStandard, this profile is the one filed under RingId{kStandard, 16} in the tests
  // below, between the two N = 8 profiles in ring order.
  testing::ParameterArgs<T> args = testing::ChainArgs<T>(
      4, kStandard, testing::kWidePrimeBits<T>, 2, 3, 2, 120 / (2 * testing::kWidePrimeBits<T>));
  args.max_log_pq = 1000;
  args.sparse_hamming_weight = 2;
  return args;
}

// Profiles of three rings, given out of ring order, and a key holder with its
// basic keys on each profile's own parameter set.
template <typename T>
class TransferMultiRingTest : public ::testing::Test {
 protected:
  // Profile i and chain_[i] share a parameter set: index 0 is the conjugate-invariant ring, 1 the
  // standard ring at N = 16 and 2 the standard ring at N = 8, and the tests below reach chain_[1]
  // and chain_[2] by those positions. Pushing the profiles in this order, not ascending, lets the
  // send test show that the sender sorts them.
  TransferMultiRingTest() {
    file_.profiles.emplace_back(testing::TinyArgs<T>(kConjugateInvariant).Build());
    file_.profiles.emplace_back(TinyAt16Args<T>().Build());
    file_.profiles.emplace_back(testing::TinyArgs<T>(kStandard).Build());
    for (ParameterFile<T>& profile : file_.profiles) {
      // Each holder gets its own context on its profile's parameter, so each key map belongs to
      // exactly one ring.
      auto context = ClientContext<T>::Create(profile.parameter);
      chain_.push_back(
          std::make_unique<UserInterface<T>>(context, true, prng::kShake128, true, std::nullopt));
    }
  }

  // A profile's ring is read from its boot secret; the tests compare it with the RingId keys of
  // the maps.
  static RingId Ring(const ParameterFile<T>& profile) {
    return profile.parameter.BootSecret().ring;
  }

  // Keeps only each entry's string and drops the ring and index the sender reported, so a receiver
  // given the result has to recover both from the bytes alone.
  static std::vector<std::string> Wires(const std::vector<EvkWireEntry<T>>& entries) {
    std::vector<std::string> wires;
    for (const auto& entry : entries) wires.push_back(entry.wire);
    return wires;
  }

  // Holds the three profiles in construction order; chain_ runs parallel to it.
  MultiRingParameterFile<T> file_;
  std::vector<std::unique_ptr<UserInterface<T>>> chain_;
};
// Each test runs once for every type in testing::WordTypes.
TYPED_TEST_SUITE(TransferMultiRingTest, testing::WordTypes);

// The DeathTest suffix is GoogleTest's cue to run these suites before the others.
template <typename T>
using TransferMultiRingDeathTest = TransferMultiRingTest<T>;
TYPED_TEST_SUITE(TransferMultiRingDeathTest, testing::WordTypes);

TYPED_TEST(TransferMultiRingTest, SendsByAscendingRingAndRoutesEveryKeyBack) {
  using T = TypeParam;
  // One view per holder, keyed by ring; three distinct rings give three entries.
  const auto maps = UserInterface<T>::GetMultiRingEvkMapView(this->chain_);
  ASSERT_EQ(maps.size(), 3u);
  // Ascending RingId order puts both standard rings, N = 8 then N = 16, ahead of the
  // conjugate-invariant one, so type ranks before degree.
  const std::vector<RingId> order = {RingId{kStandard, 8}, RingId{kStandard, 16},
                                     RingId{kConjugateInvariant, 8}};
  // Serializer 7 is neither codec value used here; the first-byte check below expects it to be
  // sent as 1, like kProto.
  for (int serializer : {0, 1, 7}) {
    SCOPED_TRACE(serializer);
    const auto entries =
        SendMultiRingEvkMap(static_cast<WireSerializer>(serializer), this->file_, maps);
    // Contiguous runs, one per ring, in ascending order, each a whole map.
    size_t at = 0;
    // One cursor walks all entries: each ring must take exactly map.size() consecutive entries,
    // and the check after the loop rules out trailing ones.
    for (const RingId& ring : order) {
      const EvkMap<T>& map = *maps.at(ring);
      for (size_t k = 0; k < map.size(); ++k, ++at) {
        ASSERT_LT(at, entries.size());
        EXPECT_EQ(entries[at].ring, ring);
        EXPECT_TRUE(map.contains(entries[at].index));
        EXPECT_EQ(static_cast<uint8_t>(entries[at].wire[0]), serializer == 0 ? 0 : 1);
      }
    }
    EXPECT_EQ(at, entries.size());

    // Receipt sees only the strings, in send order, and must rebuild one map per ring.
    const std::map<RingId, EvkMap<T>> received =
        ReceiveMultiRingEvkMap(this->file_, this->Wires(entries));
    ASSERT_EQ(received.size(), 3u);
    for (const auto& [ring, map] : received) {
      SCOPED_TRACE(::testing::Message() << "ring " << ring.type << "/" << ring.degree);
      const EvkMap<T>& sent = *maps.at(ring);
      ASSERT_EQ(map.size(), sent.size());
      for (const auto& [index, key] : map) {
        ASSERT_TRUE(sent.contains(index));
        // The sparse-to-dense key is checked by its beta and its first ax_ row only; every other
        // key is compared row by row.
        if (index.index == EvkMap<T>::kSparseToDenseKeyIndex) {
          EXPECT_EQ(key.GetBeta(), 1);
          EXPECT_TRUE(testing::HostWords(key.ax_[0]) == testing::HostWords(sent.at(index).ax_[0]));
        } else {
          testing::ExpectSameKeyRows(sent.at(index), key);
        }
      }
    }
  }
}

// Three profiles with no wires still give three rings in the result, each with an empty map, while
// an empty key-map set sends nothing and an empty file receives nothing.
TYPED_TEST(TransferMultiRingTest, ProfilesWithoutKeysGiveEmptyMaps) {
  using T = TypeParam;
  const auto received = ReceiveMultiRingEvkMap(this->file_, {});
  ASSERT_EQ(received.size(), 3u);
  for (const auto& [ring, map] : received) EXPECT_TRUE(map.empty());
  EXPECT_TRUE(SendMultiRingEvkMap<T>(kProto, this->file_, {}).empty());
  EXPECT_TRUE(ReceiveMultiRingEvkMap(MultiRingParameterFile<T>(), {}).empty());
}

// Both profiles here are standard at N = 8 and differ only in sparse weight, so they share a ring
// but not a ParameterSetId.
TYPED_TEST(TransferMultiRingTest, TheSenderTakesTheFirstProfileOfARing) {
  using T = TypeParam;
  // Two profiles of the standard ring at N = 8; another sparse weight makes
  // another identifier.
  testing::ParameterArgs<T> args = testing::TinyArgs<T>(kStandard);
  args.sparse_hamming_weight = 3;
  const Parameter<T>& own = this->file_.profiles[2].parameter;
  const RingId ring = this->Ring(this->file_.profiles[2]);
  // Only one ring is sent, the one chain_[2]'s keys were made for.
  const std::map<RingId, const EvkMap<T>*> maps = {{ring, &this->chain_[2]->GetEvkMap()}};
  for (bool own_first : {true, false}) {
    SCOPED_TRACE(own_first);
    MultiRingParameterFile<T> file;
    // own_first decides whether the profile matching the keys or the weight-3 one comes first in
    // the file; the other follows it.
    if (!own_first) file.profiles.emplace_back(args.Build());
    file.profiles.emplace_back(testing::TinyArgs<T>(kStandard).Build());
    if (own_first) file.profiles.emplace_back(args.Build());
    const auto wires = this->Wires(SendMultiRingEvkMap(kCereal, file, maps));
    ASSERT_EQ(wires.size(), maps.at(ring)->size());
    // The identifier sent is the first profile's.
    const Parameter<T>& first = file.profiles[0].parameter;
    // A single-ring receiver on the first profile accepts every wire, so each carries that
    // profile's identifier, even when the keys came from the other profile.
    EXPECT_EQ(ReceiveEvkMap(first, wires).size(), wires.size());
    // The first profile's set equals the keys' own set only when that profile was placed first.
    EXPECT_EQ(ParameterSetId(first) == ParameterSetId(own), own_first);
  }
}

TYPED_TEST(TransferMultiRingDeathTest, ReceiverMessagesInCheckOrder) {
  using T = TypeParam;
  const auto maps = UserInterface<T>::GetMultiRingEvkMapView(this->chain_);
  const auto wires = this->Wires(SendMultiRingEvkMap(kProto, this->file_, maps));
  // These valid wires serve below as inputs that get past the tag.
  ASSERT_FALSE(wires.empty());

  // Two profiles of one ring are refused before any string is looked at.
  MultiRingParameterFile<T> twice;
  twice.profiles.emplace_back(testing::TinyArgs<T>(kStandard).Build());
  twice.profiles.emplace_back(TinyAt16Args<T>().Build());
  twice.profiles.emplace_back(testing::TinyArgs<T>(kStandard).Build());
  // Profiles 0 and 2 share the standard N = 8 ring; with no wires, or with a one-byte string that
  // would fail the tag, the duplicate is still what gets named.
  EXPECT_FAIL(ReceiveMultiRingEvkMap(twice, {}),
              "ReceiveMultiRingEvkMap: duplicate ring in parameter profiles");
  EXPECT_FAIL(ReceiveMultiRingEvkMap(twice, {std::string("x")}),
              "ReceiveMultiRingEvkMap: duplicate ring in parameter profiles");

  // Then per string: the tag, its kind, the profile, the key's own checks.
  EXPECT_FAIL(ReceiveMultiRingEvkMap(this->file_, {wires[0], wires[1].substr(0, 5)}),
              "ParseWireTag: input too short for a wire tag");
  const auto holder = this->chain_[2].get();
  const Parameter<T>& standard = this->file_.profiles[2].parameter;
  Ciphertext<T> ct = holder->GetContext().NewCiphertext(NPInfo(0, 0, 0), false);
  holder->EncryptMessage(ct, {0.5}, {}, 1);
  // A ciphertext wire from the N = 8 standard holder has a well-formed tag of another kind.
  const std::string ciphertext = SendCiphertext(kProto, standard, ct, false, 0);
  EXPECT_FAIL(ReceiveMultiRingEvkMap(this->file_, {ciphertext}),
              "ReceiveMultiRingEvkMap: wire is not an evaluation key");
  // The single-ring receiver leaves the kind check to UnwrapWireTag, so the same string gets that
  // function's message instead.
  EXPECT_FAIL(ReceiveEvkMap(standard, {ciphertext}), "UnwrapWireTag: wire kind doesn't match");
  // An empty file has no duplicate to refuse, so a valid key reaches the profile lookup and finds
  // nothing.
  EXPECT_FAIL(ReceiveMultiRingEvkMap(MultiRingParameterFile<T>(), {wires[0]}),
              "ReceiveMultiRingEvkMap: no matching parameter profile");
  // The only profile here is conjugate-invariant, so a standard key's identifier matches nothing.
  MultiRingParameterFile<T> others;
  others.profiles.emplace_back(testing::TinyArgs<T>(kConjugateInvariant).Build());
  const auto standard_key = SendEvkMap(kCereal, standard, holder->GetEvkMap()).front().wire;
  EXPECT_FAIL(ReceiveMultiRingEvkMap(others, {standard_key}),
              "ReceiveMultiRingEvkMap: no matching parameter profile");
  // Dropping the last byte leaves the tag intact, so the string reaches the key's own decoding,
  // where cereal throws an exception instead of the process ending as EXPECT_FAIL expects.
  std::string truncated = standard_key.substr(0, standard_key.size() - 1);
  EXPECT_THROW(ReceiveMultiRingEvkMap(this->file_, {truncated}), cereal::Exception);
}

// A match is returned by reference into file.profiles, as the address comparison shows; the
// identifier and the third argument must both agree, since 3 in place of 4 finds nothing for the
// same identifier.
TYPED_TEST(TransferMultiRingDeathTest, FindWireParameterWantsExactlyOneMatch) {
  using T = TypeParam;
  MultiRingParameterFile<T> file;
  file.profiles.emplace_back(testing::TinyArgs<T>(kStandard).Build());
  file.profiles.emplace_back(TinyAt16Args<T>().Build());
  const uint32_t id = ParameterSetId(file.profiles[1].parameter);
  EXPECT_EQ(&transfer_internal::FindWireParameter(file, id, 4), &file.profiles[1]);
  EXPECT_FAIL(transfer_internal::FindWireParameter(file, id, 3),
              "ReceiveMultiRingEvkMap: no matching parameter profile");
  // A second identical N = 16 profile makes two matches, and these are refused as ambiguous rather
  // than resolved to the first.
  file.profiles.emplace_back(TinyAt16Args<T>().Build());
  EXPECT_FAIL(transfer_internal::FindWireParameter(file, id, 4),
              "ReceiveMultiRingEvkMap: ambiguous parameter profile");
  EXPECT_FAIL(transfer_internal::FindWireParameter(MultiRingParameterFile<T>(), id, 4),
              "ReceiveMultiRingEvkMap: no matching parameter profile");
}

// The sender's checks run in this order: the map pointer, the ring's profile, the keys' ring, then
// each key's secret.
TYPED_TEST(TransferMultiRingDeathTest, SenderMessagesInCheckOrder) {
  using T = TypeParam;
  const RingId standard8{kStandard, 8};
  const RingId standard16{kStandard, 16};
  const MultiRingParameterFile<T> empty;
  // A null map is named before any profile is looked up.
  EXPECT_FAIL(SendMultiRingEvkMap<T>(kCereal, empty, {{standard8, nullptr}}),
              "SendMultiRingEvkMap: null evaluation-key map");
  // A valid map paired with an empty file fails on the missing profile.
  EXPECT_FAIL(SendMultiRingEvkMap<T>(kCereal, empty, {{standard8, &this->chain_[2]->GetEvkMap()}}),
              "SendMultiRingEvkMap: no parameter profile for ring");
  // The N = 16 holder's keys filed under the N = 8 ring.
  EXPECT_FAIL(
      SendMultiRingEvkMap<T>(kProto, this->file_, {{standard8, &this->chain_[1]->GetEvkMap()}}),
      "SendMultiRingEvkMap: key is stored under the wrong ring");
  // A later ring's fault is found after the earlier rings were encoded.
  EXPECT_FAIL(
      SendMultiRingEvkMap<T>(kProto, this->file_,
                             {{standard8, &this->chain_[2]->GetEvkMap()}, {standard16, nullptr}}),
      "SendMultiRingEvkMap: null evaluation-key map");
  // A key filed under the dense secret that carries the sparse one.
  const Parameter<T>& p = this->file_.profiles[2].parameter;
  // Index 4 names the native secret while the key's own id is the sparse one, and the message
  // prints both ids.
  EvkMap<T> misfiled;
  EvaluationKey<T> key(NPInfo(1, 0, 1), 1, standard8.degree, kStandard);
  key.SetSecretId(p.SparseSecretId());
  misfiled.insert_or_assign(EvkIndex{4, p.NativeSecretId()}, std::move(key));
  EXPECT_FAIL(SendMultiRingEvkMap<T>(kCereal, this->file_, {{standard8, &misfiled}}),
              fmt::format("SendMultiRingEvkMap: key 4 is filed under secret {} but carries "
                          "secret {}",
                          p.NativeSecretId(), p.SparseSecretId()));
}

}  // namespace
}  // namespace talvorn
