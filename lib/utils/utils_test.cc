/*
 * Checks the utilities with tables of fixed inputs and exact results, and with live calls whose
 * results vary and so are matched by range, pattern or count. The path tables need no files, while
 * the file tests build a small tree in a temporary directory and take search permission away from
 * part of it. That permission case runs in a child process when the tests run as root. Two checks
 * depend on the layout of the source or the build: the line numbers in CallerPosition and the
 * program name in Paths.
 */
#include "lib/utils/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <thread>

#include "lib/testing/testing.h"

namespace qchain::utils {
namespace {

TEST(UtilsTest, PseudoUniqIdsFitADoubleAndDiffer) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 10000; ++i) {
    uint64_t id = GenPseudoUniqId();
    EXPECT_LE(id, 9007199254740991u);
    // A double holds every integer up to 2^53 exactly, so the round trip would change only an id
    // that is too wide.
    EXPECT_EQ(static_cast<uint64_t>(static_cast<double>(id)), id);
    seen.insert(id);
  }
  // Ids are only pseudo-unique, so up to 9 repeats pass. About 5 * 10^7 pairs over 9 * 10^15
  // values make even one very unlikely.
  EXPECT_GT(seen.size(), 9990u);
}

TEST(UtilsTest, PseudoUniqIdsFromManyThreads) {
  std::vector<std::thread> ts;
  // Sized before the threads start, so the outer vector never moves and each thread appends to its
  // own element without a lock.
  std::vector<std::vector<uint64_t>> got(8);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) got[t].push_back(GenPseudoUniqId());
    });
  }
  for (auto& t : ts) t.join();
  std::set<uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // 8 threads with 1000 ids each make 8000, again with room for up to 9 repeats.
  EXPECT_GT(all.size(), 7990u);
}

TEST(UtilsTest, LogIdAndNonceFormats) {
  struct Case {
    int64_t secs;
    uint64_t id;
    const char* log_id;
    const char* nonce;
  } cases[] = {
      {1700000000, 42, "1700000000_42", "1700000000      42"},  // six spaces pad to 8
      {1700000000, 12345678, "1700000000_12345678", "170000000012345678"},
      {1700000000, 9007199254740991, "1700000000_9007199254740991", "17000000009007199254740991"},
      {1700000000, 0, "1700000000_0", "1700000000       0"},
      // The widest values either part can take.
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(),
       "-9223372036854775808_18446744073709551615", "-922337203685477580818446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogId(c.secs, c.id), c.log_id);
    EXPECT_EQ(FormatNonce(c.secs, c.id), c.nonce);
  }
  // The present time in seconds has 10 digits, and the largest id, 9007199254740991, has 16. The
  // nonce pattern below also admits spaces, since a short id is padded to 8 columns.
  EXPECT_TRUE(std::regex_match(GenLogId(), std::regex(R"(\d{10}_\d{1,16})")));
  EXPECT_TRUE(std::regex_match(GenNonce(), std::regex(R"(\d{10}[ \d]{8,16})")));
}

TEST(UtilsTest, CallerPosition) {
  FuncCall c = GetFuncCall();
  // Must stay directly below the call, as it works out that line by subtracting one.
  int line = __LINE__ - 1;
  EXPECT_EQ(c.pos, "utils_test.cc:" + std::to_string(line));
  // The text of a function name differs between compilers, so only the method that GoogleTest
  // generates for a test body is looked for.
  EXPECT_NE(c.func.find("TestBody"), std::string::npos) << c.func;
  // The call and __LINE__ must share one source line, or the two numbers differ.
  EXPECT_EQ(CallerPos(), "utils_test.cc:" + std::to_string(__LINE__));
}

