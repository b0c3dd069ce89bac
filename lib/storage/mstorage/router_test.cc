/*
 * Checks the routing with Recorder, a layer that writes down each operation it receives and does
 * no real work. One table of Env calls runs against a local and a non-local folder, comparing the
 * recorded calls with the expected ones. Two further tests cover the read-only option and the
 * parsing of CURRENT. Files outside the database folder are real ones in a temporary directory, so
 * calls the router passes on reach the actual platform.
 */
#include "lib/storage/mstorage/router.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/testing/testing.h"

namespace qchain::storage::mstorage {
namespace {

using ::leveldb::Status;
using qchain::testing::TempDir;

// A layer that records which of its operations the router called, and with what.
class Recorder final : public DbFileRouter {
 public:
  Recorder(const std::string& dir, Options o) : DbFileRouter(dir, o) {}
  // Operations in the order received, as "Create 000004.ldb" or just "ListDb".
  std::vector<std::string> calls;

  Status GetMeta(FileDesc* fd) override {
    // The reference set here must be a valid one, because the router builds the content of CURRENT
    // from it.
    Note("GetMeta");
    *fd = {kTypeManifest, 7};
    return Status::OK();
  }
  Status SetMeta(const FileDesc& fd) override { return Note("SetMeta", fd); }
  // The result pointer is left untouched, so callers must start it at nullptr if they delete it
  // afterwards.
  Status OpenSequential(const FileDesc& fd, ::leveldb::SequentialFile**) override {
    return Note("OpenSequential", fd);
  }
  Status OpenRandom(const FileDesc& fd, ::leveldb::RandomAccessFile**) override {
    return Note("OpenRandom", fd);
  }
  Status Create(const FileDesc& fd, ::leveldb::WritableFile**) override {
    return Note("Create", fd);
  }
  Status Remove(const FileDesc& fd) override { return Note("Remove", fd); }
  Status Rename(const FileDesc& a, const FileDesc& b) override {
    return Note("Rename " + FsGenName(a), b);
  }

 protected:
  Status AppendDbFile(const std::string&, const FileDesc& fd, ::leveldb::WritableFile**) override {
    return Note("AppendDbFile", fd);
  }
  bool DbFileExists(const FileDesc& fd) override { return Note("DbFileExists", fd).ok(); }
  Status DbFileSize(const FileDesc& fd, uint64_t* size) override {
    *size = 3;
    return Note("DbFileSize", fd);
  }
  Status ListDb(std::vector<std::string>*) override { return Note("ListDb"); }
  Status InstallCurrent(const std::string&, const ClassifiedFile& from) override {
    return Note("InstallCurrent " + from.name);
  }
  // The lock must be a DbLock, or UnlockFile would hand it to the default Env. Ownership passes
  // through the caller and ends in UnlockDb, which deletes it.
  Status LockDb(::leveldb::FileLock** lock) override {
    *lock = new DbLock();
    return Note("LockDb");
  }
  Status UnlockDb(DbLock* lock) override {
    delete lock;
    return Note("UnlockDb");
  }
  Status NewDbLogger(::leveldb::Logger**) override { return Note("NewDbLogger"); }
  Status NewDraft(const std::string& name, ::leveldb::WritableFile**) override {
    return Note("NewDraft " + name);
  }
  bool DraftExists(const std::string& name) override { return Note("DraftExists " + name).ok(); }
  void RemoveDraft(const std::string& name) override { Note("RemoveDraft " + name); }

