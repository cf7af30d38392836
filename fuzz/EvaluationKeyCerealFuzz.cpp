// An evaluation key's binary archive read and admitted under the harness
// set: DeserializeEvaluationKeyCereal, then FromPayload.
#include <memory>
#include <sstream>

#include "fuzz/FuzzDriver.h"
#include "talvorn/wire/EvaluationKey.h"

namespace talvorn::fuzz {

FuzzTarget MakeFuzzTarget() {
  auto param = std::make_shared<const Parameter<FuzzWord>>(FuzzParameter());
  return [param](const std::string& bytes) {
    std::istringstream in(bytes);
    const EvaluationKeyWire<FuzzWord> wire = DeserializeEvaluationKeyCereal<FuzzWord>(in);
    const EvaluationKey<FuzzWord> key = FromPayload(wire, *param);
  };
}

}  // namespace talvorn::fuzz
