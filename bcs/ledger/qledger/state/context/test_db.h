// A fresh LevelDB state database in its own temporary directory, for tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "lib/storage/storage.h"
#include "lib/testing/testing.h"

namespace qchain::state::testing {

class TestDB {
 public:
  TestDB() {
    storage::leveldb::RegisterEngine();
    Open();
  }
  ~TestDB() { db_.reset(); }
  storage::kvdb::Database* db() { return db_.get(); }
  const std::string& path() const { return dir_; }
  void Close() { db_.reset(); }
  void Open() {
    storage::kvdb::KVParameter p;
    p.db_path = dir_;
    p.kv_engine_type = "leveldb";
    p.storage_type = "single";
    p.mem_cache_size = 8;
    p.file_handlers_cache_size = 64;
    auto db = storage::kvdb::CreateKVInstance(p);
    EXPECT_TRUE(db.ok()) << db.status().ToString();
    if (db.ok()) db_ = std::move(db).value();
  }
  // Every key and value as hexadecimal lines, read by python3-plyvel with the database
  // closed; empty when the tool failed.
  std::string DumpWithPlyvel() {
    Close();
    std::string cmd =
        "/usr/bin/python3 -c 'import plyvel,sys\n"
        "db=plyvel.DB(sys.argv[1])\n"
        "for k,v in db: print(k.hex(), v.hex())\n"
        "db.close()' " +
        dir_ + " 2>&1";
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      if (pclose(f) != 0) out = "plyvel failed: " + out;
    }
    Open();
    return out;
  }

 private:
  qchain::testing::TempDir tmp_{"qchain-state"};
  std::string dir_ = tmp_.path();
  std::unique_ptr<storage::kvdb::Database> db_;
};

}  // namespace qchain::state::testing
