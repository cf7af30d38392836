// ClientContext: the working context of one parameter set, shared by the key
// holders on it. It owns the element-wise kernels, the transform and the
// encoder of the set, makes
// containers in its ring and checks objects handed to the client against
// that ring and prime basis.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "talvorn/arith/ElementWise.h"
#include "talvorn/arith/Encode.h"
#include "talvorn/arith/NTT.h"
#include "talvorn/core/Container.h"
#include "talvorn/core/EvaluationKey.h"
#include "talvorn/core/NPInfo.h"
#include "talvorn/core/Parameter.h"

namespace talvorn {

// The ring of a context is the ring of the parameter set's boot (native)
// secret. The parameter set is not owned and must outlive the context and
// every key holder on it. The encoder points at this object's own transform,
// so a context is never copied or moved: build it with Create and share it.
// After construction everything is const and may run on any number of
// threads (the engines' caches have their own locks). Every refusal ends the
// process through Fail.
template <typename T>
class ClientContext {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);

 public:
  // Builds the element-wise kernels, the transform, then the encoder on it. A parameter set of
  // degree 2^16 also records 65536 as the default container degree of this word type
  // (Container<T>::SetDegree), which fails if another default was recorded before.
  explicit ClientContext(const Parameter<T>& parameter);
  virtual ~ClientContext() = default;
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  // A new context on the heap, owned by the returned pointer.
  static std::shared_ptr<ClientContext<T>> Create(const Parameter<T>& parameter);

  const Parameter<T>& GetParameter() const { return *parameter_; }
  const ElementWiseHandler<T>& GetElementWise() const { return element_wise_; }
  const NTTHandler<T>& GetNtt() const { return ntt_; }
  const Encoder<T>& GetEncoder() const { return encoder_; }

  RingId GetRingId() const { return parameter_->BootSecret().ring; }
  SecretId NativeSecretId() const { return parameter_->NativeSecretId(); }

  // Containers of the context ring with the container defaults (scale 1,
  // no secret, NTT Montgomery form, identity action) and buffers sized for
  // np. Only the ciphertext is bound to the parameter set's basis. np is
  // checked before anything is allocated: each count must lie within its
  // pool, else "<operation>: NPInfo (m main, t terminal, a aux) exceeds the
  // parameter set's pools (M main, T terminal, A aux)".
  Ciphertext<T> NewCiphertext(const NPInfo& np, bool with_rx) const;
  Plaintext<T> NewPlaintext(const NPInfo& np) const;
  Constant<T> NewConstant(const NPInfo& np) const;
  Secret<T> NewSecret(const NPInfo& np) const;
  // beta rows, at most np.GetNumQ() ("NewEvaluationKey: <beta> rows exceed
  // the key's <n> Q primes"); a negative beta fails in the key's constructor.
  EvaluationKey<T> NewEvaluationKey(const NPInfo& np, int beta) const;

  // Fails with "Object ring does not match context ring" unless the
  // container's ring type and degree are the context's.
  void AssertContextRing(const Container<T>& container) const;
  // The ring check; then, for a ciphertext bound to another basis object
  // than the parameter set's, the same primes for its NPInfo ("Ciphertext
  // prime basis does not match context parameters"); then, when evaluator
  // is set (the form ciphertexts travel in), NTT Montgomery format
  // ("Evaluator requires an NTT/Montgomery ciphertext") and the identity
  // secret action ("Evaluator requires an identity secret action").
  void AssertCiphertextCompatible(const Ciphertext<T>& ciphertext, bool evaluator) const;

  // ---- Ciphertext maps between adjacent rings: the upper ring has twice
  // the lower degree on the same prime pool, and either the same ring type
  // or a conjugate-invariant lower ring under a standard upper one. Only
  // ciphertexts at residual levels (0 .. MaxResidualLevel() of both sets)
  // without aux primes move. The result is a new ciphertext of this
  // context at the same level, bound to this parameter set, with ct's scale
  // and slot count, SecretId -1 and the identity action; a third component
  // and a seed of ct are not carried over. Under the adjacent key holders'
  // secrets (the upper one extending the lower one) it decrypts to:
  //  - embedding, equal types: m(X^2) (each NTT word twice in a row);
  //  - embedding, conjugate-invariant to standard: the same element (mirror);
  //  - extraction, equal types: the even coefficients of m (inverse
  //    transform, even coefficients, transform);
  //  - extraction, standard to conjugate-invariant: m(X) + m(X^-1), so the
  //    result holds TWICE the real part of the message while the scale is
  //    kept; the remote evaluator uses the same convention.
  // Checks, in order: ct against `lower` / `upper` (AssertCiphertextCompatible
  // with evaluator checks); adjacent rings ("EmbedFromLowerRing requires
  // adjacent rings" / "ExtractFromUpperRing requires adjacent rings"); ct's
  // level in the source's level table (Parameter::NPToLevel); a residual
  // source level ("Adjacent ring maps require a residual source level");
  // the level within this set's residual bound ("Adjacent ring map
  // destination does not support the source level") and its level table
  // ("<operation>: residual level <l> is outside the destination level
  // table"); the slot count fits this ring ("Adjacent ring map destination
  // cannot hold the source slot count"); the same primes at that level
  // ("Adjacent ring map source and destination do not share the same prime
  // pool"); ct's b and a of the level's size ("Adjacent ring map source
  // buffer size mismatch"). Reads only; safe alongside other const calls.
  Ciphertext<T> EmbedFromLowerRing(const ClientContext<T>& lower, const Ciphertext<T>& ct) const;
  Ciphertext<T> ExtractFromUpperRing(const ClientContext<T>& upper, const Ciphertext<T>& ct) const;

 private:
  void CheckNewNP(const char* operation, const NPInfo& np) const;

  const Parameter<T>* parameter_;
  ElementWiseHandler<T> element_wise_;
  NTTHandler<T> ntt_;
  Encoder<T> encoder_;
};

extern template class ClientContext<uint32_t>;
extern template class ClientContext<uint64_t>;

}  // namespace talvorn
