// Versioned data of the key-value model and the readers over it, as the state offers them to
// contracts. Shares its shape with the state's own records so either can stand behind it.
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

// A value with the version that wrote it (a read-set entry).
struct VersionedData {
  std::shared_ptr<const PureData> pure_data;  // may be absent
  std::string ref_txid;
  int32_t ref_offset = 0;
};

// A walk over the live keys of one bucket.
class QMIterator {
 public:
  virtual ~QMIterator() = default;
  virtual void Close() = 0;
  virtual Status Error() const = 0;
  virtual std::string Key() const = 0;
  virtual bool Next() = 0;
  virtual VersionedData Value() const = 0;
};

// Reads of the versioned model.
class QMReader {
 public:
  virtual ~QMReader() = default;
  virtual Result<VersionedData> Get(std::string_view bucket, std::string_view key) = 0;
  virtual Result<VersionedData> GetUncommited(std::string_view bucket, std::string_view key) = 0;
  // Keys from start (included) to end (excluded); an empty end gives an empty range.
  virtual Result<std::unique_ptr<QMIterator>> Select(std::string_view bucket,
                                                     std::string_view start,
                                                     std::string_view end) = 0;
};

}  // namespace qchain::ledger
