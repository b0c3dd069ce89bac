// What the client reads from other parties' files and from its user: the multisig side file
// and party records, contract arguments and description files. None may crash; a record that
// decodes encodes to text that decodes to the same record; party slots hold each index once;
// EVM input that converts is JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/client/comm_trans.h"
#include "cmd/client/contract_args.h"
#include "cmd/client/multisig_files.h"
#include "lib/json/json.h"

using namespace qchain;
using namespace qchain::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto d = DecodeMultisigData(in); d.ok()) {
    auto back = DecodeMultisigData(EncodeMultisigData(*d));
    if (!back.ok() || !(*back == *d)) std::abort();
  }
  std::vector<PartyRecord> records;
  for (const char* key : {"Ri", "Si"}) {
    if (auto p = DecodePartyRecord(in, key); p.ok()) {
      auto back = DecodePartyRecord(EncodePartyRecord(*p, key), key);
      if (!back.ok() || !(*back == *p)) std::abort();
      records.push_back(*p);
    }
  }
  const size_t n = size % 4;
  if (auto slots = SlotsByIndex(records, n); slots.ok()) {
    if (slots->size() != n || records.size() != n) std::abort();
    for (size_t i = 0; i < n; ++i) {
      if ((*slots)[i].index != static_cast<int64_t>(i)) std::abort();
    }
  }

  if (auto obj = DecodeContractArgs(in); obj.ok()) {
    (void)ConvertToQovar3Args(*obj);
    if (auto evm = ConvertToQovar3EvmArgs(*obj); evm.ok()) {
      if (!json::Parse(evm->at("input")).ok()) std::abort();
      (void)EncodeInitArgs(*evm);
    }
  }
  (void)ReadPreExeReq(in);
  return 0;
}
