// Writes the seed corpora of the fuzz harnesses: real records and envelopes
// made by the library's own senders under the harness set, one directory per
// harness.
//
//   talvorn_fuzz_seeds OUT_DIR      writes OUT_DIR/<Harness>/<seed>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "fuzz/FuzzDriver.h"
#include "talvorn/client/ClientContext.h"
#include "talvorn/client/UserInterface.h"
#include "talvorn/wire/Ciphertext.h"
#include "talvorn/wire/EvaluationKey.h"
#include "talvorn/wire/Parameter.h"
#include "talvorn/wire/Plaintext.h"

// The protobuf readers' harnesses are built once the library has them.
#if TALVORN_FUZZ_PROTO
#include "talvorn/transfer/ProtoCiphertext.h"
#include "talvorn/transfer/ProtoEvaluationKey.h"
#include "talvorn/transfer/ProtoParameter.h"
#include "talvorn/transfer/ProtoPlaintext.h"
#define TALVORN_FUZZ_PROTO_WRITER(writer) writer
#else
#define TALVORN_FUZZ_PROTO_WRITER(writer) nullptr
#endif
// The receive functions' harnesses likewise.
#if TALVORN_FUZZ_TRANSFER
#include "talvorn/transfer/Transfer.h"
#endif

namespace talvorn::fuzz {
namespace {

namespace fs = std::filesystem;
using T = FuzzWord;

class SeedWriter {
 public:
  explicit SeedWriter(fs::path root) : root_(std::move(root)) {}

  void Write(const std::string& harness, const std::string& name, const std::string& bytes) {
    const fs::path dir = root_ / harness;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::cerr << "talvorn_fuzz_seeds: cannot write " << (dir / name) << '\n';
      std::exit(1);
    }
    ++count_;
  }
  int count() const { return count_; }

