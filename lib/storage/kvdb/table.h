// A prefixed view: several logical tables sharing one physical database.
#pragma once

#include <memory>
#include <string>

#include "lib/storage/kvdb/kvdb.h"

namespace qchain::storage::kvdb {

// Every key the view is given is the prefix followed by that key, with no separator.
// Its iterators return full keys, prefix included. Both bounds of a range are formed
// the same way, so an empty or absent bound becomes the bare prefix. The view does not
// own `db`: Open and Close do nothing and the shared database stays open. NewBatch is
// not offered (it stops the process); batches are made on the shared database with
// full keys. `db` must outlive the view.
class Table final : public Database {
 public:
  Table(Database* db, std::string prefix) : db_(db), prefix_(std::move(prefix)) {}

  void Close() override {}
  Status Delete(std::string_view key) override;
  Result<std::string> Get(std::string_view key) override;
  Result<bool> Has(std::string_view key) override;
  std::unique_ptr<Batch> NewBatch() override;
  std::unique_ptr<Iterator> NewIteratorWithPrefix(std::string_view prefix) override;
  std::unique_ptr<Iterator> NewIteratorWithRange(std::string_view start,
                                                 std::optional<std::string_view> limit) override;
  Status Open(std::string_view path, Options& options) override { return Status::OK(); }
  Status Put(std::string_view key, std::string_view value) override;

 private:
  std::string Full(std::string_view key) const;

  Database* const db_;
  const std::string prefix_;
};

// Makes a prefixed view over `db`.
std::unique_ptr<Database> NewTable(Database* db, std::string prefix);

}  // namespace qchain::storage::kvdb
