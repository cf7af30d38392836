// A ciphertext's protobuf body read and admitted under the harness set:
// DeserializeCiphertextProto, then FromPayload.
#include <memory>
#include <sstream>

#include "fuzz/FuzzDriver.h"
#include "talvorn/transfer/ProtoCiphertext.h"

namespace talvorn::fuzz {

FuzzTarget MakeFuzzTarget() {
  auto param = std::make_shared<const Parameter<FuzzWord>>(FuzzParameter());
  return [param](const std::string& bytes) {
    std::istringstream in(bytes);
    const CiphertextWire<FuzzWord> wire = DeserializeCiphertextProto<FuzzWord>(in);
    const Ciphertext<FuzzWord> ct = FromPayload(wire, *param);
  };
}

}  // namespace talvorn::fuzz
