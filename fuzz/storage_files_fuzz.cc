// LevelDB files damaged on disk, read through the storage layer: a small database on the
// multi-disk layer (tables on an extra directory; CURRENT, its backup, manifests and journals in
// the main one) is copied with one of its files cut, overwritten or replaced by the input, then
// opened, walked forwards and backwards, read by key and written. Nothing may crash, hang or
// leak; a failure is a status.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "lib/storage/kvdb/leveldb/leveldb.h"

namespace fs = std::filesystem;
using qchain::storage::kvdb::Options;
using qchain::storage::leveldb::LDBDatabase;

namespace {

struct File {
  std::string rel;  // "main/<name>" or "data/<folder>/<name>"
  std::string bytes;
};

Options MultiOptions(const fs::path& root) {
  return Options{{qchain::storage::leveldb::kOptStorageType, std::string("multi")},
                 {qchain::storage::leveldb::kOptDataPaths,
                  std::vector<std::string>{(root / "data").string()}}};
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files of a database written once per process: two sessions of writes, so that there are
// tables, a journal, a manifest and the layer's CURRENT files.
const std::vector<File>& Template(const fs::path& work) {
  static const std::vector<File> files = [&] {
    const fs::path root = work / "template";
    for (int session = 0; session < 2; ++session) {
      LDBDatabase db;
      Options opts = MultiOptions(root);
      if (!db.Open((root / "main").string(), opts).ok()) std::abort();
      for (int i = 0; i < 300; ++i) {
        std::string k = "k" + std::to_string(session) + "-" + std::to_string(i);
        if (!db.Put(k, std::string(40 + i % 50, static_cast<char>('a' + i % 26))).ok()) {
          std::abort();
        }
      }
      if (session == 0) (void)db.Delete("k0-7");
      db.Close();
    }
    std::vector<File> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file() || e.path().filename() == "LOCK") continue;
      out.push_back({fs::relative(e.path(), root).string(), Read(e.path())});
    }
    if (out.size() < 4) std::abort();
    return out;
  }();
  return files;
}

// A folder of this process, removed at exit (the path outlives every static destructor).
const fs::path& WorkDir() {
  static const fs::path* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::path(tmp ? tmp : "/tmp");
    auto* d = new fs::path(base / ("qchain-storage-fuzz-" + std::to_string(::getpid())));
    fs::create_directories(*d);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(WorkDir(), ec);
    });
    return d;
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& work = WorkDir();
  const std::vector<File>& files = Template(work);
  FuzzedDataProvider in(data, size);
  std::vector<File> copy = files;
  // Up to three damages, each to a file the input picks.
  for (int n = in.ConsumeIntegralInRange(1, 3); n > 0 && in.remaining_bytes() > 0; --n) {
    File& f = copy[in.ConsumeIntegralInRange<size_t>(0, copy.size() - 1)];
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:  // cut
        f.bytes.resize(in.ConsumeIntegralInRange<size_t>(0, f.bytes.size()));
        break;
      case 1: {  // overwrite a run of bytes
        if (f.bytes.empty()) break;
        size_t at = in.ConsumeIntegralInRange<size_t>(0, f.bytes.size() - 1);
        std::string run = in.ConsumeRandomLengthString(64);
        f.bytes.replace(at, std::min(run.size(), f.bytes.size() - at), run);
        break;
      }
      case 2:  // flip one bit
        if (!f.bytes.empty()) {
          f.bytes[in.ConsumeIntegralInRange<size_t>(0, f.bytes.size() - 1)] ^=
              static_cast<char>(1u << in.ConsumeIntegralInRange(0, 7));
        }
        break;
      default:  // the rest of the input in its place
        f.bytes = in.ConsumeRemainingBytesAsString();
    }
  }
  const fs::path root = work / "run";
  fs::remove_all(root);
  for (const File& f : copy) {
    fs::create_directories((root / f.rel).parent_path());
    std::ofstream(root / f.rel, std::ios::binary) << f.bytes;
  }
  {
    LDBDatabase db;
    Options opts = MultiOptions(root);
    if (db.Open((root / "main").string(), opts).ok()) {
      if (auto it = db.NewIteratorWithPrefix(""); it != nullptr) {
        int n = 0;
        while (it->Next() && n < 10000) ++n;
        while (it->Prev() && n > 0) --n;
        (void)it->Error();
      }
      (void)db.Get("k0-1");
      (void)db.Has("k1-299");
      (void)db.Put("new", "value");
      db.Close();
    }
  }
  fs::remove_all(root);
  return 0;
}
