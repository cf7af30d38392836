/*
 * Turns a ciphertext into a wire record and back, and streams records through WriteArchive and
 * ReadArchive. CiphertextPayload refuses a ciphertext whose format, secret action, prime basis,
 * aux count or ring type the record cannot hold. It then sends every limb whole, with its word
 * vectors chosen by WordVector: owning HostVector words or SentWords. CiphertextFromPayload checks
 * a record against the parameter set before it builds a ciphertext bound to that set. The public
 * ToPayload, ToPayloadInPlace and FromPayload overloads only forward to these two.
 */
#include "talvorn/wire/Ciphertext.h"

#include <bit>

#include "talvorn/arith/ClientOps.h"
#include "talvorn/core/Fail.h"
#include "talvorn/core/Scale.h"
#include "talvorn/prng/ParallelChunksInternal.h"
#include "talvorn/wire/WireInPlaceInternal.h"

namespace talvorn {
namespace {

template <typename WordVector, typename T>
CiphertextWire<T, WordVector> CiphertextPayload(const Ciphertext<T>& ct, const Parameter<T>& param,
                                                int level, bool format_marker) {
  if (ct.GetFormat() != kNttMontgomery) {
    Fail("ToPayload: ciphertext wire requires NTT/Montgomery format");
  }
  if (ct.GetSecretAction() != 1) {
    Fail("ToPayload: ciphertext wire requires an identity secret action");
  }
  const auto& basis = ct.GetParameters();
  // The basis check is skipped when the ciphertext has no basis or shares p's basis object.
  // Otherwise the prime vectors for np are compared by value.
  if (basis && basis.get() != param.GetBasisParameters().get()) {
    const NPInfo np = ct.GetNP();
    if (param.GetPrimeVector(np) != basis->GetPrimeVector(np)) {
      Fail("ToPayload: ciphertext prime basis does not match parameter set");
    }
  }
  const NPInfo np = ct.GetNP();
  if (np.num_aux != 0) Fail("ToPayload: a ciphertext should never carry aux/P limbs");
  if (ct.GetRingType() != param.GetRingType()) {
    Fail("ToPayload: ciphertext ring type does not match parameter set");
  }

  CiphertextWire<T, WordVector> wire;
  const int degree = ct.GetRingDegree();
  wire.id = ParameterSetId(param);
  // countr_zero yields log2 of a power-of-two degree; for example, degree 16384 gives 14.
  wire.log_degree = static_cast<uint8_t>(std::countr_zero(static_cast<uint32_t>(degree)));
  wire.num_slots = static_cast<uint32_t>(ct.GetNumSlots());
  wire.current_level = static_cast<uint8_t>(level);
  wire.scale = ct.GetScale();
  wire.secret_id = ct.GetSecretId();
  wire.format = format_marker ? 16 : 0;
  wire.np = np;
  const int limbs = np.GetNumQ();
  wire.limb_count = static_cast<uint8_t>(limbs);
  // Each limb is described as one whole chunk: index i, coefficients 0 to degree-1, and chunk size
  // degree. For example, degree 8192 gives end index 8191.
  for (int i = 0; i < limbs; ++i) {
    wire.limb_indices.push_back(static_cast<uint8_t>(i));
    wire.coeff_start_indices.push_back(0);
    wire.coeff_end_indices.push_back(static_cast<uint32_t>(degree - 1));
    wire.chunk_sizes.push_back(static_cast<uint32_t>(degree));
  }
  // An unrelinearized ciphertext is refused before any words are copied into the record.
  if (ct.HasRx()) Fail("ToPayload: a ciphertext should be relinearized before sending");
  AssignWords(wire.bx, ct.bx_);
  // ax goes out either as words or as its seed, as SaveAxOrSeedAs decides from ct.seed_.
  wire.ax = SaveAxOrSeedAs<WordVector>(ct.ax_, ct.seed_);
  return wire;
}

template <typename T, typename WordVector>
Ciphertext<T> CiphertextFromPayload(const CiphertextWire<T, WordVector>& wire,
                                    const Parameter<T>& param) {
  // The parameter set id is compared first, before anything in the record's counts is trusted.
  if (wire.id != ParameterSetId(param)) {
    Fail("FromPayload: ciphertext was sent under a different parameter set");
  }
  const NPInfo& np = wire.np;
  if (np.num_aux != 0) Fail("FromPayload: a ciphertext should never carry aux/P limbs");
  // AssertValidNP bounds np by p's pools before any size is derived from it.
  param.AssertValidNP(np);
  if (wire.log_degree != param.log_degree_) {
    Fail("FromPayload: log_degree doesn't match parameter set");
  }
  param.CheckSecret(wire.secret_id);
  const int degree = 1 << param.log_degree_;
  // bx must hold GetNumTotal() limbs of degree words each; since num_aux is 0, that is just the
  // main and terminal limbs.
  AssertExpectedSize(wire.bx, np.GetNumTotal(), degree, "FromPayload: bx");
  CheckScale("FromPayload: ciphertext scale", wire.scale);

  Ciphertext<T> ct(np, false, degree, param.GetRingType());
  ct.BindParameters(param);
  ct.SetScale(wire.scale);
  ct.SetSecretId(wire.secret_id);
  ct.SetNumSlots(static_cast<int>(wire.num_slots));
  CopyWords(ct.bx_, wire.bx);
  const ClientOps<T> ops(param);
  // ax is filled either from sent words or regenerated from a seed with p's primes for np, on all
  // hardware threads.
  LoadAxOrSeed(ct.ax_, ct.seed_, wire.ax, ops, param.GetPrimeVector(np), np.GetNumTotal(), degree,
               prng::HardwareThreads());
  return ct;
}

}  // namespace

template <typename T>
CiphertextWire<T> ToPayload(const Ciphertext<T>& ct, const Parameter<T>& param, int level,
                            bool format_marker) {
  return CiphertextPayload<HostVector<T>>(ct, param, level, format_marker);
}

template <typename T>
SentCiphertextWire<T> ToPayloadInPlace(const Ciphertext<T>& ct, const Parameter<T>& param,
                                       int level, bool format_marker) {
  return CiphertextPayload<SentWords<T>>(ct, param, level, format_marker);
}

template <typename T>
Ciphertext<T> FromPayload(const CiphertextWire<T>& wire, const Parameter<T>& param) {
  return CiphertextFromPayload(wire, param);
}

template <typename T>
Ciphertext<T> FromPayload(const ReceivedCiphertextWire<T>& wire, const Parameter<T>& param) {
  return CiphertextFromPayload(wire, param);
}

template <typename T>
void SerializeCiphertextCereal(std::ostream& out, const CiphertextWire<T>& wire) {
  WriteArchive(out, wire);
}

template <typename T>
CiphertextWire<T> DeserializeCiphertextCereal(std::istream& in) {
  return ReadArchive<CiphertextWire<T>>(in);
}

template <typename T>
void SerializeCiphertextCerealInPlace(std::ostream& out, const SentCiphertextWire<T>& wire) {
  WriteArchive(out, wire);
}

template <typename T>
ReceivedCiphertextWire<T> DeserializeCiphertextCerealInPlace(std::istream& in) {
  return ReadArchive<ReceivedCiphertextWire<T>>(in);
}

// Each ciphertext function is instantiated for T, in both the owning and the in-place record
// forms.
#define TALVORN_WIRE_CIPHERTEXT_INSTANTIATE(T)                                                    \
  template struct CiphertextWire<T>;                                                              \
  template CiphertextWire<T> ToPayload<T>(const Ciphertext<T>&, const Parameter<T>&, int, bool);  \
  template Ciphertext<T> FromPayload<T>(const CiphertextWire<T>&, const Parameter<T>&);           \
  template void SerializeCiphertextCereal<T>(std::ostream&, const CiphertextWire<T>&);            \
  template CiphertextWire<T> DeserializeCiphertextCereal<T>(std::istream&);                       \
  template SentCiphertextWire<T> ToPayloadInPlace<T>(const Ciphertext<T>&, const Parameter<T>&,   \
                                                     int, bool);                                  \
  template Ciphertext<T> FromPayload<T>(const ReceivedCiphertextWire<T>&, const Parameter<T>&);   \
  template void SerializeCiphertextCerealInPlace<T>(std::ostream&, const SentCiphertextWire<T>&); \
  template ReceivedCiphertextWire<T> DeserializeCiphertextCerealInPlace<T>(std::istream&);

TALVORN_WIRE_CIPHERTEXT_INSTANTIATE(uint32_t)
TALVORN_WIRE_CIPHERTEXT_INSTANTIATE(uint64_t)

}  // namespace talvorn