TEST(UtilsTest, Paths) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
  } cases[] = {
      {"", ".", "."},
      {"a", "a", "."},
      {"/", "/", "/"},
      {"/b", "/b", "/"},
      {"a/b/", "a/b", "a/b"},
      {"//a//b", "/a/b", "/a"},
      {"./a/./b/..", "a", "a/b"},
      {"../../a", "../../a", "../.."},
      {"/../a", "/a", "/"},
      {"a/../..", "..", "a/.."},
      {"/opt/node/bin/qchain", "/opt/node/bin/qchain", "/opt/node/bin"},
      {"node1//home/n/./x/../ledger/", "node1/home/n/ledger", "node1/home/n/ledger"},
      {"./", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    // The expected directory is cleaned too, so the table may show the plain cut: for "a/../.." it
    // says "a/..", and both sides become ".".
    EXPECT_EQ(DirName(c.in), CleanPath(c.dir)) << c.in;
  }
  EXPECT_EQ(JoinPath({"/r", "./data/", "keys"}), "/r/data/keys");
  EXPECT_EQ(JoinPath({"/r", "conf", ""}), "/r/conf");
  EXPECT_EQ(JoinPath({"/r", "/etc/passwd"}), "/r/etc/passwd");  // no restart at "/"
  EXPECT_EQ(JoinPath({"", "data", "keys"}), "data/keys");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"/r", "../x"}), "/x");
  // A database on another node keeps its path below the node's folder.
  EXPECT_EQ(JoinPath({"node1", "/home/n/data/blockchain/main/ledger"}),
            "node1/home/n/data/blockchain/main/ledger");

  EXPECT_EQ(ExecDirOf("/opt/node/bin/qchain", "/home"), "/opt/node/bin");
  EXPECT_EQ(ExecDirOf("bin/qchain", "/opt/node"), "/opt/node/bin");
  EXPECT_EQ(ExecDirOf("./qchain", "/opt/node/bin"), "/opt/node/bin");
  EXPECT_EQ(ExecDirOf("qchain", "/w"), "/w");
  EXPECT_EQ(ExecDirOf("qchain", ""), "");
  // This test program was started by its absolute or relative path.
  std::string dir = GetCurExecDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir[0], '/');
  // Ties the test to the name of its own executable; renaming the build target needs a change
  // here.
  EXPECT_TRUE(PathExists(dir + "/qchain_utils_test")) << dir;
}

TEST(UtilsTest, HostName) { EXPECT_FALSE(GetHostName().empty()); }

TEST(UtilsTest, FileTests) {
  qchain::testing::TempDir tmp("qchain-utils");
  std::string dir = tmp.path();
  std::string file = dir + "/f";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // queries.
  std::ofstream(file) << "x";
  EXPECT_TRUE(FileIsExist(file));
  EXPECT_TRUE(PathExists(file));
  EXPECT_TRUE(FileIsExist(dir));
  EXPECT_FALSE(FileIsExist(dir + "/missing"));
  EXPECT_FALSE(PathExists(dir + "/missing"));
  EXPECT_FALSE(FileIsExist(""));
  // Below a regular file the query fails with "not a directory": only PathExists says no.
  EXPECT_TRUE(FileIsExist(file + "/x"));
  EXPECT_FALSE(PathExists(file + "/x"));
  // A directory without search permission: the status query fails with "permission denied".
  std::string locked = dir + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
  std::ofstream(locked + "/inner") << "x";
  // Packs three answers into bits 1, 2 and 4, so that a child process can return them all as its
  // exit status.
  auto probe = [&]() -> int {
    return (FileIsExist(locked + "/inner") ? 1 : 0) | (FileIsExist(locked + "/absent") ? 2 : 0) |
           (PathExists(locked + "/inner") ? 4 : 0);
  };
  int got;
  if (geteuid() != 0) {
    // Mode 0600 takes away the search bit, so names inside can no longer be looked up, even by the
    // owner.
    ASSERT_EQ(chmod(locked.c_str(), 0600), 0);
    got = probe();
    // Gives the search bit back before the result is checked, so that the directory's content can
    // be reached for removal.
    chmod(locked.c_str(), 0700);
  } else {
    // Root passes every permission check: ask from a child that runs as "nobody".
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group goes first, because after setuid the process would no longer have the right to
      // change it. Status 100 lies outside the 0..7 that probe can return, so a failed switch
      // cannot pass for an answer.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
      // _exit skips the exit handlers and stream buffers that the child copied from the test
      // process.
      _exit(probe());
    }
    int wst = 0;
    ASSERT_EQ(waitpid(pid, &wst, 0), pid);
    // A child ended by a signal has no exit status to read.
    ASSERT_TRUE(WIFEXITED(wst));
    got = WEXITSTATUS(wst);
  }
  EXPECT_EQ(got, 1 | 2) << "FileIsExist true for both, PathExists false";
}

TEST(UtilsTest, EqualsIgnoreAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The last three pairs differ only in bit 0x20, just as 'A' and 'a' do, so folding by that bit
  // without a range test would wrongly make them equal.
  const Case cases[] = {{"", "", true},
                        {"Content-Length", "content-length", true},
                        {"TRANSFER-encoding", "Transfer-Encoding", true},
                        {"Expect", "Expec", false},
                        {"a", "b", false},
                        // Only ASCII letters fold: '@' and '`' sit beside 'A' and 'a'.
                        {"@", "`", false},
                        {"[", "{", false},
                        {"\xc3\x89", "\xc3\xa9", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoreAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // The swapped order shows that folding applies to both sides alike.
    EXPECT_EQ(EqualsIgnoreAsciiCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace qchain::utils
