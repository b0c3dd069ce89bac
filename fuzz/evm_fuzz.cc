// Outside input of the EVM: contract bytecode and call data run on the machine with a bounded
// gas, ABI JSON specifications, and return data and event logs decoded by them. Nothing may
// crash, leak or throw, and a failed run spends all of its gas.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "bcs/contract/evm/abi/abi.h"
#include "bcs/contract/evm/vm/testing.h"
#include "bcs/contract/evm/vm/vm.h"

using namespace qchain;
using namespace qchain::evm;

namespace {

const char* kAbi = R"([
  {"type":"function","name":"f","inputs":[],"outputs":[
    {"name":"a","type":"uint8[]"},{"name":"b","type":"bytes"},{"name":"c","type":"string[2]"},
    {"name":"d","type":"tuple[]","components":[{"name":"x","type":"int16"},{"name":"y","type":"bytes[]"}]}]},
  {"type":"event","name":"E","inputs":[{"name":"i","type":"address","indexed":true},
    {"name":"s","type":"string","indexed":true},{"name":"v","type":"uint256[]","indexed":false}]}])";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {
      std::string code = in.ConsumeRandomLengthString(4096);
      std::string input = in.ConsumeRemainingBytesAsString();
      testing::MemoryHost host;
      host.code[testing::Addr(0x11)] = code;  // callable by CALL as well
      RunParams p;
      p.caller = testing::Addr(0xca);
      p.callee = testing::Addr(0x11);
      p.input = input;
      Machine vm;
      uint64_t gas = 200000;
      RunResult r = vm.Run(host, host, host, p, code, &gas);
      if (!r.status.ok() && !r.status.Is(kErrRevert) && gas != 0) __builtin_trap();
      break;
    }
    case 1: {
      static const abi::ABI spec = *abi::ABI::New(kAbi);
      std::string bytes = in.ConsumeRemainingBytesAsString();
      (void)spec.DecodeOutputs("f", bytes);
      if (const abi::Event* e = spec.EventByName("E")) {
        std::vector<std::string> topics = {e->Topic(), bytes.substr(0, 32), bytes.substr(0, 32)};
        (void)spec.DecodeEvent(*e, topics, bytes);
      }
      break;
    }
    default: {
      std::string text = in.ConsumeRandomLengthString(4096);
      auto spec = abi::ABI::New(text);
      if (spec.ok()) {
        std::string rest = in.ConsumeRemainingBytesAsString();
        (void)spec->Encode("f", rest);
        (void)spec->DecodeOutputs("f", rest);
      }
      break;
    }
  }
  return 0;
}
