// A ciphertext's binary archive read and admitted under the harness set:
// DeserializeCiphertextCereal, then FromPayload.
#include <memory>
#include <sstream>

#include "fuzz/FuzzDriver.h"
#include "talvorn/wire/Ciphertext.h"

namespace talvorn::fuzz {

FuzzTarget MakeFuzzTarget() {
  auto param = std::make_shared<const Parameter<FuzzWord>>(FuzzParameter());
  return [param](const std::string& bytes) {
    std::istringstream in(bytes);
    const CiphertextWire<FuzzWord> wire = DeserializeCiphertextCereal<FuzzWord>(in);
    const Ciphertext<FuzzWord> ct = FromPayload(wire, *param);
  };
}

}  // namespace talvorn::fuzz
