// The contract bridge's decoding of what contracts send: every method of the in-process syscall
// server (and unknown names) on outside request bytes, for a live call over an in-memory state
// and for ids of no call. Nothing may crash, leak or throw; what answers must decode as bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

#include "fuzz/fuzz_common.h"
#include "kernel/contract/bridge/server.h"
#include "kernel/contract/sandbox/sandbox.h"

using namespace qchain;
using namespace qchain::contract;

namespace {

constexpr const char* kMethods[] = {"ContractCall",
                                    "CrossContractQuery",
                                    "DeleteObject",
                                    "EmitEvent",
                                    "GetAccountAddresses",
                                    "GetCallArgs",
                                    "GetObject",
                                    "NewIterator",
                                    "Ping",
                                    "PostLog",
                                    "PutObject",
                                    "QueryBlock",
                                    "QueryTx",
                                    "SetOutput",
                                    "Transfer",
                                    "",
                                    "NoSuchMethod"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietProtobufLogs();
  // A fresh state per input, so that one input's writes never steer the next.
  sandbox::MemQModel model;
  for (const char* k : {"a", "b", "k", "z"}) {
    (void)model.Put(
        "me", k,
        ledger::VersionedData{std::make_shared<ledger::PureData>(ledger::PureData{"me", k, "v"}),
                              "tx", 0});
  }
  std::unique_ptr<StateSandbox> state = sandbox::NewQModelCache({&model, nullptr});
  bridge::ContextManager ctxmgr;
  bridge::SyscallService svc(&ctxmgr, nullptr);
  std::unique_ptr<bridge::Server> server = bridge::NewServer(&svc);
  std::shared_ptr<bridge::Context> call = ctxmgr.MakeContext();
  call->contract_name = "me";
  call->method = "run";
  call->state = state.get();
  call->resource_limits = kMaxLimits;
  call->contract_set = std::make_shared<ContractSet>();
  (*call->contract_set)["me"] = true;

  FuzzedDataProvider in(data, size);
  for (int n = 0; n < 16 && in.remaining_bytes() > 0; ++n) {
    const char* method = kMethods[in.ConsumeIntegralInRange<size_t>(0, std::size(kMethods) - 1)];
    const int64_t id = in.ConsumeBool() ? call->id : in.ConsumeIntegral<int64_t>();
    const std::string request = in.ConsumeRandomLengthString(4096);
    auto r = server->CallMethod(id, method, request);
    if (r.ok()) (void)r->size();
  }
  ctxmgr.DestroyContext(*call);
  return 0;
}
