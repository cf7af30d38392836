// Plain values received and encoded by a context of the harness set. There
// is no codec-choosing receiver with a context: byte 0 of the tag picks
// ReceivePlainValuesCereal or ReceivePlainValuesProto as a caller would, and
// every input also goes through ReceivePlainValuesWire, which reads the
// record without a parameter set.
#include <memory>

#include "fuzz/FuzzDriver.h"
#include "talvorn/client/ClientContext.h"
#include "talvorn/transfer/Transfer.h"

namespace talvorn::fuzz {

FuzzTarget MakeFuzzTarget() {
  auto param = std::make_shared<const Parameter<FuzzWord>>(FuzzParameter());
  std::shared_ptr<ClientContext<FuzzWord>> context = ClientContext<FuzzWord>::Create(*param);
  return [param, context](const std::string& bytes) {
    ReceivePlainValuesWire(bytes);
    if (bytes[0] == 0) {
      const Indexed<Plaintext<FuzzWord>> received = ReceivePlainValuesCereal(*context, bytes);
    } else {
      const Indexed<Plaintext<FuzzWord>> received = ReceivePlainValuesProto(*context, bytes);
    }
  };
}

}  // namespace talvorn::fuzz