 private:
  // Returns OK whatever it is given, so a failing status in these tests comes from the router or
  // the default Env, or from a check inside a case.
  Status Note(std::string call, std::optional<FileDesc> fd = std::nullopt) {
    if (fd) call += " " + FsGenName(*fd);
    calls.push_back(std::move(call));
    return Status::OK();
  }
};

// Every Env call the store makes, for a folder on the platform and for one that is not: the
// layer operation it reaches, or none ("") when the default Env answers or it is refused.
TEST(DbFileRouterTest, RoutesEachRoleToTheLayerOrThePlatform) {
  TempDir tmp;
  const std::string db = tmp / "db";
  const std::string other = tmp / "plain.txt";
  // The temporary stream closes at the end of the statement, so the content is on disk before any
  // case reads it.
  std::ofstream(other) << "abc";
  struct Case {
    const char* what;
    std::function<Status(::leveldb::Env*)> call;
    const char* local;   // the layer call with a local folder
    const char* remote;  // with a folder that is not local
    bool remote_ok;      // the remote answer for calls the layer does not see
  };
  auto seq = [](std::string f) {
    // The path is captured by value because `f` is gone once the factory returns, while the inner
    // function runs later from the table.
    return [f](::leveldb::Env* e) {
      ::leveldb::SequentialFile* r = nullptr;
      Status s = e->NewSequentialFile(f, &r);
      // Reading CURRENT does return an object, made by the router itself, and it is freed here. In
      // the other cases that leave `r` null, delete does nothing.
      delete r;
      return s;
    };
  };
  auto write = [](std::string f) {
    return [f](::leveldb::Env* e) {
      ::leveldb::WritableFile* w = nullptr;
      Status s = e->NewWritableFile(f, &w);
      delete w;
      return s;
    };
  };
  auto rename = [](std::string a, std::string b) {
    return [a, b](::leveldb::Env* e) { return e->RenameFile(a, b); };
  };
  auto remove = [](std::string f) { return [f](::leveldb::Env* e) { return e->RemoveFile(f); }; };
  auto exists = [](std::string f) {
    return [f](::leveldb::Env* e) { return e->FileExists(f) ? Status::OK() : Status::NotFound(f); };
  };
  // An empty expectation means the recorder must see nothing. "rename out of the folder" has one
  // on both sides, since a rename reaches the layer only when both names are database files or the
  // target is CURRENT.
  const Case cases[] = {
      {"read CURRENT", seq(db + "/CURRENT"), "GetMeta", "GetMeta", true},
      {"read a journal", seq(db + "/000001.log"), "OpenSequential 000001.log",
       "OpenSequential 000001.log", true},
      {"read LOCK", seq(db + "/LOCK"), "", "", false},
      {"read a file elsewhere", seq(other), "", "", true},
      {"read a table in a sub-folder", seq(db + "/x/000002.ldb"), "", "", false},
      {"random read",
       [&](::leveldb::Env* e) {
         ::leveldb::RandomAccessFile* r = nullptr;
         // The file is asked for as .sst but recorded as 000003.ldb: the reference holds type and
         // number, and FsGenName writes a table's name with .ldb.
         return e->NewRandomAccessFile(db + "/000003.sst", &r);
       },
       "OpenRandom 000003.ldb", "OpenRandom 000003.ldb", true},
      {"create a table", write(db + "/000004.ldb"), "Create 000004.ldb", "Create 000004.ldb", true},
      {"write a draft", write(db + "/000005.dbtmp"), "", "NewDraft 000005.dbtmp", true},
      {"append a journal",
       [&](::leveldb::Env* e) {
         ::leveldb::WritableFile* w = nullptr;
         return e->NewAppendableFile(db + "/000006.log", &w);
       },
       "AppendDbFile 000006.log", "AppendDbFile 000006.log", true},
      {"draft exists", exists(db + "/000005.dbtmp"), "", "DraftExists 000005.dbtmp", true},
      {"table exists", exists(db + "/000004.ldb"), "DbFileExists 000004.ldb",
       "DbFileExists 000004.ldb", true},
      {"LOCK exists", exists(db + "/LOCK"), "", "", false},
      {"size of a table",
       [&](::leveldb::Env* e) {
         uint64_t n = 0;
         Status s = e->GetFileSize(db + "/000004.ldb", &n);
         // The recorder reports 3, so any other value means the size did not come from the layer,
         // and the case fails through its status.
         return n == 3 ? s : Status::Corruption("size");
       },
       "DbFileSize 000004.ldb", "DbFileSize 000004.ldb", true},
      {"list the folder",
       [&](::leveldb::Env* e) {
         std::vector<std::string> names;
         // The trailing slash checks that the folder is compared after cleaning.
         return e->GetChildren(db + "/", &names);
       },
       "ListDb", "ListDb", true},
      {"remove a table", remove(db + "/000004.ldb"), "Remove 000004.ldb", "Remove 000004.ldb",
       true},
      {"remove a draft", remove(db + "/000005.dbtmp"), "", "RemoveDraft 000005.dbtmp", true},
      {"remove LOG", remove(db + "/LOG"), "", "", true},
      {"install CURRENT", rename(db + "/000005.dbtmp", db + "/CURRENT"),
       "InstallCurrent 000005.dbtmp", "InstallCurrent 000005.dbtmp", true},
      {"rotate LOG", rename(db + "/LOG", db + "/LOG.old"), "", "", true},
      {"rename a table", rename(db + "/000007.tmp", db + "/000007.ldb"),
       "Rename 000007.tmp 000007.ldb", "Rename 000007.tmp 000007.ldb", true},
      {"rename out of the folder", rename(db + "/000007.ldb", tmp / "t.ldb"), "", "", false},
      {"make the folder", [&](::leveldb::Env* e) { return e->CreateDir(db); }, "", "", true},
      {"lock",
       [&](::leveldb::Env* e) {
         ::leveldb::FileLock* l = nullptr;
         Status s = e->LockFile(db + "/LOCK", &l);
         // Unlocking with the same pointer proves that the lock's type alone leads back to the
         // layer, and both calls show up as "LockDb,UnlockDb".
         return s.ok() ? e->UnlockFile(l) : s;
       },
       "LockDb,UnlockDb", "LockDb,UnlockDb", true},
      {"log",
       [&](::leveldb::Env* e) {
         ::leveldb::Logger* l = nullptr;
         return e->NewLogger(db + "/LOG", &l);
       },
       "NewDbLogger", "NewDbLogger", true},
  };
  // The local round runs first, and its "make the folder" case creates the folder on disk. The
  // remote round thus finds it there, but "LOCK exists" must still fail, because the router
  // refuses LOCK without asking the platform.
  for (bool local : {true, false}) {
    for (const Case& c : cases) {
      // A fresh recorder per case keeps calls from one case out of the next one's list.
      Recorder r(db, {.local_folder = local});
      Status s = c.call(&r);
      std::string got;
      for (const std::string& call : r.calls) got += (got.empty() ? "" : ",") + call;
      const char* want = local ? c.local : c.remote;
      EXPECT_EQ(got, want) << c.what << (local ? " (local)" : " (remote)");
      // A call that reached the layer must succeed. With a local folder and no layer call, the
      // status is left unchecked, as it depends on what is on disk: the draft write, for example,
      // comes before the folder is made.
      if (*want != '\0') {
        EXPECT_TRUE(s.ok()) << c.what << ": " << s.ToString();
      } else if (!local) {
        EXPECT_EQ(s.ok(), c.remote_ok) << c.what << ": " << s.ToString();
      }
    }
  }
}

TEST(DbFileRouterTest, ReadOnlyRefusesPlatformWritesOnly) {
  TempDir tmp;
  const std::string db = tmp / "db";
  std::ofstream(tmp / "plain.txt") << "abc";
  Recorder r(db, {.local_folder = true, .read_only = true});
  ::leveldb::WritableFile* w = nullptr;
  // The full text is compared, so an I/O error from the platform itself would not pass for the
  // read-only refusal.
  EXPECT_EQ(r.NewWritableFile(tmp / "new.txt", &w).ToString(),
            std::string("IO error: ") + kErrReadOnly);
  EXPECT_EQ(r.RemoveFile(tmp / "plain.txt").ToString(), std::string("IO error: ") + kErrReadOnly);
  EXPECT_EQ(r.RenameFile(tmp / "plain.txt", tmp / "b.txt").ToString(),
            std::string("IO error: ") + kErrReadOnly);
  // Asks the file system directly, so the check does not rest on the router it is testing.
  EXPECT_TRUE(std::filesystem::exists(tmp / "plain.txt"));
  EXPECT_TRUE(r.FileExists(tmp / "plain.txt"));
  // The layer decides about its own files.
  EXPECT_TRUE(r.NewWritableFile(db + "/000001.log", &w).ok());
  // The list holds this one call, which shows that the platform paths above never reached the
  // layer and that read_only does not stop the router from passing on a database file.
  EXPECT_EQ(r.calls, std::vector<std::string>{"Create 000001.log"});
}

TEST(DbFileRouterTest, CurrentContent) {
  // Both the line end and a parsable name are needed: "CURRENT\n" ends properly but names no
  // database file. The type is not restricted to manifests, as the table entry shows.
  const std::pair<const char*, std::optional<FileDesc>> cases[] = {
      {"MANIFEST-000005\n", FileDesc{kTypeManifest, 5}},
      {"000003.ldb\n", FileDesc{kTypeTable, 3}},
      {"MANIFEST-000005", std::nullopt},  // no line end
      {"\n", std::nullopt},
      {"", std::nullopt},
      {"CURRENT\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseCurrentContent(text), want) << text;
}

}  // namespace
}  // namespace qchain::storage::mstorage
