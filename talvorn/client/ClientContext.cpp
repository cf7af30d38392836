// Construction, container factories and ring checks of the client context.
#include "talvorn/client/ClientContext.h"

#include <fmt/format.h>

#include "talvorn/core/Fail.h"

namespace talvorn {

// Members are built in declaration order, so ntt_ exists before encoder_ receives it; moving
// encoder_ above ntt_ in the class would hand the encoder an unbuilt transform.
template <typename T>
ClientContext<T>::ClientContext(const Parameter<T>& parameter)
    : parameter_(&parameter), element_wise_(parameter), ntt_(parameter), encoder_(parameter, ntt_) {
  if (parameter.log_degree_ == 16) {
    Container<T>::SetDegree(parameter.degree_);
  }
}

template <typename T>
std::shared_ptr<ClientContext<T>> ClientContext<T>::Create(const Parameter<T>& parameter) {
  return std::shared_ptr<ClientContext<T>>(new ClientContext<T>(parameter));
}

template <typename T>
void ClientContext<T>::CheckNewNP(const char* operation, const NPInfo& np) const {
  const Parameter<T>& p = *parameter_;
  // Both bounds are inclusive: with a pool of 3, counts 0 to 3 pass, while 4 or -1 fail.
  const auto within = [](int count, int pool) { return count >= 0 && count <= pool; };
  if (!within(np.num_main, p.GetMaxNumMain()) || !within(np.num_ter, p.GetMaxNumTer()) ||
      !within(np.num_aux, p.GetMaxNumAux())) {
    Fail(
        fmt::format("{}: NPInfo ({} main, {} terminal, {} aux) exceeds the parameter set's pools "
                    "({} main, {} terminal, {} aux)",
                    operation, np.num_main, np.num_ter, np.num_aux, p.GetMaxNumMain(),
                    p.GetMaxNumTer(), p.GetMaxNumAux()));
  }
}

template <typename T>
Ciphertext<T> ClientContext<T>::NewCiphertext(const NPInfo& np, bool with_rx) const {
  CheckNewNP("NewCiphertext", np);
  const RingId ring = GetRingId();
  Ciphertext<T> ct(np, with_rx, ring.degree, ring.type);
  ct.BindParameters(*parameter_);
  return ct;
}

template <typename T>
Plaintext<T> ClientContext<T>::NewPlaintext(const NPInfo& np) const {
  CheckNewNP("NewPlaintext", np);
  const RingId ring = GetRingId();
  return Plaintext<T>(np, ring.degree, ring.type);
}

template <typename T>
Constant<T> ClientContext<T>::NewConstant(const NPInfo& np) const {
  CheckNewNP("NewConstant", np);
  const RingId ring = GetRingId();
  return Constant<T>(np, ring.degree, ring.type);
}

template <typename T>
Secret<T> ClientContext<T>::NewSecret(const NPInfo& np) const {
  CheckNewNP("NewSecret", np);
  const RingId ring = GetRingId();
  return Secret<T>(np, ring.degree, ring.type);
}

template <typename T>
EvaluationKey<T> ClientContext<T>::NewEvaluationKey(const NPInfo& np, int beta) const {
  CheckNewNP("NewEvaluationKey", np);
  // Every row (gadget digit) covers at least one Q prime of the key.
  if (beta > np.GetNumQ()) {
    Fail(fmt::format("NewEvaluationKey: {} rows exceed the key's {} Q primes", beta, np.GetNumQ()));
  }
  const RingId ring = GetRingId();
  return EvaluationKey<T>(np, beta, ring.degree, ring.type);
}

template <typename T>
void ClientContext<T>::AssertContextRing(const Container<T>& container) const {
  const RingId ring = GetRingId();
  if (container.GetRingType() != ring.type || container.GetRingDegree() != ring.degree) {
    Fail("Object ring does not match context ring");
  }
}

template <typename T>
void ClientContext<T>::AssertCiphertextCompatible(const Ciphertext<T>& ciphertext,
                                                  bool evaluator) const {
  AssertContextRing(ciphertext);
  const auto& basis = ciphertext.GetParameters();
  // An unbound ciphertext (null basis) and one bound to the parameter set's own basis object skip
  // the comparison. Only a different basis object is compared, prime vector against prime vector
  // for the ciphertext's NPInfo, so a distinct object with equal primes still passes.
  if (basis != nullptr && basis.get() != parameter_->GetBasisParameters().get()) {
    const NPInfo np = ciphertext.GetNP();
    if (parameter_->GetPrimeVector(np) != basis->GetPrimeVector(np)) {
      Fail("Ciphertext prime basis does not match context parameters");
    }
  }
  // The evaluator checks run after the ring and basis checks, so a ring mismatch is reported first
  // even when the format is also wrong.
  if (evaluator) {
    if (ciphertext.GetFormat() != kNttMontgomery) {
      Fail("Evaluator requires an NTT/Montgomery ciphertext");
    }
    if (ciphertext.GetSecretAction() != 1) {
      Fail("Evaluator requires an identity secret action");
    }
  }
}

// These explicit instantiations back the extern template declarations in the header. The member
// bodies live only in this file, so other translation units link against these two copies.
template class ClientContext<uint32_t>;
template class ClientContext<uint64_t>;

}  // namespace talvorn
