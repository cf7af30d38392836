// The receive functions for 32-bit words, under the harness set built for
// them: an envelope of either codec (the tag's byte 0 chooses), handed to
// the receiver of the kind its byte 1 names, as an application routing
// envelopes by kind would; another kind byte goes to ReceiveCiphertext,
// which refuses it. One harness for every kind: what differs from the 64-bit
// harnesses is the word width of the bytes fields and archives, of the prime
// checks and of the seed expansion.
#include <memory>

#include "fuzz/FuzzDriver.h"
#include "talvorn/client/ClientContext.h"
#include "talvorn/transfer/Transfer.h"

namespace talvorn::fuzz {

FuzzTarget MakeFuzzTarget() {
  using W = uint32_t;
  auto param = std::make_shared<const Parameter<W>>(FuzzParameter<W>());
  std::shared_ptr<ClientContext<W>> context = ClientContext<W>::Create(*param);
  return [param, context](const std::string& bytes) {
    switch (bytes.size() < 2 ? -1 : static_cast<unsigned char>(bytes[1])) {
      case 0: {
        const ParameterFile<W> file = ReceiveParameter<W>(bytes);
        break;
      }
      case 2: {
        const Indexed<Plaintext<W>> received = ReceivePlaintext(*param, bytes);
        break;
      }
      case 3: {
        const Indexed<Plaintext<W>> received = bytes[0] == 0
                                                   ? ReceivePlainValuesCereal(*context, bytes)
                                                   : ReceivePlainValuesProto(*context, bytes);
        break;
      }
      case 4: {
        const ReceivedEvaluationKey<W> received = ReceiveEvaluationKey(*param, bytes);
        break;
      }
      case 5: {
        const EvaluationKey<W> key = ReceiveSparseToDenseKey(*param, bytes);
        break;
      }
      default: {
        const ReceivedCiphertext<W> received = ReceiveCiphertext(*param, bytes);
        break;
      }
    }
  };
}

}  // namespace talvorn::fuzz
