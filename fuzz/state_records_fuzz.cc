// UTXO values read back from the state database and message lists read from transactions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bcs/ledger/qledger/state/qmodel/rwset.h"
#include "bcs/ledger/qledger/state/utxo/utxo_item.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qchain::fuzz::QuietProtobufLogs();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // A value that loads dumps to the stored form, which loads to the same item.
  qchain::state::UtxoItem item;
  if (item.Loads(bytes).ok()) {
    if (item.amount.IsNegative()) std::abort();
    qchain::state::UtxoItem again;
    if (!again.Loads(item.Dumps()).ok() || again.amount != item.amount ||
        again.frozen_height != item.frozen_height) {
      std::abort();
    }
  }

  // A non-empty list that decodes encodes again to a list of as many messages; a refused one never
  // sized its target beyond the bytes it had.
  std::vector<protos::TxInput> inputs;
  qchain::Status st = qchain::state::UnmsarshalMessages<protos::TxInput>(bytes, &inputs);
  if (inputs.size() > size) std::abort();
  if (st.ok() && !inputs.empty()) {
    auto enc = qchain::state::MarshalMessages(inputs);
    if (!enc.ok()) std::abort();
    std::vector<protos::TxInput> again;
    if (!qchain::state::UnmsarshalMessages<protos::TxInput>(std::string_view(*enc), &again).ok() ||
        again.size() != inputs.size()) {
      std::abort();
    }
  }
  return 0;
}
