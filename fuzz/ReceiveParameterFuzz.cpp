// ReceiveParameter: an envelope of either codec (the tag's byte 0 chooses)
// rebuilt into a parameter set.
#include "fuzz/FuzzDriver.h"
#include "talvorn/transfer/Transfer.h"

namespace talvorn::fuzz {

FuzzTarget MakeFuzzTarget() {
  return [](const std::string& bytes) {
    const ParameterFile<FuzzWord> file = ReceiveParameter<FuzzWord>(bytes);
  };
}

}  // namespace talvorn::fuzz
