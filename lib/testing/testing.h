// Helpers shared by tests: temporary folders, files, child commands and the outside checkers.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/hex.h"

namespace qchain::testing {

using utils::HexEncode;

// A fresh folder under $TMPDIR (or /tmp), removed with its content at destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "qchain");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::string Sub(std::string_view name) const { return *this / name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view data);
// WriteFile after making the folders above `path`.
void WriteFileMakingDirs(const std::string& path, std::string_view data);

// Runs `cmd` through /bin/sh; gives its standard output, and its exit status in *rc
// (-1 when it did not exit normally).
std::string Run(const std::string& cmd, int* rc);

// A child program whose standard output the test reads line by line.
struct Child {
  int pid = -1;  // -1: it could not be started
  FILE* out = nullptr;
};
// Starts argv[0] with the arguments (no shell).
Child Spawn(const std::vector<std::string>& argv);
// Sends SIGKILL when `kill` is set, waits for the child, closes its output and returns the
// wait status.
int Reap(Child& c, bool kill);

// How many threads the process `pid` runs now (its /proc task entries).
int ThreadCount(int pid);

// Debian's Python, which carries python3-plyvel, python3-protobuf and python3-cryptography.
inline constexpr const char* kPython = "/usr/bin/python3";

// A loopback TCP port that no one listens on and that no other test of this suite holds: taken
// below the kernel's ephemeral range (so no outgoing connection or bind to port 0 gets it) and
// reserved through a lock file under /tmp/qchain-test-ports until this process exits. Python
// tests reserve through the same files. Returns 0 when none is free.
int FreePort();

// Single-quotes `s` for /bin/sh.
std::string ShellQuote(std::string_view s);

}  // namespace qchain::testing
