// Creating a chain on this node: its directory, its genesis file, its ledger with the root
// block confirmed, and (through the caller) its state with the root block played.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bcs/ledger/qledger/ledger/ledger.h"
#include "kernel/common/qconfig/qconfig.h"
#include "lib/crypto/client/base/crypto_client.h"
#include "lib/utils/status.h"

namespace qchain::ledger_utils {

inline constexpr ErrorCode kErrBlockChainExist{"blockchain exist"};
inline constexpr ErrorCode kErrCreateBlockChain{"create blockchain error"};
inline constexpr ErrorCode kErrCreateChainPermission{"no permission to create chain"};
inline constexpr ErrorCode kErrParamSet{"param set error"};

// What creation needs of the state, which lives above the ledger: make the chain's state over
// the new ledger, then play the root block into it (without reposting) and close it again.
class RootStatePlayer {
 public:
  virtual ~RootStatePlayer() = default;
  // Opens the state; on failure nothing stays open and creation removes the chain directory.
  virtual Status CreateState(ledger::Ledger* ledger,
                             std::shared_ptr<crypto::base::CryptoClient> crypto) = 0;
  // Plays the root block into the state CreateState opened and closes it, also on failure;
  // a failure here leaves the chain directory in place.
  virtual Status PlayRootAndClose(const std::string& root_blockid) = 0;
};

// Reads the genesis file and creates the chain. `state` may be null: only the ledger is made.
Status CreateLedger(const std::string& bc_name, const std::string& genesis_file,
                    const qconfig::EnvConf* env, RootStatePlayer* state);
// The same from genesis bytes (absent data is a parameter error; empty data reaches the
// genesis parser).
Status CreateLedgerWithData(const std::string& bc_name, std::optional<std::string_view> data,
                            const qconfig::EnvConf* env, RootStatePlayer* state);

// "crypto" of the genesis document when it is a string (also empty), "default" when it is
// absent or null.
Result<std::string> GetCryptoType(std::string_view data);

}  // namespace qchain::ledger_utils
