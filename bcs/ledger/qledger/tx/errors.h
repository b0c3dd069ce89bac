// Fixed error values of the unconfirmed-transaction pool and store.
#pragma once

#include "bcs/ledger/qledger/def/errors.h"
#include "lib/utils/status.h"

namespace qchain::tx {

inline constexpr ErrorCode kErrTxExist{"tx already in mempool"};
inline constexpr ErrorCode kErrNegativeAmount{"amount in transaction can not be negative number"};
using def::kErrTxNotFound;
inline constexpr ErrorCode kErrUnexpected{"this is a unexpected error"};

inline constexpr ErrorCode kErrNilTx{"can not put nil tx into mempool"};
inline constexpr ErrorCode kErrMempoolFull{"The tx mempool is full"};
inline constexpr ErrorCode kErrInvalidTx{"invalid tx"};
inline constexpr ErrorCode kErrDoubleSpent{"double spent in mempool"};
// Followed directly (no separator) by bucket + "_" + key.
inline constexpr ErrorCode kErrBucketKeyInvalid{"bucket and key invalid:"};
inline constexpr ErrorCode kErrCircularDependence{"tx circular dependence in mempool"};

}  // namespace qchain::tx
