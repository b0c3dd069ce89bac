/*
 * Fixed error codes of the S3 layer; the storage tests for kErrNoSuchKey by identity, so that a
 * missing object is told apart from a failing service.
 */
#pragma once

#include "lib/utils/status.h"

namespace qchain::storage::s3 {

// Object-store client errors. Texts never carry credentials.
inline constexpr ErrorCode kErrNoSuchKey{"s3: no such key"};
inline constexpr ErrorCode kErrRequest{"s3: request failed"};
inline constexpr ErrorCode kErrCredentials{
    "s3: static credentials: access key id and secret access key are required"};
inline constexpr ErrorCode kErrBadOption{"s3: bad option"};
inline constexpr ErrorCode kErrNoCacheDir{"need a local cache dir for s3 storage"};

}  // namespace qchain::storage::s3
