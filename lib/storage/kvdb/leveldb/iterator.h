#pragma once

#include <leveldb/iterator.h>

#include <memory>
#include <optional>
#include <string>

#include "lib/storage/kvdb/kvdb.h"

namespace qchain::storage::leveldb {

// An iterator over the store keys k with start <= k < limit (no upper end without limit).
// Tracks whether it stands before the first entry, on an entry or after the last one, so
// Next() from the start moves to the first entry and Prev() from the end to the last.
class LDBIterator final : public kvdb::Iterator {
 public:
  LDBIterator(std::unique_ptr<::leveldb::Iterator> it, std::string start,
              std::optional<std::string> limit)
      : it_(std::move(it)), start_(std::move(start)), limit_(std::move(limit)) {}

  Status Error() const override;
  bool First() override;
  std::string_view Key() const override;
  bool Last() override;
  bool Next() override;
  bool Prev() override;
  void Release() override;
  std::string_view Value() const override;

 private:
  enum class Pos { kBeforeFirst, kOnEntry, kAfterLast, kReleased };
  bool SettleForward();
  bool SettleBackward();
  bool CheckStatus();

  std::unique_ptr<::leveldb::Iterator> it_;
  const std::string start_;
  const std::optional<std::string> limit_;
  Pos pos_ = Pos::kBeforeFirst;
  // The current entry (empty when not on one), pointing into the store's iterator
  // until it moves.
  std::string_view key_;
  std::string_view value_;
  Status err_;
};

}  // namespace qchain::storage::leveldb
