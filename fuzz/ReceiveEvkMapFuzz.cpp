// ReceiveEvkMap: a list of key envelopes, each of either codec, filed into
// one map under the harness set. The input is the list as
// SplitEnvelopeList reads it.
#include <memory>

#include "fuzz/FuzzDriver.h"
#include "talvorn/transfer/Transfer.h"

namespace talvorn::fuzz {

FuzzTarget MakeFuzzTarget() {
  auto param = std::make_shared<const Parameter<FuzzWord>>(FuzzParameter());
  return [param](const std::string& bytes) {
    const EvkMap<FuzzWord> map = ReceiveEvkMap(*param, SplitEnvelopeList(bytes));
  };
}

}  // namespace talvorn::fuzz
