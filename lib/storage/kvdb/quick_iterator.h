// A scan of a key prefix that starts at a key in the middle of the prefix's range and
// wraps around to the range's start.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/storage/kvdb/kvdb.h"

namespace qchain::storage::kvdb {

// Without a middle key: the prefix iteration. With one: first the keys from the middle
// key (included) to the prefix's upper bound, then from the prefix up to the middle key
// (excluded). A read failure ends the scan: Next() returns false and Error() gives it.
// Used by one thread at a time; owns its iterators.
class QuickIterator {
 public:
  explicit QuickIterator(std::vector<std::unique_ptr<Iterator>> iters) : iters_(std::move(iters)) {}

  bool Next();
  std::string_view Key() const { return iters_[cur_]->Key(); }
  std::string_view Value() const { return iters_[cur_]->Value(); }
  Status Error() const { return iters_[cur_]->Error(); }
  // Releases every part.
  void Release();

 private:
  std::vector<std::unique_ptr<Iterator>> iters_;  // one or two
  size_t cur_ = 0;
};

std::unique_ptr<QuickIterator> NewQuickIterator(Database* db, std::string_view prefix,
                                                std::optional<std::string_view> middle_key);

}  // namespace qchain::storage::kvdb
