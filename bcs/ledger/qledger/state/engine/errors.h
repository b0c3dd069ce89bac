// Fixed error values of the state engine beyond the shared table (verify/errors.h), made once
// and compared by identity.
#pragma once

#include "bcs/ledger/qledger/state/fee/gas.h"
#include "bcs/ledger/qledger/state/meta/meta.h"
#include "bcs/ledger/qledger/state/utxo/utxo.h"
#include "bcs/ledger/qledger/state/verify/errors.h"
#include "lib/utils/status.h"

namespace qchain::state {

// Creation failures; the detail follows the text.
inline constexpr ErrorCode kErrCreateStateConfig{"create state failed because context set error"};
inline constexpr ErrorCode kErrCreateLdb{"create state failed because create ldb error"};
inline constexpr ErrorCode kErrCreateMeta{"create state failed because create meta error"};
inline constexpr ErrorCode kErrCreateUtxo{"create state failed because create utxo error"};
inline constexpr ErrorCode kErrCreateTx{"create state failed because create tx error"};

// Texts of verification steps that reach callers as they are.
inline constexpr ErrorCode kErrTxidVerify{"Txid verify failed"};
inline constexpr ErrorCode kErrAddressKeyNotMatch{"address and public key not match"};
inline constexpr ErrorCode kErrBadSignHex{"invalide arg type: sign byte"};
inline constexpr ErrorCode kErrTxNil{"verifyTx error, tx is nil"};
inline constexpr ErrorCode kErrDagVerify{"dotx failed to ImmediateVerifyTx error"};
inline constexpr ErrorCode kErrDagAutoVerify{"dotx failed to ImmediateVerifyAutoTx error"};
inline constexpr ErrorCode kErrVerifyReserved{"verify reservedContracts error"};
inline constexpr ErrorCode kErrBadGasLimit{"bad gas limit"};
inline constexpr ErrorCode kErrWriteSetNotEqual{"write set not equal"};
inline constexpr ErrorCode kErrReadSetNotEqual{"read set not equal"};
inline constexpr ErrorCode kErrPrepareEnv{"prepareEnv fail"};
inline constexpr ErrorCode kErrNoContractRunner{"contract manager is nil"};

// What a block may carry besides ordinary transactions.
inline constexpr ErrorCode kErrSpecialTxSpends{
    "coinbase or autogen transaction spends inputs or carries what it may not"};
inline constexpr ErrorCode kErrCoinbaseAward{"coinbase outputs are not the block award"};
inline constexpr ErrorCode kErrCoinbaseCount{"more than one coinbase transaction in the block"};
// The miner's own block holds a transaction whose pool copy differs from it.
inline constexpr ErrorCode kErrMinerPoolCopyDiffers{"pool copy of a packed transaction differs"};

}  // namespace qchain::state
