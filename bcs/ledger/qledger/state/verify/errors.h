// The state's fixed error values. Callers compare them by identity. kErrUnexpected and
// kErrUTXODuplicated are those of the UTXO store (utxo/utxo.h), kErrGetReservedContracts that of
// the chain parameters (meta/meta.h): one value each, so a header may include all three.
#pragma once

#include "lib/utils/status.h"

namespace qchain::state {

inline constexpr ErrorCode kErrDoubleSpent{"utxo can not be spent more than once"};
inline constexpr ErrorCode kErrAlreadyInUnconfirmed{"this transaction is in unconfirmed state"};
inline constexpr ErrorCode kErrPreBlockMissMatch{
    "play block failed because pre-hash != latest_block"};
inline constexpr ErrorCode kErrInvalidAutogenTx{"found invalid autogen-tx"};
inline constexpr ErrorCode kErrRWSetInvalid{"RWSet of transaction invalid"};
inline constexpr ErrorCode kErrACLNotEnough{"ACL not enough"};
inline constexpr ErrorCode kErrInvalidSignature{
    "the signature is invalid or not match the address"};
inline constexpr ErrorCode kErrGasNotEnough{"Gas not enough"};
inline constexpr ErrorCode kErrVersionInvalid{"Invalid tx version"};
inline constexpr ErrorCode kErrInvalidAccount{"Invalid account"};
inline constexpr ErrorCode kErrInvalidTxExt{"Invalid tx ext"};
inline constexpr ErrorCode kErrTxTooLarge{"Tx size is too large"};
inline constexpr ErrorCode kErrParseContractUtxos{"Parse contract utxos error"};
inline constexpr ErrorCode kErrContractTxAmout{"Contract transfer amount error"};
inline constexpr ErrorCode kErrMempoolIsFull{"Mempool is full"};
// An output amount with leading zero bytes: amounts are minimal big-endian, zero is empty.
inline constexpr ErrorCode kErrAmountNotMinimal{"amount is not minimal big-endian"};

}  // namespace qchain::state
