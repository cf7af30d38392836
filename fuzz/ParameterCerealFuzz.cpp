// A parameter set's binary archive read and rebuilt: DeserializeParameterCereal,
// then FromPayload.
#include <sstream>

#include "fuzz/FuzzDriver.h"
#include "talvorn/wire/Parameter.h"

namespace talvorn::fuzz {

FuzzTarget MakeFuzzTarget() {
  return [](const std::string& bytes) {
    std::istringstream in(bytes);
    const ParameterWire<FuzzWord> wire = DeserializeParameterCereal<FuzzWord>(in);
    const ParameterFile<FuzzWord> file = FromPayload(wire);
  };
}

}  // namespace talvorn::fuzz
