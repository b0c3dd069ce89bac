// Starts the test S3 server (testdata/s3_server.py) on 127.0.0.1 and stops it.
#pragma once

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qchain::storage::s3::testing {

// Runs the server as a child process for as long as the object lives. The constructor forks it and
// blocks until the first line of its standard output gives the port; the other methods then talk
// to that port over HTTP, using control paths to plan failures and to read back what is stored.
class TestS3Server {
 public:
  static constexpr char kAk[] = "AKIDTESTQCHAIN";
  static constexpr char kSk[] = "secret+/key-for-tests-only";
  static constexpr char kRegion[] = "bj";

  explicit TestS3Server(std::vector<std::string> buckets, int page_size = 1000) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<std::string> args{
          "/usr/bin/python3", QCHAIN_SOURCE_DIR "/lib/storage/s3/testdata/s3_server.py",
          "--access-key",     kAk,
          "--secret-key",     kSk,
          "--region",         kRegion,
          "--page-size",      std::to_string(page_size)};
      for (const std::string& b : buckets) {
        args.push_back("--bucket");
        args.push_back(b);
      }
      // The pointers borrow from the strings in `args`, so they are taken only after its last
      // push_back; a reallocation would leave them dangling.
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::FILE* f = ::fdopen(out[0], "r");
    // The parent's write end is already closed, so a child that dies early, as with the 127 exit,
    // gives end of file here instead of a hang. port_ then stays 0 and ok() is false, as it also
    // is when the line is not a number.
    char line[32] = {0};
    if (f != nullptr && std::fgets(line, sizeof(line), f) != nullptr) port_ = std::atoi(line);
    if (f != nullptr) std::fclose(f);
  }
  ~TestS3Server() { Stop(); }

  void Stop() {
    // Makes a second call harmless, such as the destructor's after an explicit Stop. It also
    // covers a failed fork: kill with pid -1 would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Tells whether startup gave a port; Stop leaves port_ as it is, so this does not turn false
  // afterwards.
  bool ok() const { return port_ > 0; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The next `count` requests of `method` whose key contains `match` fail with `status`.
  void Fail(const std::string& method, const std::string& match, int count = 1, int status = 500) {
    Ctl().Post("/__ctl/fail?method=" + method + "&count=" + std::to_string(count) +
               "&status=" + std::to_string(status) + "&match=" + match);
  }
  // Every stored "bucket/key", sorted.
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    auto r = Ctl().Get("/__ctl/keys");
    if (!r) return keys;
    size_t i = 0;
    const std::string& b = r->body;
    while (i < b.size()) {
      size_t j = b.find('\n', i);
      keys.push_back(b.substr(i, j - i));
      i = j + 1;
    }
    return keys;
  }
  // The bytes of "bucket/key", or "<missing>".
  std::string Object(const std::string& bucket_key) {
    auto r = Ctl().Get("/__ctl/object?key=" + bucket_key);
    // No response and any status but 200 give the same answer.
    if (!r || r->status != 200) return "<missing>";
    return r->body;
  }

 private:
  httplib::Client Ctl() const { return httplib::Client("127.0.0.1", port_); }
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qchain::storage::s3::testing
