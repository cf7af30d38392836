// The sparse-to-dense key's protobuf body read and folded under the harness
// set: DeserializeSparseToDenseKeyProto, then FromSparseToDenseKeyPayload.
#include <memory>
#include <sstream>

#include "fuzz/FuzzDriver.h"
#include "talvorn/transfer/ProtoEvaluationKey.h"

namespace talvorn::fuzz {

FuzzTarget MakeFuzzTarget() {
  auto param = std::make_shared<const Parameter<FuzzWord>>(FuzzParameter());
  return [param](const std::string& bytes) {
    std::istringstream in(bytes);
    const SparseToDenseKeyWire<FuzzWord> wire = DeserializeSparseToDenseKeyProto<FuzzWord>(in);
    const EvaluationKey<FuzzWord> key = FromSparseToDenseKeyPayload(wire, *param);
  };
}

}  // namespace talvorn::fuzz
