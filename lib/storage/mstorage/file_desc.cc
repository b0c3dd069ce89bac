#include "lib/storage/mstorage/file_desc.h"

#include <leveldb/env.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qchain::storage::mstorage {
namespace {

// A decimal number without sign that fits in int64; the whole text must be digits.
std::optional<int64_t> ParseNumber(std::string_view s) {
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

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skipped
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  if (path.size() == 1) return "/";
  return std::string(path.substr(slash + 1));
}

}  // namespace qchain::storage::mstorage
