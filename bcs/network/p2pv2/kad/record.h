// The DHT's records: which PUTs are kept, and the bounded store that keeps them.
//
// Keys live in namespaces ("/<ns>/..."); only "qovar" is known. Its two record kinds are bound
// to the peer that publishes them, checked against the sender the connection authenticated:
//   "/qovar/account/<account>"  value: a multiaddress ending in "/p2p/<sender's base58 id>"
//   "/qovar/id/<base58 id>"     the id must be the sender's; value: the account
// Other keys of the namespace take any value. Of several values for one key the first is chosen.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::p2pv2::kad {

inline constexpr char kNamespace[] = "qovar";
inline constexpr char kAccountKeyPrefix[] = "/qovar/account/";
inline constexpr char kIdKeyPrefix[] = "/qovar/id/";

inline constexpr size_t kMaxKeySize = 1024;
inline constexpr size_t kMaxValueSize = 16 * 1024;
// Records the store keeps, and of them those one sender may have published.
inline constexpr size_t kMaxRecords = 65536;
inline constexpr size_t kMaxRecordsPerSender = 16;

inline constexpr ErrorCode kErrInvalidRecordType{"invalid record keytype",
                                                 ErrorCategory::kInvalidArgument};
inline constexpr ErrorCode kErrRecordTooLarge{"record too large", ErrorCategory::kInvalidArgument};
inline constexpr ErrorCode kErrForeignRecord{"record not published by its subject",
                                             ErrorCategory::kPermissionDenied};
inline constexpr ErrorCode kErrStoreFull{"record store full", ErrorCategory::kUnavailable};
inline constexpr ErrorCode kErrNotFound{"routing: not found", ErrorCategory::kNotFound};

std::string AccountKey(std::string_view account);
std::string IdKey(std::string_view base58_id);

// Checks a record's key and value alone: namespace, sizes, and for the two bound kinds the form
// of the key and value. Used for records read back from peers, whose author is unknown.
Status ValidateRecord(std::string_view key, std::string_view value);
// ValidateRecord, and the bound kinds must name `sender` (binary peer id): the account record's
// value ends in "/p2p/<sender>", the id record's key is the sender's id.
Status ValidatePut(std::string_view key, std::string_view value, std::string_view sender);
// The index of the chosen value (the first); values are already valid.
size_t SelectRecord(const std::vector<std::string>& values);

// RFC 3339 UTC time with nanoseconds, as records carry it.
std::string FormatTimeReceived(std::chrono::system_clock::time_point t);

struct StoredRecord {
  std::string value;
  std::string publisher;  // binary peer id of the sender of the last PUT
  std::string time_received;
};

// Records by key, bounded in total and per publisher. Safe from any thread.
class RecordStore {
 public:
  explicit RecordStore(size_t max_records = kMaxRecords,
                       size_t max_per_sender = kMaxRecordsPerSender)
      : max_records_(max_records), max_per_sender_(max_per_sender) {}

  // Stores or replaces `key`. A new key is refused (kErrStoreFull) when the store, or the
  // publisher's share of it, is full; the publisher's own keys can always be replaced.
  Status Put(const std::string& key, std::string value, const std::string& publisher) EXCLUDES(mu_);
  std::optional<StoredRecord> Get(const std::string& key) const EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);

 private:
  const size_t max_records_;
  const size_t max_per_sender_;
  mutable utils::Mutex mu_;
  std::map<std::string, StoredRecord> records_ GUARDED_BY(mu_);
  std::map<std::string, size_t> per_sender_ GUARDED_BY(mu_);
};

}  // namespace qchain::p2pv2::kad
