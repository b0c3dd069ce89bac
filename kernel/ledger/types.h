// Versioned data of the key-value model and the readers over it, shared by the state, the
// contract framework and the chain engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/utils/status.h"

namespace qchain::ledger {

// One key and value of a bucket (a write-set entry).
struct PureData {
  std::string bucket;
  std::string key;
  std::string value;
};

// A value with the version that wrote it (a read-set entry). Records are shared and never
// changed once handed out: whoever needs another value makes a new record.
struct VersionedData {
  std::shared_ptr<const PureData> pure_data;  // may be absent
  std::string ref_txid;                       // id of the writing transaction
  int32_t ref_offset = 0;                     // position of the write in its write set
};

// Accessors that read an absent record as empty values.
const std::string& GetBucket(const PureData* p);
const std::string& GetKey(const PureData* p);
const std::string& GetValue(const PureData* p);
const PureData* GetPureData(const VersionedData* v);
const std::string& GetRefTxid(const VersionedData* v);
int32_t GetRefOffset(const VersionedData* v);

// A walk over the live keys of one bucket. Used by one thread at a time.
class QMIterator {
 public:
  virtual ~QMIterator() = default;
  virtual void Close() = 0;
  virtual Status Error() const = 0;
  // The key as written, without bucket or prefix; empty before the first step.
  virtual std::string Key() const = 0;
  virtual bool Next() = 0;
  virtual VersionedData Value() const = 0;
};

// Reads of the versioned model. Implementations are safe for concurrent use.
class QMReader {
 public:
  virtual ~QMReader() = default;
  virtual Result<VersionedData> Get(std::string_view bucket, std::string_view key) = 0;
  virtual Result<VersionedData> GetUncommited(std::string_view bucket, std::string_view key) = 0;
  // Live keys from start (included) to end (excluded).
  virtual Result<std::unique_ptr<QMIterator>> Select(std::string_view bucket,
                                                     std::string_view start,
                                                     std::string_view end) = 0;
};

// Values as of one block: empty for a key without a version then, the one byte 0x00 for a
// key deleted at or before it.
class QMSnapshotReader {
 public:
  virtual ~QMSnapshotReader() = default;
  virtual Result<std::string> Get(std::string_view bucket, std::string_view key) = 0;
};

}  // namespace qchain::ledger
