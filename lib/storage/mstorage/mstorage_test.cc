/*
 * Exercises the multi-disk layer at three levels: file-name parsing and path classification as
 * pure functions, then the storage operations on file references, then a real LevelDB database
 * running with the layer as its Env. The storage tests work in a fresh temporary directory and
 * check results both through the API and by reading the files on disk, including the exact text of
 * LOG, CURRENT and EXTRAFOLDER. Because an open storage holds its lock file, a test that reopens a
 * directory must first close or destroy the earlier storage.
 */
#include "lib/storage/mstorage/mstorage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <filesystem>

#include "lib/testing/testing.h"

namespace qchain::storage::mstorage {
namespace {

namespace fs = std::filesystem;
using ::leveldb::Status;
using ::testing::HasSubstr;

using qchain::testing::ReadFile;
using qchain::testing::TempDir;
using qchain::testing::WriteFileMakingDirs;

// Reports failure with EXPECT because gtest's ASSERT macros return void and cannot be used in a
// function that returns a value. A failed open is therefore recorded, but the caller still
// continues with whatever pointer came back.
std::unique_ptr<MultiDiskStorage> MustOpen(const std::string& path,
                                           const std::vector<std::string>& extra,
                                           MultiDiskStorage::Clock clock = {}) {
  std::unique_ptr<MultiDiskStorage> s;
  Status st = MultiDiskStorage::OpenFile(path, false, extra, &s, std::move(clock));
  EXPECT_TRUE(st.ok()) << st.ToString();
  return s;
}

// An ASSERT failing here leaves only this helper, not the calling test. The writer is deleted
// before returning because its destructor reports back to the storage, which must still be alive
// at that point.
void CreateWith(MultiDiskStorage& s, FileDesc fd, const std::string& data) {
  ::leveldb::WritableFile* w = nullptr;
  ASSERT_TRUE(s.Create(fd, &w).ok());
  ASSERT_TRUE(w->Append(data).ok());
  ASSERT_TRUE(w->Close().ok());
  delete w;
}

// Returns the whole content, with the open result in `st`. LevelDB may point `got` into `buf`, so
// each piece is appended before the next Read reuses the buffer. An empty slice marks the end of
// the file; `st` covers the open only, not later reads.
std::string ReadAll(MultiDiskStorage& s, FileDesc fd, Status* st) {
  ::leveldb::SequentialFile* r = nullptr;
  *st = s.OpenSequential(fd, &r);
  if (!st->ok()) return "";
  std::string out;
  char buf[256];
  ::leveldb::Slice got;
  while (r->Read(sizeof(buf), &got, buf).ok() && !got.empty()) out.append(got.data(), got.size());
  delete r;
  return out;
}

TEST(FileNamesTest, GenerateAndParse) {
  struct Row {
    FileDesc fd;
    const char* name;
  };
  // Six digits is a minimum width, not a limit: 7 is padded to 000007, while 1234567 keeps all
  // seven digits and must still parse back.
  const Row rows[] = {
      {{kTypeManifest, 5}, "MANIFEST-000005"},
      {{kTypeJournal, 12}, "000012.log"},
      {{kTypeTable, 7}, "000007.ldb"},
      {{kTypeTable, 1234567}, "1234567.ldb"},  // wider than six digits
      {{kTypeTemp, 0}, "000000.tmp"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(FsGenName(r.fd), r.name);
    EXPECT_EQ(FsParseName(r.name), r.fd) << r.name;
  }
  EXPECT_EQ(FsGenOldName({kTypeTable, 7}), "000007.sst");
  EXPECT_EQ(FsParseName("7.sst"), (FileDesc{kTypeTable, 7}));  // leading zeros optional
  // These names can sit in a database folder or resemble database files, yet must not yield a
  // descriptor. Note that 000005.dbtmp, the store's own temporary, is distinct from the layer's
  // .tmp kind, and that a missing, non-numeric or negative number is refused.
  for (const char* other : {"LOCK", "LOG", "LOG.old", "CURRENT", "CURRENT.bak", "000005.dbtmp",
                            "MANIFEST-", "MANIFEST-00x", "x.ldb", ".ldb", "-1.log"}) {
    EXPECT_FALSE(FsParseName(other).has_value()) << other;
  }
  EXPECT_FALSE(FileDescOk({3, 1}));
  EXPECT_FALSE(FileDescOk({kTypeTable, -1}));
  EXPECT_TRUE(FileDescOk({kTypeTemp, 0}));
}

TEST(FileNamesTest, BaseName) {
  EXPECT_EQ(BaseName("/x/chain/ledger//"), "ledger");
}

// Both environment layers route by this: only names directly in the database folder count.
TEST(FileNamesTest, ClassifyFile) {
  // Paths are compared after tidying, so the doubled slash and the dot in the LOCK row do not
  // matter. A .dbtmp without a number is not a temporary, and a kOther result carries an empty
  // name.
  const struct {
    const char* fname;
    FileRole role;
    const char* name;
  } rows[] = {
      {"/d/db/CURRENT", FileRole::kCurrent, "CURRENT"},
      {"/d/db//./LOCK", FileRole::kLock, "LOCK"},
      {"/d/db/LOG", FileRole::kLog, "LOG"},
      {"/d/db/LOG.old", FileRole::kLogOld, "LOG.old"},
      {"/d/db/000007.ldb", FileRole::kDbFile, "000007.ldb"},
      {"/d/db/000009.dbtmp", FileRole::kTemp, "000009.dbtmp"},
      {"/d/db/.dbtmp", FileRole::kOther, ""},
      {"/d/db/notes.txt", FileRole::kOther, ""},
      {"/d/db/sub/CURRENT", FileRole::kOther, ""},  // below the folder
      {"/d/CURRENT", FileRole::kOther, ""},         // beside it
      {"CURRENT", FileRole::kOther, ""},
  };
  for (const auto& r : rows) {
    ClassifiedFile c = ClassifyFile(r.fname, "/d/db");
    EXPECT_EQ(c.role, r.role) << r.fname;
    EXPECT_EQ(c.name, r.name) << r.fname;
  }
  EXPECT_EQ(ClassifyFile("/d/db/000007.ldb", "/d/db").fd, (FileDesc{kTypeTable, 7}));
  // A bare name counts as inside the folder when the folder is the current directory, whereas the
  // same bare CURRENT checked against /d/db above is kOther.
  EXPECT_EQ(ClassifyFile("CURRENT", ".").role, FileRole::kCurrent);
}

TEST(MultiDiskTest, TablesGoToExtraDirectoriesByNumber) {
  TempDir t;
  const std::string main = t.Sub("x/chain/ledger");
  // The trailing slash on d1/ is deliberate: the expected data paths below contain a single
  // separator, so the layer has to normalise configured directories before joining.
  auto s = MustOpen(main, {t.Sub("d0"), t.Sub("d1/")});
  // With two extra directories, 4 mod 2 = 0 puts table 4 in d0 and 5 mod 2 = 1 puts table 5 in d1.
  // The manifest and the journal stay in the main directory whatever their numbers.
  CreateWith(*s, {kTypeTable, 4}, "four");
  CreateWith(*s, {kTypeTable, 5}, "five");
  CreateWith(*s, {kTypeManifest, 2}, "m");
  CreateWith(*s, {kTypeJournal, 3}, "j");
  // The folder name is "ledger-" (7 characters) plus a 16-character suffix; substr drops whatever
  // follows it in the file, such as the line end.
  const std::string e = ReadFile(main + "/EXTRAFOLDER").substr(0, 7 + 16);
  EXPECT_EQ(e.substr(0, 7), "ledger-") << "a new database's folder on the extra disks";
  EXPECT_EQ(s->DataPaths(), (std::vector<std::string>{t.Sub("d0/" + e), t.Sub("d1/" + e)}));
  EXPECT_EQ(ReadFile(t.Sub("d0/" + e + "/000004.ldb")), "four");
  EXPECT_EQ(ReadFile(t.Sub("d1/" + e + "/000005.ldb")), "five");
  EXPECT_TRUE(fs::exists(main + "/MANIFEST-000002"));
  EXPECT_TRUE(fs::exists(main + "/000003.log"));
  EXPECT_FALSE(fs::exists(main + "/000004.ldb"));

  std::vector<FileDesc> tables;
  ASSERT_TRUE(s->List(kTypeTable, &tables).ok());
  // Order can be checked here because the extra directories are listed in configured order and
  // each holds one table. The manifest and journal below come from a single directory scan, whose
  // order is not fixed, hence the unordered match.
  EXPECT_THAT(tables, ::testing::ElementsAre(FileDesc{kTypeTable, 4}, FileDesc{kTypeTable, 5}));
  std::vector<FileDesc> all;
  ASSERT_TRUE(s->List(kTypeManifest | kTypeJournal, &all).ok());
  EXPECT_THAT(
      all, ::testing::UnorderedElementsAre(FileDesc{kTypeManifest, 2}, FileDesc{kTypeJournal, 3}));
  Status st;
  EXPECT_EQ(ReadAll(*s, {kTypeTable, 5}, &st), "five");

  ASSERT_TRUE(s->Remove({kTypeTable, 4}).ok());
  EXPECT_FALSE(fs::exists(t.Sub("d0/" + e + "/000004.ldb")));
  EXPECT_TRUE(s->Remove({kTypeTable, 4}).IsNotFound());
}

TEST(MultiDiskTest, ChangedDirectoryListIsSearchedInOrder) {
  TempDir t;
  const std::string main = t.Sub("x/ledger");
  {
    // The inner scope destroys the first storage and so releases the lock file; the second open of
    // the same directory would otherwise be refused.
    auto s = MustOpen(main, {t.Sub("d0"), t.Sub("d1")});
    CreateWith(*s, {kTypeTable, 5}, "five");
  }
  auto s = MustOpen(main, {t.Sub("d0"), t.Sub("d1"), t.Sub("d2")});
  const std::vector<std::string> d = s->DataPaths();
  // Adding a directory moves the computed place of table 5 from d1 (5 mod 2 = 1) to d2 (5 mod 3 =
  // 2), but the file itself stays in d1. The read must therefore fall back to searching.
  EXPECT_EQ(s->TablePath(5), d[2] + "/000005.ldb");
  Status st;
  EXPECT_EQ(ReadAll(*s, {kTypeTable, 5}, &st), "five") << st.ToString();
  ASSERT_TRUE(s->Close().ok());
  const std::string log = ReadFile(main + "/LOG");
  const size_t a = log.find("guess open " + main + "/000005.ldb");
  const size_t b = log.find("guess open " + d[0] + "/000005.ldb");
  const size_t c = log.find("guess open " + d[1] + "/000005.ldb");
  ASSERT_NE(a, std::string::npos) << log;
  // The search goes through main, d0 and d1, and stops at the hit. The explicit npos test on c is
  // needed because npos is the largest size_t, so b < c would also hold if the d1 line were
  // absent. The failed first attempt at d2 is not repeated as a guess.
  EXPECT_TRUE(a < b && b < c && c != std::string::npos) << log;
  EXPECT_EQ(log.find("guess open " + t.Sub("d2")), std::string::npos) << "no second try";
}

TEST(MultiDiskTest, OlderTableNameIsReadAndRemoved) {
  TempDir t;
  const std::string main = t.Sub("ledger");
  auto s = MustOpen(main, {t.Sub("d0")});
  // The .sst file is placed in the main directory, not in d0 where table 9 is computed to be (9
  // mod 1 = 0), so both the read and the removal have to reach the old-name fallback.
  WriteFileMakingDirs(main + "/000009.sst", "old");
  Status st;
  EXPECT_EQ(ReadAll(*s, {kTypeTable, 9}, &st), "old") << st.ToString();
  EXPECT_TRUE(s->Remove({kTypeTable, 9}).ok());
  EXPECT_FALSE(fs::exists(main + "/000009.sst"));
  ASSERT_TRUE(s->Close().ok());
  EXPECT_THAT(ReadFile(main + "/LOG"), HasSubstr("remove 000009.ldb: "));
  EXPECT_THAT(ReadFile(main + "/LOG"), HasSubstr(" (old name)"));
}

TEST(MultiDiskTest, WithoutExtraDirectoriesEverythingStaysInMain) {
  TempDir t;
  const std::string main = t.Sub("ledger");
  auto s = MustOpen(main, {});
  CreateWith(*s, {kTypeTable, 5}, "five");
  EXPECT_TRUE(fs::exists(main + "/000005.ldb"));
  Status st;
  // Opening a missing table would start the search if there were extra directories. With none, it
  // must end in NotFound without a single "guess" line in LOG.
  ReadAll(*s, {kTypeTable, 6}, &st);
  EXPECT_TRUE(st.IsNotFound());
  ASSERT_TRUE(s->Close().ok());
  EXPECT_EQ(ReadFile(main + "/LOG").find("guess"), std::string::npos);
}

TEST(MultiDiskTest, RefusalsAndClosedStorage) {
  TempDir t;
  const std::string main = t.Sub("ledger");
  auto s = MustOpen(main, {t.Sub("d0")});

  std::unique_ptr<MultiDiskStorage> second;
  // Both opens happen in one process, so the lock file must also exclude a second storage here,
  // not only one in another process.
  Status st = MultiDiskStorage::OpenFile(main, false, {}, &second);
  EXPECT_FALSE(st.ok()) << "the lock file is held";
  EXPECT_THAT(st.ToString(), HasSubstr("LOCK"));

  ::leveldb::WritableFile* w = nullptr;
  EXPECT_EQ(s->Create({3, 1}, &w).ToString(),
            "Invalid argument: leveldb/storage: invalid file for argument");
  EXPECT_EQ(s->Remove({kTypeTable, -1}).ToString(),
            "Invalid argument: leveldb/storage: invalid file for argument");
  // This is the in-process lock, separate from the lock file taken at open: it succeeds although
  // that file is already held, refuses a second holder, and can be taken again after Unlock.
  EXPECT_TRUE(s->Lock().ok());
  EXPECT_EQ(s->Lock().ToString(), "IO error: leveldb/storage: already locked");
  s->Unlock();
  EXPECT_TRUE(s->Lock().ok());

  ASSERT_TRUE(s->Create({kTypeJournal, 1}, &w).ok());
  EXPECT_TRUE(w->Close().ok());
  // A second Close on the writer gives the same "closed" error as a closed storage, even though
  // the storage is still open at this point.
  EXPECT_EQ(w->Close().ToString(), "IO error: leveldb/storage: closed");
  delete w;

  ASSERT_TRUE(s->Close().ok());
  EXPECT_EQ(s->Close().ToString(), "IO error: leveldb/storage: closed");
  FileDesc fd;
  std::vector<FileDesc> fds;
  // The in-process lock is still held from above, so Lock returning "closed" rather than "already
  // locked" shows that the closed state is checked first. The same holds for arguments: the closed
  // error comes back whatever file is named.
  for (Status after : {s->Lock(), s->SetMeta({kTypeManifest, 1}), s->GetMeta(&fd),
                       s->List(kTypeAll, &fds), s->Create({kTypeTable, 1}, &w),
                       s->Remove({kTypeTable, 1}), s->Rename({kTypeTemp, 1}, {kTypeTable, 1})}) {
    EXPECT_EQ(after.ToString(), "IO error: leveldb/storage: closed");
  }
  // The lock file was released: the directory opens again.
  EXPECT_TRUE(MultiDiskStorage::OpenFile(main, false, {}, &second).ok());

  WriteFileMakingDirs(t.Sub("plain"), "x");
  st = MultiDiskStorage::OpenFile(t.Sub("plain"), false, {}, &second);
  EXPECT_EQ(st.ToString(),
            "IO error: leveldb/storage: open " + t.Sub("plain") + ": not a directory");
}

TEST(MultiDiskTest, SetMetaRecordsWithBackup) {
  TempDir t;
  const std::string main = t.Sub("ledger");
  auto s = MustOpen(main, {});
  CreateWith(*s, {kTypeManifest, 5}, "m5");
  CreateWith(*s, {kTypeManifest, 6}, "m6");
  ASSERT_TRUE(s->SetMeta({kTypeManifest, 5}).ok());
  EXPECT_EQ(ReadFile(main + "/CURRENT"), "MANIFEST-000005\n");
  EXPECT_FALSE(fs::exists(main + "/CURRENT.bak"));
  // A rewrite would have copied the old CURRENT to CURRENT.bak, so the absence of the backup shows
  // that setting the same manifest again is skipped.
  ASSERT_TRUE(s->SetMeta({kTypeManifest, 5}).ok());  // the same: nothing is written
  EXPECT_FALSE(fs::exists(main + "/CURRENT.bak"));
  // Now the content really changes: the previous text goes to CURRENT.bak, and the pending
  // CURRENT.6 must not be left behind once CURRENT names manifest 6.
  ASSERT_TRUE(s->SetMeta({kTypeManifest, 6}).ok());
  EXPECT_EQ(ReadFile(main + "/CURRENT"), "MANIFEST-000006\n");
  EXPECT_EQ(ReadFile(main + "/CURRENT.bak"), "MANIFEST-000005\n");
  EXPECT_FALSE(fs::exists(main + "/CURRENT.6"));
  FileDesc fd;
  ASSERT_TRUE(s->GetMeta(&fd).ok());
  EXPECT_EQ(fd, (FileDesc{kTypeManifest, 6}));
}

TEST(MultiDiskTest, GetMetaRecovery) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // CURRENT-type files
    std::string want;                                        // manifest found, or the error text
    std::string want_current;                                // CURRENT afterwards
    std::vector<std::string> gone;
  };
  // Manifests 3, 5 and 7 exist in each row. A pending file wins only if the manifest it names is
  // newer: CURRENT.7 naming 7 beats 5 and is promoted, while CURRENT.9 naming 3 loses to 5 and is
  // deleted despite its 9. Content without the final newline counts as corrupt, which is how the
  // backup row is spoiled.
  const Row rows[] = {
      {"newer pending file wins",
       {{"CURRENT", "MANIFEST-000005\n"}, {"CURRENT.7", "MANIFEST-000007\n"}},
       "MANIFEST-000007",
       "MANIFEST-000007\n",
       {"CURRENT.7"}},
      {"older pending file is dropped",
       {{"CURRENT", "MANIFEST-000005\n"}, {"CURRENT.3", "MANIFEST-000003\n"}},
       "MANIFEST-000005",
       "MANIFEST-000005\n",
       {"CURRENT.3"}},
      {"manifest numbers inside count, not the file names",
       {{"CURRENT", "MANIFEST-000005\n"}, {"CURRENT.9", "MANIFEST-000003\n"}},
       "MANIFEST-000005",
       "MANIFEST-000005\n",
       {"CURRENT.9"}},
      {"corrupt CURRENT, valid backup",
       {{"CURRENT", "MANIFEST-000005"}, {"CURRENT.bak", "MANIFEST-000003\n"}},
       "MANIFEST-000003",
       "MANIFEST-000003\n",
       {}},
      {"CURRENT naming a missing manifest",
       {{"CURRENT", "MANIFEST-000004\n"}},
       "NotFound: does not exist",
       "MANIFEST-000004\n",
       {}},
      {"empty CURRENT",
       {{"CURRENT", ""}},
       "Corruption: leveldb/storage: corrupted or incomplete CURRENT file",
       "",
       {}},
      {"nothing at all", {}, "NotFound: does not exist", "", {}},
  };
  for (const Row& r : rows) {
    TempDir t;
    const std::string main = t.Sub("ledger");
    auto s = MustOpen(main, {});
    // Manifest 4 is left out on purpose, so the row whose CURRENT names it is well formed but
    // points at nothing; that gives NotFound, not corruption, and CURRENT stays as it was.
    for (int n : {3, 5, 7}) CreateWith(*s, {kTypeManifest, n}, "m");
    for (const auto& [name, content] : r.files) WriteFileMakingDirs(main + "/" + name, content);
    FileDesc fd;
    Status st = s->GetMeta(&fd);
    EXPECT_EQ(st.ok() ? FsGenName(fd) : st.ToString(), r.want) << r.name;
    if (fs::exists(main + "/CURRENT")) {
      EXPECT_EQ(ReadFile(main + "/CURRENT"), r.want_current);
    }
    for (const std::string& g : r.gone) EXPECT_FALSE(fs::exists(main + "/" + g)) << r.name;
    // Restoring from the backup swaps the two: CURRENT gets the valid text and CURRENT.bak keeps
    // the bad one, still without its newline. The name is wrapped in std::string so that text is
    // compared, not pointers.
    if (std::string(r.name) == "corrupt CURRENT, valid backup") {
      EXPECT_EQ(ReadFile(main + "/CURRENT.bak"), "MANIFEST-000005") << "corrupt content saved";
    }
  }
}

TEST(MultiDiskTest, LogLinesDatesAndRotation) {
  TempDir t;
  const std::string main = t.Sub("ledger");
  using namespace std::chrono;
  // 2026-12-20 23:59:58.000042 UTC, then the next day.
  sys_time<microseconds> now =
      sys_days{year{2026} / 12 / 20} + hours{23} + minutes{59} + seconds{58} + microseconds{42};
  // The lambda captures `now` by reference, so advancing the variable moves the storage's clock.
  // Adding 3 seconds to 23:59:58 crosses midnight, which brings a new date line before the next
  // message.
  auto s = MustOpen(main, {}, [&] { return time_point_cast<system_clock::duration>(now); });
  s->Log("first");
  s->Log("second");
  now += seconds{3};
  s->Log("next day");
  EXPECT_EQ(ReadFile(main + "/LOG"),
            "=============== Dec 20, 2026 (UTC) ===============\n"
            "23:59:58.000042 first\n"
            "23:59:58.000042 second\n"
            "=============== Dec 21, 2026 (UTC) ===============\n"
            "00:00:01.000042 next day\n");
  // Each such line takes 1017 bytes: 16 for the time and space, 1000 of text and a newline. The
  // size is checked before a write, so the line that passes 1048576 still lands in the old LOG and
  // only the next message rotates it. The new LOG repeats the date line although the day has not
  // changed.
  const std::string big(1000, 'x');
  while (fs::file_size(main + "/LOG") <= 1048576) s->Log(big);
  EXPECT_EQ(fs::exists(main + "/LOG.old"), false) << "not before the size is passed";
  s->Log("after rotation");
  ASSERT_TRUE(s->Close().ok());
  EXPECT_GT(fs::file_size(main + "/LOG.old"), 1048576u);
  EXPECT_EQ(ReadFile(main + "/LOG"),
            "=============== Dec 21, 2026 (UTC) ===============\n"
            "00:00:01.000042 after rotation\n");
  s->Log("closed: dropped");
  EXPECT_EQ(ReadFile(main + "/LOG").find("dropped"), std::string::npos);
}

// The store on the layer: a database whose tables live in the extra directories.
TEST(MultiDiskTest, StoreOnTheLayer) {
  TempDir t;
  const std::string main = t.Sub("chain/ledger");
  const std::vector<std::string> extra{t.Sub("d0"), t.Sub("d1")};
  for (int round = 0; round < 2; ++round) {
    // `env` is declared before `db`, so the database is destroyed first and can still use the
    // layer while it shuts down.
    auto env = MustOpen(main, extra);
    ::leveldb::Options o;
    o.create_if_missing = true;
    o.env = env.get();
    ::leveldb::DB* raw = nullptr;
    Status st = ::leveldb::DB::Open(o, main, &raw);
    ASSERT_TRUE(st.ok()) << st.ToString();
    std::unique_ptr<::leveldb::DB> db(raw);
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(
          db->Put({}, "k" + std::to_string(round * 1000 + i), std::string(100, 'a' + round)).ok());
    }
    // Forces the data out of memory into table files; 200 small values would otherwise stay in the
    // journal and leave the extra directories without tables to check.
    db->CompactRange(nullptr, nullptr);
    std::string v;
    // Key k5 is written only in round 0, since round 1 uses k1000 to k1199. Reading it in round 1
    // shows that tables from the earlier run are found after reopening.
    ASSERT_TRUE(db->Get({}, "k5", &v).ok());
    EXPECT_EQ(v, std::string(100, 'a'));
  }
  int tables = 0;
  const std::string e = ReadFile(main + "/EXTRAFOLDER").substr(0, 7 + 16);
  for (const std::string& d : {t.Sub("d0/" + e), t.Sub("d1/" + e)}) {
    for (const auto& e : fs::directory_iterator(d)) {
      EXPECT_EQ(e.path().extension(), ".ldb");
      ++tables;
    }
  }
  EXPECT_GT(tables, 0);
  for (const auto& e : fs::directory_iterator(main)) {
    EXPECT_NE(e.path().extension(), ".ldb") << e.path();
  }
  EXPECT_TRUE(fs::exists(main + "/CURRENT"));
}

