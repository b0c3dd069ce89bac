#include "lib/storage/kvdb/quick_iterator.h"

namespace qchain::storage::kvdb {

bool QuickIterator::Next() {
  if (cur_ == 0) {
    if (iters_[0]->Next()) return true;
    // A failed first part ends the scan, so Error() reports it instead of the scan
    // quietly going on with the second part.
    if (iters_.size() == 1 || !iters_[0]->Error().ok()) return false;
    cur_ = 1;
  }
  return iters_[cur_]->Next();
}

void QuickIterator::Release() {
  for (auto& it : iters_) it->Release();
}

std::unique_ptr<QuickIterator> NewQuickIterator(Database* db, std::string_view prefix,
                                                std::optional<std::string_view> middle_key) {
  std::vector<std::unique_ptr<Iterator>> iters;
  if (!middle_key.has_value()) {
    iters.push_back(db->NewIteratorWithPrefix(prefix));
  } else {
    std::optional<std::string> bound = PrefixUpperBound(prefix);
    std::optional<std::string_view> limit;
    if (bound.has_value()) limit = *bound;
    iters.push_back(db->NewIteratorWithRange(*middle_key, limit));
    iters.push_back(db->NewIteratorWithRange(prefix, *middle_key));
  }
  return std::make_unique<QuickIterator>(std::move(iters));
}

}  // namespace qchain::storage::kvdb
