// A parameter set's protobuf body read and rebuilt: DeserializeParameterProto,
// then FromPayload.
#include <sstream>

#include "fuzz/FuzzDriver.h"
#include "talvorn/transfer/ProtoParameter.h"

namespace talvorn::fuzz {

FuzzTarget MakeFuzzTarget() {
  return [](const std::string& bytes) {
    std::istringstream in(bytes);
    const ParameterWire<FuzzWord> wire = DeserializeParameterProto<FuzzWord>(in);
    const ParameterFile<FuzzWord> file = FromPayload(wire);
  };
}

}  // namespace talvorn::fuzz
