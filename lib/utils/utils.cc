/*
 * Makes ids and nonces from one shared random generator and the wall clock, and holds helpers for
 * call sites, path text, file queries and port trials. The functions that read the clock or the
 * process state pass what they read to formatting or path functions that depend only on their
 * arguments, so those can be checked with fixed values. Path results go through CleanPath, which
 * works on the text alone and does not look at the disk. The generator is the one object kept
 * between calls, and its own lock guards it.
 */
#include "lib/utils/utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>

#include "lib/utils/mutex.h"

namespace qchain::utils {
namespace {

// The process-wide generator behind the pseudo-unique ids; it serialises its own draws.
class SharedRandom {
 public:
  SharedRandom() : gen_(std::random_device{}()) {}
  // r1, r2 (63-bit), s1 in 0..15, s2 in 0..7, drawn in that order under one lock.
  void Draw(uint64_t* r1, uint64_t* r2, unsigned* s1, unsigned* s2) {
    // The generator's state has no synchronisation of its own, so concurrent draws without the
    // lock would be a data race.
    MutexLock l(&mu_);
    *r1 = gen_() >> 1;
    *r2 = gen_() >> 1;
    *s1 = unsigned(gen_() & 15);
    *s2 = unsigned(gen_() & 7);
  }

 private:
  Mutex mu_;
  std::mt19937_64 gen_ GUARDED_BY(mu_);
};

// Concurrent first callers wait for a single initialisation of the static, so every thread draws
// from the same sequence.
SharedRandom& Random() {
  static SharedRandom* r = new SharedRandom();  // never destroyed: usable during exit
  return *r;
}

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

uint64_t GenPseudoUniqId() {
  int64_t nano = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  uint64_t r1, r2;
  unsigned s1, s2;
  // The shifts below come to 2..17 for r1 and 1..8 for r2. r2 thus keeps at least 63 - 8 = 55
  // random bits, more than the 53 that the mask lets through.
  Random().Draw(&r1, &r2, &s1, &s2);
  // Unsigned arithmetic wraps like the signed sum it stands for; nano shifts arithmetically.
  uint64_t sum = (r1 >> (s1 + 2)) + (r2 >> (s2 + 1)) + uint64_t(nano >> 1);
  // Dropping the high bits means that ids do not grow with time and cannot be sorted by age; a
  // repeat is unlikely but possible.
  return sum & kPseudoUniqIdMask;
}

std::string FormatLogId(int64_t unix_seconds, uint64_t id) {
  // One allocation: an id is made per API call.
  char buf[48];
  // The widest int64_t takes 20 characters with its sign and the widest uint64_t takes 20 digits,
  // so 20 + 1 + 20 = 41 fit in the buffer and to_chars cannot run out of room.
  char* end = std::to_chars(buf, buf + 20, unix_seconds).ptr;
  *end++ = '_';
  end = std::to_chars(end, buf + sizeof buf, id).ptr;
  return std::string(buf, end);
}

std::string FormatNonce(int64_t unix_seconds, uint64_t id) {
  char buf[48];
  // The width is a minimum: id 1234567 gets one leading space, while a longer id is printed whole
  // with nothing between it and the seconds.
  std::snprintf(buf, sizeof buf, "%lld%8llu", static_cast<long long>(unix_seconds),
                static_cast<unsigned long long>(id));
  return buf;
}

std::string GenLogId() {
  int64_t s = UnixSeconds();
  return FormatLogId(s, GenPseudoUniqId());
}

std::string GenNonce() {
  int64_t s = UnixSeconds();
  return FormatNonce(s, GenPseudoUniqId());
}

// A missing file name decides both parts: the function name is then replaced too, even if loc has
// one.
FuncCall GetFuncCall(const std::source_location& loc) {
  if (loc.file_name() == nullptr || *loc.file_name() == '\0') return {"???:0", "???"};
  return {CallerPos(loc), loc.function_name()};
}

std::string CallerPos(const std::source_location& loc) {
  if (loc.file_name() == nullptr || *loc.file_name() == '\0') return "???:0";
  // One allocation: every log line carries it.
  std::string_view file = loc.file_name();
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  // A 32-bit line number has at most 10 digits, so the conversion fits.
  char line[12];
  char* end = std::to_chars(line, line + sizeof line, loc.line()).ptr;
  std::string out;
  out.reserve(file.size() + 1 + static_cast<size_t>(end - line));
  out.append(file);
  out.push_back(':');
  out.append(line, end);
  return out;
}

// A relative "bin/qchain" with cwd "/opt/node" gives "bin" and then "/opt/node/bin". A bare
// "qchain" gives "." and so cwd itself; PATH is not searched. A cwd that is not absolute gives the
// empty result.
std::string ExecDirOf(std::string_view arg0, std::string_view cwd) {
  std::string dir = DirName(arg0);
  if (!dir.empty() && dir[0] == '/') return dir;
  if (cwd.empty() || cwd[0] != '/') return "";
  return JoinPath({cwd, dir});
}

std::string GetCurExecDir() {
  // The first command-line argument exactly as the process was started with it.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg0;
  // Arguments in this file end with a zero byte, so reading up to it keeps spaces in the path.
  if (!in || !std::getline(in, arg0, '\0') || arg0.empty()) return "";
  char buf[4096];
  std::string cwd;
  // The directory is read at the time of the call, so with a relative first argument an earlier
  // chdir changes the result. A failure here leaves cwd empty, which matters only for a relative
  // argument.
  if (getcwd(buf, sizeof buf) != nullptr) cwd = buf;
  return ExecDirOf(arg0, cwd);
}

std::string LocalDateTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Fills the caller's tm, where std::localtime would share one static buffer between threads.
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

std::string GetHostName() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return "127.0.0.1";
  // POSIX does not promise a terminator when the name is cut to fit.
  buf[sizeof buf - 1] = '\0';
  return buf;
}

bool FileIsExist(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link whose target is gone counts as missing.
  if (stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." cancels the element before it unless that is itself a kept "..". For "a/../.." the
      // first removes "a" and the second stays, giving ".."; in a rooted path it would be dropped.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  return r.empty() ? "." : r;
}

std::string JoinPath(const std::vector<std::string_view>& elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // The flag keeps "nothing to join" apart from a join that cleans to ".": all-empty input gives
  // "", where CleanPath alone would give ".".
  return any ? CleanPath(joined) : "";
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut, so "/b" leaves "/" and not an empty text, which would clean to
  // ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string ListenFailureCause(const std::string& host, int port) {
  std::string h = host;
  // inet_pton does not accept the brackets around an IPv6 address.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return "address unavailable";
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  int one = 1;
  // Without this, old connections in TIME_WAIT could make the bind fail and hide the real cause;
  // on Linux a live listener still makes it fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::string cause = "address unavailable";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1) != 0) {
    // errno is read before the close below, which may overwrite it.
    cause = std::strerror(errno);
  }
  ::close(fd);
  return cause;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The explicit range keeps the result independent of the locale and leaves bytes outside ASCII
  // as they are, where std::tolower is undefined for negative char values.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace qchain::utils
