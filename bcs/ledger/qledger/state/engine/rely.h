// What the state engine asks of the contract framework above it: contract replay and the
// execution of kernel methods over the live state. The chain engine attaches implementations;
// tests attach fakes. Every implementation must be safe for concurrent use, since verification
// runs on many tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "kernel/ledger/types.h"
#include "lib/utils/status.h"

namespace qchain::state {

class UtxoReader;

// Each of the four resources of a call that the state makes on its own behalf.
inline constexpr int64_t kMaxResourceLimit = 4294967295LL;

struct ReplayResponse {
  int64_t status = 0;
  std::string message;
};

// One contract call of a replay; released once after use.
class ReplayContext {
 public:
  virtual ~ReplayContext() = default;
  virtual Result<ReplayResponse> Invoke(
      std::string_view method, const google::protobuf::Map<std::string, std::string>& args) = 0;
  virtual Status Release() = 0;
};

// The sandbox a replay runs in: it sees only the reads it was made with.
class ReplaySandbox {
 public:
  virtual ~ReplaySandbox() = default;
  // Puts the execution's transfers and events into its write set.
  virtual Status Flush() = 0;
  virtual std::vector<ledger::PureData> WriteSet() const = 0;
};

// The reads and writes of one execution.
struct SandboxRWSet {
  std::vector<ledger::VersionedData> rset;
  std::vector<ledger::PureData> wset;
};

// A sandbox whose reads go through to the live state.
class StateSandbox : public ReplaySandbox {
 public:
  // What the execution read and wrote so far, in the sandbox's key order.
  virtual SandboxRWSet RWSet() const = 0;
};

// The fields of a contract call the state sets; the rest stay empty.
struct ReplayCall {
  std::string initiator;
  std::vector<std::string> auth_require;
  std::string chain_name;
  std::string module;
  std::string contract_name;
  google::protobuf::RepeatedPtrField<protos::ResourceLimit> resource_limits;
  std::string transfer_amount;  // decimal, or empty
  bool tx_in_block = false;
};

// The chain's contract manager as the state uses it.
class ContractRunner {
 public:
  virtual ~ContractRunner() = default;
  // A sandbox over exactly `reads`; a read of any other key invalidates the execution. The
  // contract transfers draw on `contract_inputs`, in order.
  virtual Result<std::unique_ptr<ReplaySandbox>> NewReplaySandbox(
      std::vector<ledger::VersionedData> reads, std::vector<protos::TxInput> contract_inputs) = 0;
  // A sandbox over `reader` (borrowed) with no UTXO reader, for read-only queries.
  virtual Result<std::unique_ptr<ReplaySandbox>> NewQuerySandbox(ledger::QMReader* reader) = 0;
  // A sandbox over `reader` whose transfers select outputs through `utxo` (both borrowed and
  // outliving it); it buffers everything and writes nothing to the state.
  virtual Result<std::unique_ptr<StateSandbox>> NewStateSandbox(ledger::QMReader* reader,
                                                                UtxoReader* utxo) = 0;
  virtual Result<std::unique_ptr<ReplayContext>> NewContext(ReplaySandbox* sandbox,
                                                            const ReplayCall& call) = 0;
};

}  // namespace qchain::state
