/*
 * Forwards key operations to the shared database after putting the view's prefix in front of each
 * key. Full builds that physical key for point operations and for both iterator forms, so they
 * agree on where a logical key lives. Results and errors come back as the shared database gave
 * them.
 */
#include "lib/storage/kvdb/table.h"

#include <cstdio>
#include <cstdlib>

namespace qchain::storage::kvdb {

// With prefix "ab", key "c" becomes "abc", and an empty key becomes "ab" itself.
std::string Table::Full(std::string_view key) const {
  std::string full;
  full.reserve(prefix_.size() + key.size());
  full += prefix_;
  full += key;
  return full;
}

Status Table::Delete(std::string_view key) { return db_->Delete(Full(key)); }
Result<std::string> Table::Get(std::string_view key) { return db_->Get(Full(key)); }
Result<bool> Table::Has(std::string_view key) { return db_->Has(Full(key)); }
Status Table::Put(std::string_view key, std::string_view value) {
  return db_->Put(Full(key), value);
}

std::unique_ptr<Batch> Table::NewBatch() {
  std::fprintf(stderr, "not implemented\n");
  std::abort();
}

std::unique_ptr<Iterator> Table::NewIteratorWithPrefix(std::string_view prefix) {
  return db_->NewIteratorWithPrefix(Full(prefix));
}

std::unique_ptr<Iterator> Table::NewIteratorWithRange(std::string_view start,
                                                      std::optional<std::string_view> limit) {
  std::string full_limit = Full(limit.value_or(std::string_view()));
  return db_->NewIteratorWithRange(Full(start), std::string_view(full_limit));
}

std::unique_ptr<Database> NewTable(Database* db, std::string prefix) {
  return std::make_unique<Table>(db, std::move(prefix));
}

}  // namespace qchain::storage::kvdb
