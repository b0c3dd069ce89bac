/*
 * Turns file references into names and names back into references, and sorts paths by the role
 * they play in a database directory. FsParseName accepts both table suffixes, while FsGenName
 * writes the newer one and FsGenOldName the older. ClassifyFile checks the fixed names first and
 * leaves the numbered ones to FsParseName.
 */
#include "lib/storage/mstorage/file_desc.h"

#include <leveldb/env.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/utils/utils.h"

namespace qchain::storage::mstorage {
namespace {

// A decimal number without sign that fits in int64; the whole text must be digits.
std::optional<int64_t> ParseNumber(std::string_view s) {
  // The largest 18-digit value, 999999999999999999, is below the int64 maximum, so the loop cannot
  // overflow.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string Numbered(const char* fmt, int64_t num) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), fmt, num);
  return buf;
}

class StringSequentialFile final : public ::leveldb::SequentialFile {
 public:
  explicit StringSequentialFile(std::string data) : data_(std::move(data)) {}
  ::leveldb::Status Read(size_t n, ::leveldb::Slice* result, char* scratch) override {
    // pos_ never passes the end, so the subtraction cannot wrap. At the end k is 0, and an empty
    // result with OK tells the reader that the file is finished.
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(scratch, data_.data() + pos_, k);
    pos_ += k;
    *result = ::leveldb::Slice(scratch, k);
    return ::leveldb::Status::OK();
  }
  ::leveldb::Status Skip(uint64_t n) override {
    pos_ = static_cast<size_t>(std::min<uint64_t>(data_.size(), pos_ + n));
    return ::leveldb::Status::OK();
  }

 private:
  const std::string data_;
  size_t pos_ = 0;
};

}  // namespace

::leveldb::SequentialFile* NewStringSequentialFile(std::string data) {
  return new StringSequentialFile(std::move(data));
}

// A combined set of kinds, such as 6 for journals and tables, matches no case and is refused.
bool FileDescOk(const FileDesc& fd) {
  switch (fd.kind) {
    case kTypeManifest:
    case kTypeJournal:
    case kTypeTable:
    case kTypeTemp:
      return fd.num >= 0;
    default:
      return false;
  }
}

std::string FsGenName(const FileDesc& fd) {
  switch (fd.kind) {
    case kTypeManifest:
      return Numbered("MANIFEST-%06" PRId64, fd.num);
    case kTypeJournal:
      return Numbered("%06" PRId64 ".log", fd.num);
    case kTypeTable:
      return Numbered("%06" PRId64 ".ldb", fd.num);
    case kTypeTemp:
      return Numbered("%06" PRId64 ".tmp", fd.num);
    default:
      std::fprintf(stderr, "invalid file type\n");
      std::abort();
  }
}

std::string FsGenOldName(const FileDesc& fd) {
  if (fd.kind == kTypeTable) return Numbered("%06" PRId64 ".sst", fd.num);
  return FsGenName(fd);
}

std::optional<FileDesc> FsParseName(std::string_view name) {
  // The split is at the first dot, so "000005.ldb.bak" has the suffix "ldb.bak" and is refused.
  size_t dot = name.find('.');
  if (dot != std::string_view::npos) {
    std::optional<int64_t> num = ParseNumber(name.substr(0, dot));
    if (num) {
      std::string_view suffix = name.substr(dot + 1);
      if (suffix == "log") return FileDesc{kTypeJournal, *num};
      if (suffix == "ldb" || suffix == "sst") return FileDesc{kTypeTable, *num};
      if (suffix == "tmp") return FileDesc{kTypeTemp, *num};
      return std::nullopt;
    }
  }
  constexpr std::string_view kManifest = "MANIFEST-";
  if (name.substr(0, kManifest.size()) == kManifest) {
    std::optional<int64_t> num = ParseNumber(name.substr(kManifest.size()));
    if (num) return FileDesc{kTypeManifest, *num};
  }
  return std::nullopt;
}

ClassifiedFile ClassifyFile(std::string_view fname, std::string_view db_dir) {
  ClassifiedFile c;
  if (utils::DirName(fname) != db_dir) return c;
  const size_t slash = fname.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? fname : fname.substr(slash + 1);
  if (name == "CURRENT") {
    c.role = FileRole::kCurrent;
  } else if (name == "LOCK") {
    c.role = FileRole::kLock;
  } else if (name == "LOG") {
    c.role = FileRole::kLog;
  } else if (name == "LOG.old") {
    c.role = FileRole::kLogOld;
  } else if (std::optional<FileDesc> fd = FsParseName(name)) {
    c.role = FileRole::kDbFile;
    c.fd = *fd;
  } else if (name.size() > 6 && name.ends_with(".dbtmp")) {
    // "000007.dbtmp" arrives here because FsParseName knows no such suffix. The size test asks for
    // at least one character before the six of ".dbtmp".
    c.role = FileRole::kTemp;
  } else {
    return c;
  }
  c.name = std::string(name);
  return c;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/a/b/" gives "b". A lone "/" survives the trimming above and is returned as it is; an empty
  // path stays empty.
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  if (path.size() == 1) return "/";
  return std::string(path.substr(slash + 1));
}

}  // namespace qchain::storage::mstorage
