// ReceivePlaintext: an envelope of either codec (the tag's byte 0 chooses)
// received under the harness set.
#include <memory>

#include "fuzz/FuzzDriver.h"
#include "talvorn/transfer/Transfer.h"

namespace talvorn::fuzz {

FuzzTarget MakeFuzzTarget() {
  auto param = std::make_shared<const Parameter<FuzzWord>>(FuzzParameter());
  return [param](const std::string& bytes) {
    const Indexed<Plaintext<FuzzWord>> received = ReceivePlaintext(*param, bytes);
  };
}

}  // namespace talvorn::fuzz
