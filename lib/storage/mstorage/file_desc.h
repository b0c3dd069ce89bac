// References to the files of a LevelDB-format database (kind and number), their names,
// and the fixed error texts of the file-storage layers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace leveldb {
class SequentialFile;
}

namespace qchain::storage::mstorage {

// Each kind is one bit, so a set of kinds is the sum of their codes.
enum FileKind : int {
  kTypeManifest = 1,
  kTypeJournal = 2,
  kTypeTable = 4,
  kTypeTemp = 8,
  kTypeAll = 15,
};

struct FileDesc {
  int kind = 0;
  int64_t num = 0;
  friend bool operator==(const FileDesc&, const FileDesc&) = default;
};

// Fixed texts of the store's file-storage errors.
inline constexpr char kErrInvalidFile[] = "leveldb/storage: invalid file for argument";
inline constexpr char kErrClosed[] = "leveldb/storage: closed";
inline constexpr char kErrLocked[] = "leveldb/storage: already locked";
inline constexpr char kErrReadOnly[] = "leveldb/mstorage: storage is read-only";
inline constexpr char kErrCorruptCurrent[] =
    "leveldb/storage: corrupted or incomplete CURRENT file";
inline constexpr char kErrShortWrite[] = "short write";
inline constexpr char kErrNotExist[] = "does not exist";

// A reference is valid when its kind is one of the four and its number is not negative.
bool FileDescOk(const FileDesc& fd);

// "MANIFEST-%06d", "%06d.log", "%06d.ldb" or "%06d.tmp". Aborts on an undefined kind
// (a programming error: every caller checks the reference first).
std::string FsGenName(const FileDesc& fd);
// The older name of a table ("%06d.sst"); other kinds keep their name.
std::string FsGenOldName(const FileDesc& fd);
// A directory entry back to a reference: "<digits>.log|ldb|sst|tmp" or "MANIFEST-<digits>".
// Anything else (CURRENT, LOCK, LOG, ...) is not a database file.
std::optional<FileDesc> FsParseName(std::string_view name);

// Which of a database's own files a path names, for a LevelDB environment layer that serves
// them itself and hands the rest to the platform: only names directly in `db_dir` (a cleaned
// path) count; "*.dbtmp" names the temporary files LevelDB writes before a rename.
enum class FileRole { kOther, kDbFile, kCurrent, kLock, kLog, kLogOld, kTemp };
struct ClassifiedFile {
  FileRole role = FileRole::kOther;
  FileDesc fd;       // kDbFile: the reference the name parses to
  std::string name;  // the last element, for every role but kOther
};
ClassifiedFile ClassifyFile(std::string_view fname, std::string_view db_dir);

// The last element of a path, trailing slashes ignored.
std::string BaseName(std::string_view path);

// A read-only file over text held in memory: how both layers serve the CURRENT content they
// resolved themselves. The caller owns the result.
::leveldb::SequentialFile* NewStringSequentialFile(std::string data);

}  // namespace qchain::storage::mstorage
