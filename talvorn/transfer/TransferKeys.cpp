// The send and receive functions of evaluation keys, the sparse-to-dense
// key, whole key maps and the key maps of several rings.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvorn/core/Fail.h"
#include "talvorn/prng/ParallelChunksInternal.h"
#include "talvorn/transfer/ProtoEvaluationKey.h"
#include "talvorn/transfer/ProtoReader.h"
#include "talvorn/transfer/Transfer.h"
#include "talvorn/transfer/TransferInternal.h"
#include "talvorn/transfer/TransferSendChecks.h"
#include "talvorn/wire/Common.h"
#include "talvorn/wire/WireInPlaceInternal.h"

namespace talvorn {
namespace {

using transfer_internal::BuildFromBody;
using transfer_internal::CheckSendable;
using transfer_internal::CheckWireTag;
using transfer_internal::FindWireParameter;
using transfer_internal::ForEachEntryInParallel;
using transfer_internal::ParseWireTag;
using transfer_internal::SendFrame;

using transfer_internal::kCereal;
using transfer_internal::kProto;

// ---- Single keys ----
//
// The words go from the key into the envelope, and from the envelope into
// the received key, each in one copy.

// The sender's checks of one key, in its order (ToPayload's, CheckSendable,
// the protobuf body limit); the call returned writes the envelope and
// refuses nothing. It views the key's words: the key must outlive it.
template <WireSerializer S, typename T>
std::function<std::string()> CheckEvaluationKeySend(const Parameter<T>& parameter,
                                                    const EvaluationKey<T>& key, int index) {
  SentEvaluationKeyWire<T> wire = ToPayloadInPlace(key, parameter, index);
  CheckSendable(wire, parameter);
  if constexpr (S == kProto) CheckEvaluationKeyProtoBodyInPlace(wire);
  // The word count is only a sizing hint for SendFrame's reservation, not a limit. For example,
  // two parts of uint64_t words, each with 4096 words of B and 4096 of full A, give (4096 + 4096)
  // * 8 * 2 = 131072. SendFrame then reserves 6 + 131072 + 512 + 4096 bytes.
  size_t payload = 0;
  for (const auto& part : wire.parts) {
    payload += (part.bx.size() + part.ax.full.size()) * sizeof(T);
  }
  // Every refusal has already happened above, so the returned call only writes. It owns the moved
  // record, and the record still views the key's words. The tag index is always 0 because the key
  // index travels in the body.
  return [wire = std::move(wire), payload] {
    return SendFrame(S, WireKind::kEvaluationKey, 0, wire, payload,
                     [](std::ostream& out, const SentEvaluationKeyWire<T>& record) {
                       // `if constexpr` means each instantiation compiles only its own codec's
                       // writer, so a Cereal sender never pulls in the protobuf writer.
                       if constexpr (S == kCereal) {
                         SerializeEvaluationKeyCerealInPlace(out, record);
                       } else {
                         SerializeEvaluationKeyProtoInPlace(out, record);
                       }
                     });
  };
}

// This is the sparse-to-dense counterpart of CheckEvaluationKeySend, with the same check order and
// the same deferred writer. Only the word count differs: row 0's B plus every A part.
template <WireSerializer S, typename T>
std::function<std::string()> CheckSparseToDenseKeySend(const Parameter<T>& parameter,
                                                       const EvaluationKey<T>& key) {
  SentSparseToDenseKeyWire<T> wire = ToSparseToDenseKeyPayloadInPlace(key, parameter);
  CheckSendable(wire, parameter);
  if constexpr (S == kProto) CheckSparseToDenseKeyProtoBodyInPlace(wire);
  // For example, a B of 8192 uint64_t words and three A parts of 8192 words each give (8192 + 3 *
  // 8192) * 8 = 262144 bytes as the hint.
  size_t payload = wire.bx0.size() * sizeof(T);
  for (const auto& part : wire.ax_parts) payload += part.full.size() * sizeof(T);
  return [wire = std::move(wire), payload] {
    return SendFrame(S, WireKind::kSparseToDenseKey, 0, wire, payload,
                     [](std::ostream& out, const SentSparseToDenseKeyWire<T>& record) {
                       if constexpr (S == kCereal) {
                         SerializeSparseToDenseKeyCerealInPlace(out, record);
                       } else {
                         SerializeSparseToDenseKeyProtoInPlace(out, record);
                       }
                     });
  };
}

template <WireSerializer S, typename T>
std::string SendEvaluationKeyIn(const Parameter<T>& parameter, const EvaluationKey<T>& key,
                                int index) {
  // A single-key send is the deferred writer called at once. The map senders call the same writers
  // later, so a key's envelope has the same bytes whether it is sent alone or in a map.
  return CheckEvaluationKeySend<S>(parameter, key, index)();
}

template <WireSerializer S, typename T>
std::string SendSparseToDenseKeyIn(const Parameter<T>& parameter, const EvaluationKey<T>& key) {
  return CheckSparseToDenseKeySend<S>(parameter, key)();
}

// build(record) for the key body [begin, end) read with its words in place.
template <typename T, typename Build>
auto BuildFromEvaluationKeyBody(WireSerializer serializer, const char* begin, const char* end,
                                Build&& build) {
  // Three readers are tried in order: Cereal in place when the tag says Cereal, then protobuf in
  // place, then the owning protobuf reader if the in-place one returns nothing. `build` sees
  // whichever record came out and must accept every record type.
  return BuildFromBody(
      serializer, begin, end,
      [](std::istream& in) { return DeserializeEvaluationKeyCerealInPlace<T>(in); },
      [](const char* b, const char* e) { return detail::ReadEvaluationKeyProtoInPlace<T>(b, e); },
      [](std::istream& in) { return DeserializeEvaluationKeyProto<T>(in); }, build);
}

template <typename T, typename Build>
auto BuildFromSparseToDenseKeyBody(WireSerializer serializer, const char* begin, const char* end,
                                   Build&& build) {
  return BuildFromBody(
      serializer, begin, end,
      [](std::istream& in) { return DeserializeSparseToDenseKeyCerealInPlace<T>(in); },
      [](const char* b, const char* e) {
        return detail::ReadSparseToDenseKeyProtoInPlace<T>(b, e);
      },
      [](std::istream& in) { return DeserializeSparseToDenseKeyProto<T>(in); }, build);
}

template <typename T, typename Wire>
ReceivedEvaluationKey<T> BuildReceivedKey(const Wire& wire, const Parameter<T>& parameter) {
  // This records, one entry per part and in part order, whether that part's A arrived as a seed.
  // It is read from the wire before FromPayload builds the key, and returned beside the key.
  std::vector<bool> ax_seeded;
  ax_seeded.reserve(wire.parts.size());
  for (const auto& part : wire.parts) ax_seeded.push_back(part.ax.seed.has_value());
  EvaluationKey<T> key = FromPayload(wire, parameter);
  // The EvkIndex comes from the body's index and secret id, never from the tag.
  return {EvkIndex{wire.index, wire.secret_id}, std::move(key), std::move(ax_seeded)};
}

// The tag's index is not examined: always 0 from our senders (the key index
// is in the body).
template <WireSerializer S, typename T>
ReceivedEvaluationKey<T> ReceiveEvaluationKeyIn(const Parameter<T>& parameter,
                                                const std::string& bytes) {
  // The return value is discarded, but the call still throws on a short envelope, a bad byte, or a
  // serializer or kind mismatch. It does so before any body byte is read.
  CheckWireTag(S, WireKind::kEvaluationKey, bytes);
  return BuildFromEvaluationKeyBody<T>(
      S, bytes.data() + kWireTagBytes, bytes.data() + bytes.size(),
      [&](const auto& wire) { return BuildReceivedKey(wire, parameter); });
}

template <WireSerializer S, typename T>
EvaluationKey<T> ReceiveSparseToDenseKeyIn(const Parameter<T>& parameter,
                                           const std::string& bytes) {
  // Same order as the evaluation-key receiver: the tag is checked, then the body after the 6 tag
  // bytes is read in place.
  CheckWireTag(S, WireKind::kSparseToDenseKey, bytes);
  return BuildFromSparseToDenseKeyBody<T>(
      S, bytes.data() + kWireTagBytes, bytes.data() + bytes.size(),
      [&](const auto& wire) { return FromSparseToDenseKeyPayload(wire, parameter); });
}

// ---- Key maps ----

// Bytes of a key's word data, from buffer sizes only. Every digit's A counts
// as large as its B; the sparse-to-dense key sends row 0's B and every A.
template <typename T>
uint64_t EvkFullBytes(const EvaluationKey<T>& key, bool sparse_to_dense) {
  // All sizes come from the key's buffers. For example, beta = 3 with each B of 8192 uint64_t
  // words gives 2 * 3 * 8192 * 8 = 393216 bytes when not sparse-to-dense, because A is counted as
  // B's size. A sparse-to-dense key instead adds B row 0's size to the actual size of each A.
  const int beta = key.GetBeta();
  uint64_t words = 0;
  if (sparse_to_dense) {
    words = static_cast<uint64_t>(key.bx_.at(0).size());
    for (int n = 0; n < beta; ++n) words += static_cast<uint64_t>(key.ax_[n].size());
  } else {
    for (int n = 0; n < beta; ++n) words += 2 * static_cast<uint64_t>(key.bx_[n].size());
  }
  return sizeof(T) * words;
}

// Fails unless every key of `map` carries the secret its index names: a
// receiver files a key under the secret id it carries.
template <typename T>
void CheckKeysCarryTheirSecret(const EvkMap<T>& map, const char* owner) {
  // Only the first mismatch in map order is reported. For example, key 5 filed under secret 1 but
  // carrying secret 2 fails with "<owner>: key 5 is filed under secret 1 but carries secret 2".
  for (const auto& [evk_index, key] : map) {
    if (key.GetSecretId() != evk_index.secret) {
      Fail(fmt::format("{}: key {} is filed under secret {} but carries secret {}", owner,
                       evk_index.index, evk_index.secret, key.GetSecretId()));
    }
  }
}

// A key map's entry whose checks have passed: the entry without its
// envelope, and the call that writes the envelope.
template <typename T>
struct CheckedEntry {
  // The envelope string starts empty; WriteCheckedEntries fills it. The size and ring fields are
  // set at check time.
  EvkWireEntry<T> entry;
  // This is the deferred writer from CheckEvaluationKeySend or CheckSparseToDenseKeySend. Calling
  // it refuses nothing.
  std::function<std::string()> write;
};

// Appends the checked entry of every key of `map`, in the map's order, each
// checked as the single-key sender checks it.
template <WireSerializer S, typename T>
void CheckEvkMapSend(const Parameter<T>& parameter, const EvkMap<T>& map,
                     std::vector<CheckedEntry<T>>& checked) {
  // Every key of the map is checked before any envelope is written, so a refusal throws before any
  // writing. An entry filed at kSparseToDenseKeyIndex takes the sparse-to-dense checks and body.
  // Any other index is sent as an ordinary evaluation key carrying that index.
  for (const auto& [evk_index, key] : map) {
    const bool sparse_to_dense = evk_index.index == EvkMap<T>::kSparseToDenseKeyIndex;
    std::function<std::string()> write =
        sparse_to_dense ? CheckSparseToDenseKeySend<S>(parameter, key)
                        : CheckEvaluationKeySend<S>(parameter, key, evk_index.index);
    const uint64_t full_bytes = EvkFullBytes(key, sparse_to_dense);
    // The entry carries the index, an empty envelope, the size estimate and the ring of the
    // parameter's boot secret.
    checked.push_back(
        {{evk_index, std::string(), full_bytes, parameter.BootSecret().ring}, std::move(write)});
  }
}

// The entries with their envelopes, written in parallel: each is its own
// string, with the bytes the single-key sender gives.
template <typename T>
std::vector<EvkWireEntry<T>> WriteCheckedEntries(std::vector<CheckedEntry<T>>& checked) {
  // Each worker writes only its own element, so no state is shared. If an allocation fails, the
  // lowest index's exception is rethrown after every worker has joined.
  ForEachEntryInParallel(checked.size(),
                         [&](size_t i) { checked[i].entry.wire = checked[i].write(); });
  std::vector<EvkWireEntry<T>> entries;
  entries.reserve(checked.size());
  // The entries are moved out after the join, keeping `checked`'s order, and so the map's order.
  for (CheckedEntry<T>& one : checked) entries.push_back(std::move(one.entry));
  return entries;
}

template <WireSerializer S, typename T>
std::vector<EvkWireEntry<T>> SendEvkMapIn(const Parameter<T>& parameter, const EvkMap<T>& map) {
  // The secret-id check covers the whole map before any per-key send check, so a misfiled key is
  // reported before any conversion refusal.
  CheckKeysCarryTheirSecret(map, "SendEvkMap");
  std::vector<CheckedEntry<T>> checked;
  checked.reserve(map.size());
  CheckEvkMapSend<S>(parameter, map, checked);
  return WriteCheckedEntries(checked);
}

// A received key whose checks have passed: the parameter set it was checked
// against, its index in a map, the call that allocates it and the call that
// writes its rows with at most `threads` workers per seed expansion. Neither
// refuses; both read the envelope, which must outlive them.
template <typename T>
struct CheckedKey {
  // This points at the parameter set the key was checked under. The multi-ring receiver reads its
  // boot-secret ring to pick the map the key goes into. The parameter set must outlive this
  // object.
  const Parameter<T>* parameter;
  EvkIndex index;
  // This builds an empty key shaped for the record, with no rows written yet.
  std::function<EvaluationKey<T>()> allocate;
  // This writes the rows into a key from `allocate`, using `threads` workers for each seed
  // expansion.
  std::function<void(EvaluationKey<T>& key, int32_t threads)> fill;
};

// The checked key of a record that passed its checks under `parameter`.
template <typename T, typename Wire>
CheckedKey<T> CheckedKeyOf(Wire wire, const Parameter<T>& parameter, EvkIndex index) {
  // Both calls share one immutable copy of the record through this shared pointer, so it lives as
  // long as either call or any copy of the CheckedKey. The parameter set is captured by reference,
  // and the envelope the record views must also stay alive.
  const auto record = std::make_shared<const Wire>(std::move(wire));
  return CheckedKey<T>{&parameter, index,
                       [record, &parameter] { return NewCheckedKey(*record, parameter); },
                       [record, &parameter](EvaluationKey<T>& key, int32_t threads) {
                         FillCheckedKey(key, *record, parameter, threads);
                       }};
}

// Reads the key body [begin, end) of `kind` (the tag checked) and makes
// every check of its conversion under the parameter set
// parameter_of(record) names, in the single-key receiver's order.
template <typename T, typename ParameterOf>
CheckedKey<T> CheckKeyBody(WireSerializer serializer, WireKind kind, const char* begin,
                           const char* end, ParameterOf&& parameter_of) {
  // The kind picks the body reader. A sparse-to-dense key is filed at the reserved
  // kSparseToDenseKeyIndex, and its body supplies only the secret id.
  if (kind == WireKind::kSparseToDenseKey) {
    return BuildFromSparseToDenseKeyBody<T>(serializer, begin, end, [&](auto wire) {
      // The parameter set is chosen after the body is read, so the multi-ring receiver can pick it
      // from the record's own id and log degree.
      const Parameter<T>& parameter = parameter_of(wire);
      CheckFromSparseToDenseKeyPayload(wire, parameter);
      const EvkIndex index{EvkMap<T>::kSparseToDenseKeyIndex, wire.secret_id};
      return CheckedKeyOf(std::move(wire), parameter, index);
    });
  }
  // Every other kind reaches here. The callers pass only kEvaluationKey after CheckWireTag, and
  // the index and secret id come from the body.
  return BuildFromEvaluationKeyBody<T>(serializer, begin, end, [&](auto wire) {
    const Parameter<T>& parameter = parameter_of(wire);
    CheckFromPayload(wire, parameter);
    const EvkIndex index{wire.index, wire.secret_id};
    return CheckedKeyOf(std::move(wire), parameter, index);
  });
}

// The keys, in the order of `checked`: allocated here one after another,
// then written in parallel (so a receiver that takes maps again and again
// reuses the memory its own thread freed). A key written beside others
// expands its seeds on its share of the processor's threads.
template <typename T>
std::vector<EvaluationKey<T>> BuildCheckedKeys(const std::vector<CheckedKey<T>>& checked) {
  std::vector<EvaluationKey<T>> keys;
  keys.reserve(checked.size());
  // Allocation runs serially on the calling thread, in order, before any worker starts. Only the
  // row writing is parallel.
  for (const CheckedKey<T>& one : checked) keys.push_back(one.allocate());
  const int32_t cpus = prng::HardwareThreads();
  // For example, with 16 processor threads and 3 keys there are 3 builders, each given 16 / 3 = 5
  // threads. With 40 keys there are 16 builders of 1 thread each. With no keys the result is 16
  // threads, but nothing runs.
  const auto builders = static_cast<int32_t>(std::min<size_t>(checked.size(), cpus));
  const int32_t threads = std::max<int32_t>(1, cpus / std::max<int32_t>(1, builders));
  // Each worker writes only keys[i], which was allocated above, so the workers share no output.
  ForEachEntryInParallel(checked.size(), [&](size_t i) { checked[i].fill(keys[i], threads); });
  return keys;
}

// Every string checked first, in order, as the single-key receivers check
// it; `fixed` names the codec a fixed-codec receiver accepts, or is empty
// for the generic receiver. Then the keys are built and filed in the
// strings' order.
template <typename T>
EvkMap<T> ReceiveEvkMapIn(const Parameter<T>& parameter, const std::vector<std::string>& wires,
                          std::optional<WireSerializer> fixed) {
  std::vector<CheckedKey<T>> checked;
  checked.reserve(wires.size());
  for (const std::string& bytes : wires) {
    // ParseWireTag refuses a short envelope or a bad serializer or kind byte before anything else
    // about the string is looked at.
    const auto tag = ParseWireTag(bytes);
    // With `fixed` set, a tag naming the other codec fails in CheckWireTag with "serializer
    // doesn't match". With `fixed` empty, each string keeps its own codec, so one map can mix
    // codecs.
    const WireSerializer serializer = fixed.value_or(tag.serializer);
    // Any kind other than sparse-to-dense is checked as an evaluation key. A valid tag of some
    // other kind therefore fails with "wire kind doesn't match", not with a body-read error.
    const WireKind kind = tag.kind == WireKind::kSparseToDenseKey ? WireKind::kSparseToDenseKey
                                                                  : WireKind::kEvaluationKey;
    CheckWireTag(serializer, kind, bytes);
    checked.push_back(
        CheckKeyBody<T>(serializer, kind, bytes.data() + kWireTagBytes, bytes.data() + bytes.size(),
                        [&](const auto&) -> const Parameter<T>& { return parameter; }));
  }
  // Building starts only after every string has passed its checks, so one bad string refuses the
  // whole map before any key is allocated.
  std::vector<EvaluationKey<T>> keys = BuildCheckedKeys(checked);
  EvkMap<T> map;
  for (size_t i = 0; i < checked.size(); ++i) {
    // Duplicate indices do not fail: the later string in `wires` replaces the earlier key under
    // the same EvkIndex.
    map.insert_or_assign(checked[i].index, std::move(keys[i]));
  }
  return map;
}

}  // namespace

namespace transfer_internal {

template <typename T>
const ParameterFile<T>& FindWireParameter(const MultiRingParameterFile<T>& file, uint32_t id,
                                          uint8_t log_degree) {
  const ParameterFile<T>* found = nullptr;
  for (const ParameterFile<T>& profile : file.profiles) {
    // The log degree is compared first, so ParameterSetId is computed only for profiles of the
    // right degree.
    if (profile.parameter.log_degree_ != log_degree) continue;
    if (ParameterSetId(profile.parameter) != id) continue;
    // The second match fails at once, so later profiles are never examined.
    if (found != nullptr) {
      Fail("ReceiveMultiRingEvkMap: ambiguous parameter profile");
    }
    found = &profile;
  }
  if (found == nullptr) {
    Fail("ReceiveMultiRingEvkMap: no matching parameter profile");
  }
  return *found;
}

// The template is defined in this file but declared in TransferInternal.h, so these explicit
// instantiations are what other sources link against, for the two word types.
template const ParameterFile<uint32_t>& FindWireParameter(const MultiRingParameterFile<uint32_t>&,
                                                          uint32_t, uint8_t);
template const ParameterFile<uint64_t>& FindWireParameter(const MultiRingParameterFile<uint64_t>&,
                                                          uint32_t, uint8_t);

}  // namespace transfer_internal

template <typename T>
std::string SendEvaluationKey(WireSerializer serializer, const Parameter<T>& parameter,
                              const EvaluationKey<T>& key, int index) {
  // Any serializer value other than kCereal is sent as protobuf. Nothing here refuses the value.
  return serializer == kCereal ? SendEvaluationKeyIn<kCereal>(parameter, key, index)
                               : SendEvaluationKeyIn<kProto>(parameter, key, index);
}

template <typename T>
std::string SendEvaluationKeyCereal(const Parameter<T>& parameter, const EvaluationKey<T>& key,
                                    int index) {
  return SendEvaluationKeyIn<kCereal>(parameter, key, index);
}

template <typename T>
std::string SendEvaluationKeyProto(const Parameter<T>& parameter, const EvaluationKey<T>& key,
                                   int index) {
  return SendEvaluationKeyIn<kProto>(parameter, key, index);
}

template <typename T>
ReceivedEvaluationKey<T> ReceiveEvaluationKey(const Parameter<T>& parameter,
                                              const std::string& bytes) {
  // ParseWireTag refuses malformed bytes before dispatch. The chosen receiver then checks the tag
  // again against the dispatched codec.
  return ParseWireTag(bytes).serializer == kCereal
             ? ReceiveEvaluationKeyIn<kCereal>(parameter, bytes)
             : ReceiveEvaluationKeyIn<kProto>(parameter, bytes);
}

template <typename T>
ReceivedEvaluationKey<T> ReceiveEvaluationKeyCereal(const Parameter<T>& parameter,
                                                    const std::string& bytes) {
  return ReceiveEvaluationKeyIn<kCereal>(parameter, bytes);
}

template <typename T>
ReceivedEvaluationKey<T> ReceiveEvaluationKeyProto(const Parameter<T>& parameter,
                                                   const std::string& bytes) {
  return ReceiveEvaluationKeyIn<kProto>(parameter, bytes);
}

template <typename T>
std::string SendSparseToDenseKey(WireSerializer serializer, const Parameter<T>& parameter,
                                 const EvaluationKey<T>& key) {
  return serializer == kCereal ? SendSparseToDenseKeyIn<kCereal>(parameter, key)
                               : SendSparseToDenseKeyIn<kProto>(parameter, key);
}

template <typename T>
std::string SendSparseToDenseKeyCereal(const Parameter<T>& parameter, const EvaluationKey<T>& key) {
  return SendSparseToDenseKeyIn<kCereal>(parameter, key);
}

template <typename T>
std::string SendSparseToDenseKeyProto(const Parameter<T>& parameter, const EvaluationKey<T>& key) {
  return SendSparseToDenseKeyIn<kProto>(parameter, key);
}

template <typename T>
EvaluationKey<T> ReceiveSparseToDenseKey(const Parameter<T>& parameter, const std::string& bytes) {
  // This dispatches on the tag's codec, like ReceiveEvaluationKey; the sparse-to-dense receiver
  // then checks the kind.
  return ParseWireTag(bytes).serializer == kCereal
             ? ReceiveSparseToDenseKeyIn<kCereal>(parameter, bytes)
             : ReceiveSparseToDenseKeyIn<kProto>(parameter, bytes);
}

template <typename T>
EvaluationKey<T> ReceiveSparseToDenseKeyCereal(const Parameter<T>& parameter,
                                               const std::string& bytes) {
  return ReceiveSparseToDenseKeyIn<kCereal>(parameter, bytes);
}

template <typename T>
EvaluationKey<T> ReceiveSparseToDenseKeyProto(const Parameter<T>& parameter,
                                              const std::string& bytes) {
  return ReceiveSparseToDenseKeyIn<kProto>(parameter, bytes);
}

template <typename T>
std::vector<EvkWireEntry<T>> SendEvkMap(WireSerializer serializer, const Parameter<T>& parameter,
                                        const EvkMap<T>& map) {
  return serializer == kCereal ? SendEvkMapIn<kCereal>(parameter, map)
                               : SendEvkMapIn<kProto>(parameter, map);
}

template <typename T>
std::vector<EvkWireEntry<T>> SendEvkMapCereal(const Parameter<T>& parameter, const EvkMap<T>& map) {
  return SendEvkMapIn<kCereal>(parameter, map);
}

template <typename T>
std::vector<EvkWireEntry<T>> SendEvkMapProto(const Parameter<T>& parameter, const EvkMap<T>& map) {
  return SendEvkMapIn<kProto>(parameter, map);
}

template <typename T>
EvkMap<T> ReceiveEvkMap(const Parameter<T>& parameter, const std::vector<std::string>& wires) {
  // An empty `fixed` lets each string's tag choose its codec.
  return ReceiveEvkMapIn(parameter, wires, std::nullopt);
}

template <typename T>
EvkMap<T> ReceiveEvkMapCereal(const Parameter<T>& parameter,
                              const std::vector<std::string>& wires) {
  // Every string must carry a Cereal tag; a protobuf one fails in CheckWireTag.
  return ReceiveEvkMapIn(parameter, wires, std::optional<WireSerializer>(kCereal));
}

template <typename T>
EvkMap<T> ReceiveEvkMapProto(const Parameter<T>& parameter, const std::vector<std::string>& wires) {
  return ReceiveEvkMapIn(parameter, wires, std::optional<WireSerializer>(kProto));
}

template <typename T>
std::vector<EvkWireEntry<T>> SendMultiRingEvkMap(WireSerializer serializer,
                                                 const MultiRingParameterFile<T>& file,
                                                 const std::map<RingId, const EvkMap<T>*>& maps) {
  std::vector<CheckedEntry<T>> checked;
  // Rings are visited in the std::map's key order, and each map is checked and appended in turn.
  // Envelopes are written only after every ring has passed, in that same order.
  for (const auto& [ring, map] : maps) {
    if (map == nullptr) {
      Fail("SendMultiRingEvkMap: null evaluation-key map");
    }
    const ParameterFile<T>* profile = nullptr;
    // The first profile whose boot-secret ring equals the map's ring is taken. Later profiles for
    // the same ring are not looked at here.
    for (const ParameterFile<T>& candidate : file.profiles) {
      if (candidate.parameter.BootSecret().ring == ring) {
        profile = &candidate;
        break;
      }
    }
    if (profile == nullptr) {
      Fail("SendMultiRingEvkMap: no parameter profile for ring");
    }
    for (const auto& [evk_index, key] : *map) {
      (void)evk_index;
      // Every key's ring degree and type must equal the ring it is filed under. This runs before
      // the secret-id and send checks, so it is reported first.
      if (key.GetRingDegree() != ring.degree || key.GetRingType() != ring.type) {
        Fail("SendMultiRingEvkMap: key is stored under the wrong ring");
      }
    }
    CheckKeysCarryTheirSecret(*map, "SendMultiRingEvkMap");
    if (serializer == kCereal) {
      CheckEvkMapSend<kCereal>(profile->parameter, *map, checked);
    } else {
      CheckEvkMapSend<kProto>(profile->parameter, *map, checked);
    }
  }
  return WriteCheckedEntries(checked);
}

template <typename T>
std::map<RingId, EvkMap<T>> ReceiveMultiRingEvkMap(const MultiRingParameterFile<T>& file,
                                                   const std::vector<std::string>& wires) {
  std::map<RingId, EvkMap<T>> maps;
  // Every profile's ring gets an empty map up front. The result therefore has an entry for each
  // profile even when no key arrives for it, and two profiles with one ring are refused before any
  // string is read.
  for (const ParameterFile<T>& profile : file.profiles) {
    const RingId ring = profile.parameter.BootSecret().ring;
    if (maps.contains(ring)) {
      Fail("ReceiveMultiRingEvkMap: duplicate ring in parameter profiles");
    }
    maps.emplace(ring, EvkMap<T>());
  }
  std::vector<CheckedKey<T>> checked;
  checked.reserve(wires.size());
  for (const std::string& bytes : wires) {
    const auto tag = ParseWireTag(bytes);
    // Only the two key kinds pass. Any other valid kind is refused here, before CheckWireTag runs.
    if (tag.kind != WireKind::kEvaluationKey && tag.kind != WireKind::kSparseToDenseKey) {
      Fail("ReceiveMultiRingEvkMap: wire is not an evaluation key");
    }
    // The tag's own serializer and kind: this cannot refuse.
    CheckWireTag(tag.serializer, tag.kind, bytes);
    checked.push_back(
        CheckKeyBody<T>(tag.serializer, tag.kind, bytes.data() + kWireTagBytes,
                        bytes.data() + bytes.size(), [&](const auto& wire) -> const Parameter<T>& {
                          // The profile is chosen from the record's own parameter id and log
                          // degree. If no profile matches, or more than one does, the call fails
                          // and no key is built.
                          return FindWireParameter(file, wire.id, wire.log_degree).parameter;
                        }));
  }
  std::vector<EvaluationKey<T>> keys = BuildCheckedKeys(checked);
  for (size_t i = 0; i < checked.size(); ++i) {
    // The parameter points into `file.profiles`, and every profile's ring was entered into `maps`
    // above, so this lookup always finds its ring. A duplicate EvkIndex in one ring keeps the
    // later string's key.
    maps.at(checked[i].parameter->BootSecret().ring)
        .insert_or_assign(checked[i].index, std::move(keys[i]));
  }
  return maps;
}

// This instantiates every public send and receive template of this file for one word type. The
// templates are defined here, so callers link against these instances.
#define TALVORN_TRANSFER_KEYS_INSTANTIATE(T)                                                       \
  template std::string SendEvaluationKey(WireSerializer, const Parameter<T>&,                      \
                                         const EvaluationKey<T>&, int);                            \
  template std::string SendEvaluationKeyCereal(const Parameter<T>&, const EvaluationKey<T>&, int); \
  template std::string SendEvaluationKeyProto(const Parameter<T>&, const EvaluationKey<T>&, int);  \
  template ReceivedEvaluationKey<T> ReceiveEvaluationKey(const Parameter<T>&, const std::string&); \
  template ReceivedEvaluationKey<T> ReceiveEvaluationKeyCereal(const Parameter<T>&,                \
                                                               const std::string&);                \
  template ReceivedEvaluationKey<T> ReceiveEvaluationKeyProto(const Parameter<T>&,                 \
                                                              const std::string&);                 \
  template std::string SendSparseToDenseKey(WireSerializer, const Parameter<T>&,                   \
                                            const EvaluationKey<T>&);                              \
  template std::string SendSparseToDenseKeyCereal(const Parameter<T>&, const EvaluationKey<T>&);   \
  template std::string SendSparseToDenseKeyProto(const Parameter<T>&, const EvaluationKey<T>&);    \
  template EvaluationKey<T> ReceiveSparseToDenseKey(const Parameter<T>&, const std::string&);      \
  template EvaluationKey<T> ReceiveSparseToDenseKeyCereal(const Parameter<T>&,                     \
                                                          const std::string&);                     \
  template EvaluationKey<T> ReceiveSparseToDenseKeyProto(const Parameter<T>&, const std::string&); \
  template std::vector<EvkWireEntry<T>> SendEvkMap(WireSerializer, const Parameter<T>&,            \
                                                   const EvkMap<T>&);                              \
  template std::vector<EvkWireEntry<T>> SendEvkMapCereal(const Parameter<T>&, const EvkMap<T>&);   \
  template std::vector<EvkWireEntry<T>> SendEvkMapProto(const Parameter<T>&, const EvkMap<T>&);    \
  template EvkMap<T> ReceiveEvkMap(const Parameter<T>&, const std::vector<std::string>&);          \
  template EvkMap<T> ReceiveEvkMapCereal(const Parameter<T>&, const std::vector<std::string>&);    \
  template EvkMap<T> ReceiveEvkMapProto(const Parameter<T>&, const std::vector<std::string>&);     \
  template std::vector<EvkWireEntry<T>> SendMultiRingEvkMap(                                       \
      WireSerializer, const MultiRingParameterFile<T>&,                                            \
      const std::map<RingId, const EvkMap<T>*>&);                                                  \
  template std::map<RingId, EvkMap<T>> ReceiveMultiRingEvkMap(const MultiRingParameterFile<T>&,    \
                                                              const std::vector<std::string>&);

// Only these two word types are instantiated. Any other `T` has no definitions to link against.
TALVORN_TRANSFER_KEYS_INSTANTIATE(uint32_t)
TALVORN_TRANSFER_KEYS_INSTANTIATE(uint64_t)
#undef TALVORN_TRANSFER_KEYS_INSTANTIATE

}  // namespace talvorn
