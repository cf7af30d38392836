// Plain values' protobuf body read and encoded by a context of the harness
// set: DeserializePlainValuesProto, then FromPayload.
#include <memory>
#include <sstream>

#include "fuzz/FuzzDriver.h"
#include "talvorn/client/ClientContext.h"
#include "talvorn/transfer/ProtoPlaintext.h"

namespace talvorn::fuzz {

FuzzTarget MakeFuzzTarget() {
  auto param = std::make_shared<const Parameter<FuzzWord>>(FuzzParameter());
  std::shared_ptr<ClientContext<FuzzWord>> context = ClientContext<FuzzWord>::Create(*param);
  return [param, context](const std::string& bytes) {
    std::istringstream in(bytes);
    const PlainValuesWire wire = DeserializePlainValuesProto(in);
    const Plaintext<FuzzWord> pt = FromPayload(wire, *context);
  };
}

}  // namespace talvorn::fuzz
