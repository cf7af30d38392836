// A plaintext's protobuf body read and admitted under the harness set:
// DeserializePlaintextProto, then FromPayload.
#include <memory>
#include <sstream>

#include "fuzz/FuzzDriver.h"
#include "talvorn/transfer/ProtoPlaintext.h"

namespace talvorn::fuzz {

FuzzTarget MakeFuzzTarget() {
  auto param = std::make_shared<const Parameter<FuzzWord>>(FuzzParameter());
  return [param](const std::string& bytes) {
    std::istringstream in(bytes);
    const PlaintextWire<FuzzWord> wire = DeserializePlaintextProto<FuzzWord>(in);
    const Plaintext<FuzzWord> pt = FromPayload(wire, *param);
  };
}

}  // namespace talvorn::fuzz