 private:
  fs::path root_;
  int count_ = 0;
};

template <typename Wire, typename Writer>
std::string Body(const Wire& wire, Writer write) {
  std::ostringstream out;
  write(out, wire);
  return out.str();
}

// A record as its binary and its protobuf body, the inputs of the
// <kind>CerealFuzz and <kind>ProtoFuzz harnesses (the second when built).
template <typename Wire, typename CerealWriter, typename ProtoWriter>
void WriteRecord(SeedWriter& seeds, const std::string& kind, const std::string& name,
                 const Wire& wire, CerealWriter cereal, ProtoWriter proto) {
  seeds.Write(kind + "CerealFuzz", name, Body(wire, cereal));
  if constexpr (!std::is_null_pointer_v<ProtoWriter>) {
    seeds.Write(kind + "ProtoFuzz", name, Body(wire, proto));
  }
}

// A short message, encrypted at `level` by a seeded or an unseeded holder.
template <typename W>
Ciphertext<W> Encrypted(const UserInterface<W>& holder, int level) {
  Ciphertext<W> ct = holder.GetContext().NewCiphertext(NPInfo(1, 0, 0), false);
  holder.EncryptMessage(ct, {0.5, -0.25, 1.0}, {0.0, 0.125, -1.0}, level);
  return ct;
}

void WriteWireSeeds(SeedWriter& seeds) {
  const auto param = std::make_shared<const Parameter<T>>(FuzzParameter());
  const Parameter<T> ci_param = FuzzParameter(kConjugateInvariant);

  // Parameter sets: the harness set on both ring types, with and without
  // a level split.
  for (const auto* p : {param.get(), &ci_param}) {
    for (bool split : {false, true}) {
      const std::string name =
          std::string(p->GetRingType() == kStandard ? "standard" : "conjugate-invariant") +
          (split ? "-split" : "");
      WriteRecord(seeds, "Parameter", name, ToPayload(*p, split, 1, 1),
                  SerializeParameterCereal<T>,
                  TALVORN_FUZZ_PROTO_WRITER(SerializeParameterProto<T>));
    }
  }

  // Sets of the production shapes, N = 2^12 and N = 2^16.
  for (const auto& [name, p] : {std::pair{"mid", testing::MakeMidParameter<T>()},
                                std::pair{"realistic", testing::MakeRealisticParameter<T>()}}) {
    WriteRecord(seeds, "Parameter", name, ToPayload(p, false, 0, 0), SerializeParameterCereal<T>,
                TALVORN_FUZZ_PROTO_WRITER(SerializeParameterProto<T>));
  }

  // Ciphertexts: seeded and full A parts, at the highest level and level 0.
  auto context = ClientContext<T>::Create(*param);
  for (bool seeded : {true, false}) {
    UserInterface<T> holder(context, seeded, prng::kShake128, false, std::nullopt);
    for (int level : {param->MaxResidualLevel(), 0}) {
      const Ciphertext<T> ct = Encrypted(holder, level);
      const std::string name =
          std::string(seeded ? "seeded" : "full") + "-level" + std::to_string(level);
      WriteRecord(seeds, "Ciphertext", name,
                  ToPayload(ct, *param, param->NPToLevel(ct.GetNP()), true),
                  SerializeCiphertextCereal<T>,
                  TALVORN_FUZZ_PROTO_WRITER(SerializeCiphertextProto<T>));
    }
  }

  // Plaintexts and plain values: a short and a full vector, at the highest
  // level without aux primes and at level 0 with one, the second repeating
  // its first two slots.
  const std::vector<double> short_re{0.5, -0.25, 1.0}, short_im{0.0, 0.125, -1.0};
  std::vector<double> full_re(param->GetMaxNumSlots()), full_im;
  for (size_t i = 0; i < full_re.size(); ++i) full_re[i] = 0.01 * static_cast<double>(i) - 0.3;
  struct Values {
    const char* name;
    const std::vector<double>& re;
    const std::vector<double>& im;
    int level, num_aux, slot_period;
  };
  const Values values[] = {
      {"short-complex", short_re, short_im, param->MaxResidualLevel(), 0, 0},
      {"full-real-aux-period2", full_re, full_im, 0, 1, 2},
  };
  for (const Values& v : values) {
    Plaintext<T> pt = context->NewPlaintext(NPInfo(1, 0, 0));
    context->GetEncoder().EncodeSlots(pt, v.level, param->GetScale(v.level), v.re, v.im,
                                      v.num_aux, v.slot_period);
    WriteRecord(seeds, "Plaintext", v.name, ToPayload(pt, *param, v.level),
                SerializePlaintextCereal<T>, TALVORN_FUZZ_PROTO_WRITER(SerializePlaintextProto<T>));
    WriteRecord(seeds, "PlainValues", v.name,
                ToPayload<T>(v.re, v.im, *param, v.level, v.num_aux, v.slot_period),
                SerializePlainValuesCereal, TALVORN_FUZZ_PROTO_WRITER(SerializePlainValuesProto));
  }

  // Evaluation keys: the basic keys of a seeded holder (the sparse-to-dense
  // key among them) and one rotation key; of an unseeded holder, whose full
  // A parts make large bodies, only the two keys over the short base.
  for (bool seeded : {true, false}) {
    UserInterface<T> holder(context, seeded, prng::kShake128, true, std::nullopt);
    holder.PrepareRotationKey(1, param->NativeSecretId(), -1, false, kAmbient);
    const std::string prefix = seeded ? "seeded-" : "full-";
    for (const auto& [index, key] : holder.GetEvkMap()) {
      const bool short_base = index.index == EvkMap<T>::kSparseToDenseKeyIndex ||
                              index.index == EvkMap<T>::kDenseToSparseKeyIndex;
      if (!seeded && !short_base) continue;
      if (index.index == EvkMap<T>::kSparseToDenseKeyIndex) {
        WriteRecord(seeds, "SparseToDenseKey", prefix + "sparse-to-dense",
                    ToSparseToDenseKeyPayload(key, *param), SerializeSparseToDenseKeyCereal<T>,
                    TALVORN_FUZZ_PROTO_WRITER(SerializeSparseToDenseKeyProto<T>));
      } else {
        WriteRecord(seeds, "EvaluationKey", prefix + std::to_string(index.index),
                    ToPayload(key, *param, index.index), SerializeEvaluationKeyCereal<T>,
                    TALVORN_FUZZ_PROTO_WRITER(SerializeEvaluationKeyProto<T>));
      }
    }
  }
}

#if TALVORN_FUZZ_TRANSFER
// One envelope per codec, from the generic sender: the inputs of the
// Receive<kind>Fuzz harnesses, or of one harness for every kind when
// `harness` names it (the kind then begins the seed's name).
template <typename Send>
void WriteEnvelopes(SeedWriter& seeds, const std::string& harness, const std::string& kind,
                    const std::string& name, Send send) {
  const std::string dir = harness.empty() ? "Receive" + kind + "Fuzz" : harness;
  const std::string stem = harness.empty() ? name : kind + "-" + name;
  seeds.Write(dir, stem + "-cereal", send(WireSerializer::kCereal));
  seeds.Write(dir, stem + "-proto", send(WireSerializer::kProto));
}

// The envelopes of every kind from the senders for words W.
template <typename W>
void WriteEnvelopeSeeds(SeedWriter& seeds, const std::string& harness) {
  const Parameter<W> param = FuzzParameter<W>();
  WriteEnvelopes(seeds, harness, "Parameter", "standard",
                 [&](WireSerializer s) { return SendParameter(s, param, false, 0, 0); });

  auto context = ClientContext<W>::Create(param);
  UserInterface<W> holder(context, true, prng::kShake128, true, std::nullopt);
  holder.PrepareRotationKey(1, param.NativeSecretId(), -1, false, kAmbient);
  const int level = param.MaxResidualLevel();
  const Ciphertext<W> ct = Encrypted(holder, level);
  WriteEnvelopes(seeds, harness, "Ciphertext", "seeded",
                 [&](WireSerializer s) { return SendCiphertext(s, param, ct, true, 7u); });
  if (!harness.empty()) {
    UserInterface<W> unseeded(context, false, prng::kShake128, false, std::nullopt);
    const Ciphertext<W> full = Encrypted(unseeded, 0);
    WriteEnvelopes(seeds, harness, "Ciphertext", "full-level0",
                   [&](WireSerializer s) { return SendCiphertext(s, param, full, false, 1u); });
  }

  const std::vector<double> re{0.5, -0.25, 1.0}, im{0.0, 0.125, -1.0};
  Plaintext<W> pt = context->NewPlaintext(NPInfo(1, 0, 0));
  context->GetEncoder().EncodeSlots(pt, level, param.GetScale(level), re, im, 0, 0);
  WriteEnvelopes(seeds, harness, "Plaintext", "short",
                 [&](WireSerializer s) { return SendPlaintext(s, param, pt, level, 3u); });
  WriteEnvelopes(seeds, harness, "PlainValues", "short", [&](WireSerializer s) {
    return SendPlainValues(s, param, re, im, level, 0, 0, 5u);
  });

  for (const auto& [index, key] : holder.GetEvkMap()) {
    if (index.index == EvkMap<W>::kSparseToDenseKeyIndex) {
      WriteEnvelopes(seeds, harness, "SparseToDenseKey", "seeded",
                     [&](WireSerializer s) { return SendSparseToDenseKey(s, param, key); });
    } else {
      WriteEnvelopes(
          seeds, harness, "EvaluationKey", std::to_string(index.index),
          [&](WireSerializer s) { return SendEvaluationKey(s, param, key, index.index); });
    }
  }
  if (!harness.empty()) return;

  // Key maps: the holder's whole map in each codec.
  for (WireSerializer s : {WireSerializer::kCereal, WireSerializer::kProto}) {
    std::vector<std::string> wires;
    for (const EvkWireEntry<W>& entry : SendEvkMap(s, param, holder.GetEvkMap())) {
      wires.push_back(entry.wire);
    }
    seeds.Write("ReceiveEvkMapFuzz", s == WireSerializer::kCereal ? "cereal" : "proto",
                JoinEnvelopeList(wires));
  }
}

// Key maps of the two rings of FuzzProfiles, each made by a holder on its
// profile's set: the whole list in each codec, and both codecs mixed.
void WriteMultiRingSeeds(SeedWriter& seeds) {
  const MultiRingParameterFile<T> file = FuzzProfiles();
  std::vector<std::unique_ptr<UserInterface<T>>> chain;
  for (const ParameterFile<T>& profile : file.profiles) {
    auto context = ClientContext<T>::Create(profile.parameter);
    chain.push_back(
        std::make_unique<UserInterface<T>>(context, true, prng::kShake128, true, std::nullopt));
  }
  const auto maps = UserInterface<T>::GetMultiRingEvkMapView(chain);
  std::vector<std::string> mixed;
  for (WireSerializer s : {WireSerializer::kCereal, WireSerializer::kProto}) {
    std::vector<std::string> wires;
    for (const EvkWireEntry<T>& entry : SendMultiRingEvkMap(s, file, maps)) {
      wires.push_back(entry.wire);
      if ((wires.size() % 2 == 0) == (s == WireSerializer::kCereal)) mixed.push_back(entry.wire);
    }
    seeds.Write("ReceiveMultiRingEvkMapFuzz", s == WireSerializer::kCereal ? "cereal" : "proto",
                JoinEnvelopeList(wires));
  }
  seeds.Write("ReceiveMultiRingEvkMapFuzz", "mixed", JoinEnvelopeList(mixed));
}
#endif

}  // namespace
}  // namespace talvorn::fuzz

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: talvorn_fuzz_seeds OUT_DIR\n";
    return 2;
  }
  talvorn::fuzz::SeedWriter seeds{std::filesystem::path(argv[1])};
  talvorn::fuzz::WriteWireSeeds(seeds);
#if TALVORN_FUZZ_TRANSFER
  talvorn::fuzz::WriteEnvelopeSeeds<uint64_t>(seeds, "");
  talvorn::fuzz::WriteEnvelopeSeeds<uint32_t>(seeds, "ReceiveWord32Fuzz");
  talvorn::fuzz::WriteMultiRingSeeds(seeds);
#endif
  std::cout << "wrote " << seeds.count() << " seeds to " << argv[1] << '\n';
  return 0;
}
