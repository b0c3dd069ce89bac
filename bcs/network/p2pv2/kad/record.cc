/*
 * Decides whether a record may be kept and holds the kept ones in a bounded map. ValidateRecord
 * checks size, namespace and form; ValidatePut adds that a bound record names its sender.
 * RecordStore::Put runs neither, so its caller has to validate first. The store's two maps change
 * together under one mutex: per_sender_ counts, for each publisher, the entries of records_ that
 * carry its id.
 */
#include "bcs/network/p2pv2/kad/record.h"

#include <ctime>

#include "crypto/core/base58/base58.h"
#include "kernel/network/p2p/key.h"

namespace qchain::p2pv2::kad {

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The namespace of "/<ns>/rest": "<ns>", or empty when the key has no such form.
std::string_view NamespaceOf(std::string_view key) {
  if (key.size() < 2 || key[0] != '/') return {};
  // In "/qovar/id/x" the second slash is at 6, giving "qovar"; "/qovar" has no second slash and
  // gives an empty namespace, which ValidateRecord refuses.
  size_t end = key.find('/', 1);
  if (end == std::string_view::npos) return {};
  return key.substr(1, end - 1);
}

// The binary peer id an account record's value ends in.
Result<std::string> AccountValuePeer(std::string_view value) {
  auto id = network::p2p::GetPeerIDByAddress(std::string(value));
  if (!id.ok()) {
    return Status::Error(kErrInvalidRecordType, "account value is not a peer address");
  }
  return *id;
}

// The key must already start with kIdKeyPrefix. Its sizeof counts the final NUL, so 11 - 1 skips
// the 10 prefix characters.
Result<std::string> IdKeyPeer(std::string_view key) {
  std::string id = crypto::base58::Decode(key.substr(sizeof(kIdKeyPrefix) - 1));
  // A multihash: code, length, digest.
  if (id.size() < 2 || static_cast<size_t>(static_cast<unsigned char>(id[1])) + 2 != id.size()) {
    return Status::Error(kErrInvalidRecordType, "id key does not name a peer id");
  }
  return id;
}

}  // namespace

std::string AccountKey(std::string_view account) {
  return std::string(kAccountKeyPrefix) + std::string(account);
}

std::string IdKey(std::string_view base58_id) {
  return std::string(kIdKeyPrefix) + std::string(base58_id);
}

Status ValidateRecord(std::string_view key, std::string_view value) {
  // Sizes come first, so no oversized key or value gets decoded or parsed.
  if (key.size() > kMaxKeySize || value.size() > kMaxValueSize) return kErrRecordTooLarge;
  if (NamespaceOf(key) != kNamespace) return kErrInvalidRecordType;
  if (StartsWith(key, kAccountKeyPrefix)) return AccountValuePeer(value).status();
  if (StartsWith(key, kIdKeyPrefix)) return IdKeyPeer(key).status();
  return Status::OK();
}

Status ValidatePut(std::string_view key, std::string_view value, std::string_view sender) {
  // Form errors are reported ahead of kErrForeignRecord. The sender has to be the binary id, as
  // that is what both helpers return.
  QC_RETURN_IF_ERROR(ValidateRecord(key, value));
  if (StartsWith(key, kAccountKeyPrefix)) {
    QC_ASSIGN_OR_RETURN(std::string peer, AccountValuePeer(value));
    if (peer != sender) return Status::Error(kErrForeignRecord, "account value names another peer");
  } else if (StartsWith(key, kIdKeyPrefix)) {
    QC_ASSIGN_OR_RETURN(std::string peer, IdKeyPeer(key));
    if (peer != sender) return Status::Error(kErrForeignRecord, "id record of another peer");
  }
  return Status::OK();
}

// Also 0 for an empty list, so a caller must make sure there is a value before indexing.
size_t SelectRecord(const std::vector<std::string>& values) { return 0; }

// A time 1.5 s after the epoch gives 1970-01-01T00:00:01.500000000Z, the fraction padded to nine
// digits.
std::string FormatTimeReceived(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

Status RecordStore::Put(const std::string& key, std::string value, const std::string& publisher) {
  std::string now = FormatTimeReceived(std::chrono::system_clock::now());
  utils::MutexLock l(&mu_);
  auto it = records_.find(key);
  if (it != records_.end()) {
    // Taking over a key moves its count: with p at 2 and q at 1, q replacing p's record leaves p
    // at 1 and q at 2. The total cap plays no part, as the map does not grow.
    if (it->second.publisher != publisher) {
      size_t& mine = per_sender_[publisher];
      if (mine >= max_per_sender_) return kErrStoreFull;
      ++mine;
      // Must run before the assignment below overwrites the old publisher. Dropping zero counts
      // keeps per_sender_ no larger than records_.
      if (--per_sender_[it->second.publisher] == 0) per_sender_.erase(it->second.publisher);
    }
    it->second = StoredRecord{std::move(value), publisher, std::move(now)};
    return Status::OK();
  }
  // Tested before per_sender_[publisher], which would leave a zero entry behind for a refused
  // publisher.
  if (records_.size() >= max_records_) return kErrStoreFull;
  size_t& mine = per_sender_[publisher];
  if (mine >= max_per_sender_) return kErrStoreFull;
  ++mine;
  records_.emplace(key, StoredRecord{std::move(value), publisher, std::move(now)});
  return Status::OK();
}

std::optional<StoredRecord> RecordStore::Get(const std::string& key) const {
  utils::MutexLock l(&mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

size_t RecordStore::Size() const {
  utils::MutexLock l(&mu_);
  return records_.size();
}

}  // namespace qchain::p2pv2::kad
