// ReceiveMultiRingEvkMap: a list of key envelopes, each of either codec,
// routed to the profiles of FuzzProfiles and filed in their rings' maps. The
// input is the list as SplitEnvelopeList reads it.
#include <map>
#include <memory>

#include "fuzz/FuzzDriver.h"
#include "talvorn/transfer/Transfer.h"

namespace talvorn::fuzz {

FuzzTarget MakeFuzzTarget() {
  auto file = std::make_shared<const MultiRingParameterFile<FuzzWord>>(FuzzProfiles());
  return [file](const std::string& bytes) {
    const std::map<RingId, EvkMap<FuzzWord>> maps =
        ReceiveMultiRingEvkMap(*file, SplitEnvelopeList(bytes));
  };
}

}  // namespace talvorn::fuzz
