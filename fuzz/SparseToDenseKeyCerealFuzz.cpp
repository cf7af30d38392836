// The sparse-to-dense key's binary archive read and folded under the harness
// set: DeserializeSparseToDenseKeyCereal, then FromSparseToDenseKeyPayload.
#include <memory>
#include <sstream>

#include "fuzz/FuzzDriver.h"
#include "talvorn/wire/EvaluationKey.h"

namespace talvorn::fuzz {

FuzzTarget MakeFuzzTarget() {
  auto param = std::make_shared<const Parameter<FuzzWord>>(FuzzParameter());
  return [param](const std::string& bytes) {
    std::istringstream in(bytes);
    const SparseToDenseKeyWire<FuzzWord> wire = DeserializeSparseToDenseKeyCereal<FuzzWord>(in);
    const EvaluationKey<FuzzWord> key = FromSparseToDenseKeyPayload(wire, *param);
  };
}

}  // namespace talvorn::fuzz