TEST(MultiDiskTest, DatabasesNamedAlikeKeepTheirOwnTablesOnSharedDisks) {
  // Every chain's ledger ends in "ledger"; they share the extra disks.
  TempDir t;
  const std::vector<std::string> extra{t.Sub("d0"), t.Sub("d1")};
  // Both paths end in "ledger" and both databases number their files alike, so with a shared
  // folder name their tables would collide on d0 and d1. The random suffix keeps them apart.
  const std::string mains[] = {t.Sub("chains/a/ledger"), t.Sub("chains/b/ledger")};
  auto fill = [&](const std::string& main, char c) {
    auto env = MustOpen(main, extra);
    ::leveldb::Options o;
    o.create_if_missing = true;
    o.env = env.get();
    ::leveldb::DB* raw = nullptr;
    ASSERT_TRUE(::leveldb::DB::Open(o, main, &raw).ok());
    std::unique_ptr<::leveldb::DB> db(raw);
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(db->Put({}, "k" + std::to_string(i), std::string(100, c)).ok());
    db->CompactRange(nullptr, nullptr);
  };
  fill(mains[0], 'a');
  fill(mains[1], 'b');
  for (int k = 0; k < 2; ++k) {
    auto env = MustOpen(mains[k], extra);
    ::leveldb::Options o;
    // create_if_missing stays off, so the open fails instead of quietly starting an empty
    // database. Paranoid checks and checksum verification turn a table damaged by the other
    // database into an error, and the differing letters reveal a table that is intact but belongs
    // to the other one.
    o.env = env.get();
    o.paranoid_checks = true;
    ::leveldb::DB* raw = nullptr;
    Status st = ::leveldb::DB::Open(o, mains[k], &raw);
    ASSERT_TRUE(st.ok()) << st.ToString();
    std::unique_ptr<::leveldb::DB> db(raw);
    ::leveldb::ReadOptions r;
    r.verify_checksums = true;
    for (int i = 0; i < 200; i += 37) {
      std::string v;
      st = db->Get(r, "k" + std::to_string(i), &v);
      ASSERT_TRUE(st.ok()) << mains[k] << ": " << st.ToString();
      EXPECT_EQ(v, std::string(100, k == 0 ? 'a' : 'b')) << mains[k];
    }
  }
  EXPECT_NE(ReadFile(mains[0] + "/EXTRAFOLDER"), ReadFile(mains[1] + "/EXTRAFOLDER"));
}

TEST(MultiDiskTest, DatabaseFromBeforeTheFolderFileKeepsItsLayout) {
  TempDir t;
  const std::string main = t.Sub("old/ledger");
  // CURRENT is present before the open but EXTRAFOLDER is not, which is the state of an existing
  // database. It must keep the bare folder name, or table 4 in d0/ledger would no longer be found.
  WriteFileMakingDirs(main + "/CURRENT", "MANIFEST-000002\n");
  WriteFileMakingDirs(t.Sub("d0/ledger/000004.ldb"), "four");
  auto s = MustOpen(main, {t.Sub("d0")});
  EXPECT_EQ(s->DataPaths(), std::vector<std::string>{t.Sub("d0/ledger")});
  Status st;
  EXPECT_EQ(ReadAll(*s, {kTypeTable, 4}, &st), "four") << st.ToString();
  // The bare name is now recorded as well, so the choice is written down for later opens.
  EXPECT_EQ(ReadFile(main + "/EXTRAFOLDER"), "ledger\n");
}

}  // namespace
}  // namespace qchain::storage::mstorage
