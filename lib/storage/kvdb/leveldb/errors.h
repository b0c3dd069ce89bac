#pragma once

#include "lib/storage/kvdb/errors.h"
#include "lib/utils/status.h"

namespace qchain::storage::leveldb {

// An absent key is the store's kvdb::kErrNotFound.
inline constexpr ErrorCode kErrClosed{"leveldb: closed", ErrorCategory::kUnavailable};
inline constexpr ErrorCode kErrIterReleased{"leveldb: iterator released"};
// Any other failure of the store; the text is the store's own.
inline constexpr ErrorCode kErrStore{"leveldb: store error", ErrorCategory::kIO};
// A checksum or record of the store's files does not verify; the text is the store's own.
inline constexpr ErrorCode kErrCorruption{"leveldb: corruption", ErrorCategory::kCorruption};
inline constexpr ErrorCode kErrEmptyStorageType{"open database fail. err:empty storageType"};
// Followed directly by the refused value.
inline constexpr ErrorCode kErrInvalidStorageType{"open database fail. err:invalid storageType:"};
inline constexpr ErrorCode kErrMultiDisk{"multi disk only supported in commercial version"};
// Followed directly by the key in lower-case hexadecimal.
inline constexpr ErrorCode kErrDuplicatedKey{"duplicated key in batch, (HEX) "};
inline constexpr ErrorCode kErrBadOption{"open database fail. err:bad option"};

}  // namespace qchain::storage::leveldb
