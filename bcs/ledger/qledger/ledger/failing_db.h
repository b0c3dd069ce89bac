// Test helpers: forwarding wrappers of a database and its batches, and a storage engine
// "failing_leveldb" over "leveldb" whose batch writes fail while FailingWrites() is set, and
// whose reads fail while FailingReads() is.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/storage/kvdb/kvdb.h"
#include "lib/storage/kvdb/leveldb/leveldb.h"

namespace qchain::ledger::testing {

// The function-local static of an inline function is one flag for the whole program, so a test and
// the engine it opened see the same value. It stays set until something stores false, so a test
// that sets it must clear it before later writes can succeed.
inline std::atomic<bool>& FailingWrites() {
  static std::atomic<bool> fail{false};
  return fail;
}

inline std::atomic<bool>& FailingReads() {
  static std::atomic<bool> fail{false};
  return fail;
}

// A batch and a database that pass every call to the ones they wrap; wrappers for tests derive
// from them and override what they change. A forwarding batch does not join others (Append
// keeps the refusal of storage::kvdb::Batch) unless a wrapper says how.
class ForwardingBatch : public storage::kvdb::Batch {
 public:
  explicit ForwardingBatch(std::unique_ptr<storage::kvdb::Batch> b) : b_(std::move(b)) {}
  Status Delete(std::string_view k) override { return b_->Delete(k); }
  bool Exist(std::string_view k) const override { return b_->Exist(k); }
  Status Put(std::string_view k, std::string_view v) override { return b_->Put(k, v); }
  Status PutIfAbsent(std::string_view k, std::string_view v) override {
    return b_->PutIfAbsent(k, v);
  }
  void Reset() override { b_->Reset(); }
  int64_t ValueSize() const override { return b_->ValueSize(); }
  Status Write() override { return b_->Write(); }

 protected:
  storage::kvdb::Batch& inner() const { return *b_; }

 private:
  std::unique_ptr<storage::kvdb::Batch> b_;
};

class ForwardingDB : public storage::kvdb::Database {
 public:
  explicit ForwardingDB(std::unique_ptr<storage::kvdb::Database> db) : db_(std::move(db)) {}
  void Close() override { db_->Close(); }
  Status Delete(std::string_view k) override { return db_->Delete(k); }
  Result<std::string> Get(std::string_view k) override { return db_->Get(k); }
  Result<bool> Has(std::string_view k) override { return db_->Has(k); }
  std::unique_ptr<storage::kvdb::Batch> NewBatch() override { return db_->NewBatch(); }
  std::unique_ptr<storage::kvdb::Iterator> NewIteratorWithPrefix(std::string_view p) override {
    return db_->NewIteratorWithPrefix(p);
  }
  std::unique_ptr<storage::kvdb::Iterator> NewIteratorWithRange(
      std::string_view s, std::optional<std::string_view> l) override {
    return db_->NewIteratorWithRange(s, l);
  }
  Status Open(std::string_view path, storage::kvdb::Options& o) override {
    return db_->Open(path, o);
  }
  Status Put(std::string_view k, std::string_view v) override { return db_->Put(k, v); }

 private:
  std::unique_ptr<storage::kvdb::Database> db_;
};

class FailingBatch : public ForwardingBatch {
 public:
  using ForwardingBatch::ForwardingBatch;
  Status Write() override {
    if (FailingWrites()) return Status::Error("injected write failure");
    return ForwardingBatch::Write();
  }
};

class FailingDB : public ForwardingDB {
 public:
  using ForwardingDB::ForwardingDB;
  Result<std::string> Get(std::string_view k) override {
    if (FailingReads()) return Status::Error("injected read failure");
    return ForwardingDB::Get(k);
  }
  std::unique_ptr<storage::kvdb::Batch> NewBatch() override {
    return std::make_unique<FailingBatch>(ForwardingDB::NewBatch());
  }
};

// The static's initializer runs once even when several tests or threads call this, so neither
// engine is registered twice.
inline void RegisterFailingEngine() {
  static bool once = [] {
    storage::leveldb::RegisterEngine();
    storage::kvdb::Register("failing_leveldb",
                            [](const storage::kvdb::KVParameter& p)
                                -> Result<std::unique_ptr<storage::kvdb::Database>> {
                              // The copy keeps the caller's other parameters and changes just the
                              // engine type, so that CreateKVInstance opens leveldb instead of
                              // coming back to this factory.
                              storage::kvdb::KVParameter inner = p;
                              inner.kv_engine_type = "leveldb";
                              QC_ASSIGN_OR_RETURN(auto db, storage::kvdb::CreateKVInstance(inner));
                              return std::unique_ptr<storage::kvdb::Database>(
                                  std::make_unique<FailingDB>(std::move(db)));
                            });
    return true;
  }();
  (void)once;
}

}  // namespace qchain::ledger::testing
