/*
 * Carries bytes to a file descriptor, either directly through FdWriter or gathered first by
 * BufferedWriter, and puts failed system calls into words. A record given to BufferedWriter::Write
 * waits in buf_ until the free room is too small, and Drain then hands the bytes to the inner
 * writer. Drain removes exactly the accepted bytes, so after a failure Write can tell from the
 * buffer's size how far the inner writer got. Bytes still buffered when a BufferedWriter is
 * destroyed are lost, so Flush has to come first.
 */
#include "logvane/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace qchain::logvane {

// Lower-cases the first letter unless the second is a capital too: "No such file" becomes "no such
// file", while an acronym at the start keeps its capitals. An empty path is left out together with
// its space.
Status SysError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && std::isupper(static_cast<unsigned char>(reason[0])) &&
      !(reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[1])))) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  std::string text(op);
  if (!path.empty()) {
    text += " ";
    text += path;
  }
  text += ": ";
  text += reason;
  return Status::Error(std::move(text));
}

FdWriter::~FdWriter() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

WriteResult FdWriter::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal came before any byte was written; done is unchanged, so the same bytes are
      // offered again.
      if (errno == EINTR) continue;
      return {done, SysError("write", name_, errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, Status()};
}

Status FdWriter::Close() {
  if (fd_ < 0) return SysError("close", name_, EBADF);
  int rc = ::close(fd_);
  // Cleared even when close fails, so that neither a second Close nor the destructor closes a
  // number that may by then belong to another file.
  fd_ = -1;
  if (rc != 0) return SysError("close", name_, errno);
  return Status();
}

Result<std::shared_ptr<FdWriter>> OpenAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return SysError("open", path, errno);
  return std::make_shared<FdWriter>(fd, true, path);
}

Status BufferedWriter::Drain() {
  size_t done = 0;
  Status st;
  while (done < buf_.size()) {
    WriteResult r = inner_->Write(std::string_view(buf_).substr(done));
    done += r.n;
    if (!r.status.ok()) {
      st = r.status;
      break;
    }
    // Success with zero bytes accepted would otherwise repeat this loop without end.
    if (r.n == 0) {
      st = Status::Error("short write");
      break;
    }
  }
  buf_.erase(0, done);
  return st;
}

Status BufferedWriter::Flush() { return Drain(); }

WriteResult BufferedWriter::Write(std::string_view data) {
  size_t total = data.size();
  while (data.size() > capacity_ - buf_.size()) {
    if (buf_.empty()) {
      // Larger than the whole buffer: straight through.
      WriteResult r = inner_->Write(data);
      if (!r.status.ok()) return {0, r.status};
      return {total, Status()};
    }
    // Fill the buffer, pass it on, and go on with the rest.
    size_t room = capacity_ - buf_.size();
    size_t before = buf_.size();
    buf_.append(data.substr(0, room));
    Status st = Drain();
    if (!st.ok()) {
      // Take this record back out; older bytes the inner writer did not take stay for a retry.
      size_t accepted = before + room - buf_.size();
      // With capacity 10, 6 older bytes and 4 of this record, an inner writer that takes 3 leaves
      // 7 in the buffer: accepted is 3, and the buffer shrinks to the 3 older bytes not yet taken.
      if (accepted < before) {
        buf_.resize(before - accepted);
      } else {
        buf_.clear();  // the inner writer took part of this record; drop its unsent rest
      }
      return {0, st};
    }
    data.remove_prefix(room);
  }
  buf_.append(data);
  return {total, Status()};
}

}  // namespace qchain::logvane
