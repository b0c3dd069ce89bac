// Writes numbered batches to a database until it is killed, printing each batch's number
// once its write has returned.
//
//   storage_crash_writer <db dir> <first batch number>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/storage/storage.h"
#include "test/storage/crash_layout.h"

// Drives one endless loop that fills a single reused batch with 40 entries plus the latest-number
// key, writes it, then acknowledges it on stdout; only a usage, open or write error makes it
// return.
int main(int argc, char** argv) {
  namespace kvdb = qchain::storage::kvdb;
  namespace crash = qchain::storage::crash;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <db dir> <first batch>\n", argv[0]);
    return 2;
  }
  qchain::storage::leveldb::RegisterEngine();
  auto db = kvdb::CreateKVInstance(kvdb::KVParameter{.db_path = argv[1],
                                                     .kv_engine_type = "leveldb",
                                                     .storage_type = "single",
                                                     .mem_cache_size = 128,
                                                     .file_handlers_cache_size = 1024});
  if (!db.ok()) {
    std::fprintf(stderr, "%s\n", db.status().ToString().c_str());
    return 1;
  }
  auto b = (*db)->NewBatch();
  // The loop has no end condition. An argument with no leading digits parses as 0, so numbering
  // then starts at batch 0.
  for (long n = std::strtol(argv[2], nullptr, 10);; ++n) {
    b->Reset();
    for (int j = 0; j < crash::kEntriesPerBatch; ++j) {
      (void)b->Put(crash::EntryKey(n, j), crash::EntryValue(n, j));
    }
    (void)b->Put(crash::kLastKey, crash::BatchName(n));
    qchain::Status st = b->Write();
    if (!st.ok()) {
      std::fprintf(stderr, "batch %ld: %s\n", n, st.ToString().c_str());
      return 1;
    }
    // Printing follows the successful write, so a kill between the two can leave a stored batch
    // unreported, but not a reported batch unwritten.
    std::printf("%ld\n", n);
    // Stdout is fully buffered on a pipe; without the flush a reader waiting for each number would
    // stall.
    std::fflush(stdout);
  }
}
