// Byte sinks for the handlers.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::logvane {

struct WriteResult {
  size_t n = 0;  // bytes accepted
  Status status;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view data) = 0;
};

class WriteCloser : public Writer {
 public:
  virtual Status Close() = 0;
};

// "<op> <path>: <reason>" with the reason in the system's words, lower-case
// ("open /x/y.log: no such file or directory").
Status SysError(std::string_view op, std::string_view path, int err);

// Writes to a file descriptor, retrying short writes. Owns the descriptor when told to.
class FdWriter : public WriteCloser {
 public:
  FdWriter(int fd, bool owned, std::string name = "")
      : fd_(fd), owned_(owned), name_(std::move(name)) {}
  ~FdWriter() override;
  WriteResult Write(std::string_view data) override;
  Status Close() override;

 private:
  int fd_;
  bool owned_;
  std::string name_;
};

// Opens `path` for appending, creating it with rw-r--r-- (before the umask).
Result<std::shared_ptr<FdWriter>> OpenAppend(const std::string& path);

// A write buffer of fixed capacity in front of another writer (callers serialise access).
//
// Unlike a sticky buffered stream, a failed pass to the inner writer is not remembered: the
// bytes that were not accepted stay buffered, the record that met the failure is dropped whole
// (so no half line is left behind) and the next Write or Flush tries again.
class BufferedWriter : public Writer {
 public:
  BufferedWriter(Writer* inner, size_t capacity) : inner_(inner), capacity_(capacity) {
    buf_.reserve(capacity);
  }
  WriteResult Write(std::string_view data) override;
  // Passes every buffered byte on; on failure keeps what was not accepted.
  Status Flush();
  size_t Buffered() const { return buf_.size(); }

 private:
  // Passes buf_ on; keeps the unaccepted tail.
  Status Drain();

  Writer* inner_;
  size_t capacity_;
  std::string buf_;
};

}  // namespace qchain::logvane
