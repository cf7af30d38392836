// An evaluation key's protobuf body read and admitted under the harness
// set: DeserializeEvaluationKeyProto, then FromPayload.
#include <memory>
#include <sstream>

#include "fuzz/FuzzDriver.h"
#include "talvorn/transfer/ProtoEvaluationKey.h"

namespace talvorn::fuzz {

FuzzTarget MakeFuzzTarget() {
  auto param = std::make_shared<const Parameter<FuzzWord>>(FuzzParameter());
  return [param](const std::string& bytes) {
    std::istringstream in(bytes);
    const EvaluationKeyWire<FuzzWord> wire = DeserializeEvaluationKeyProto<FuzzWord>(in);
    const EvaluationKey<FuzzWord> key = FromPayload(wire, *param);
  };
}

}  // namespace talvorn::fuzz
