/*
 * Supplies the byte, padding, log and file helpers that the account code builds on. Exporting a
 * key directory runs DirWithSlash, then EnsurePrivateDir, then WriteFileAtomic once per file,
 * while ReadFile loads a file back. The file helpers report failure through Status, with the
 * operation, the path asked for and the system's text from ErrnoText; the byte helpers are pure
 * functions. The functions share no state beyond standard error, which LogLine writes to.
 */
#include "crypto/common/utils/utils.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "lib/utils/utils.h"

namespace qchain::crypto::utils {
namespace {

// The system's error text in lower case, as file errors read elsewhere in the node.
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  // Only a lone capital is lowered: "No such file" becomes "no such file", while a text starting
  // with two capitals, such as an acronym, stays as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string BytesCombine(const std::vector<std::string>& parts) {
  std::string out;
  size_t n = 0;
  for (const auto& p : parts) n += p.size();
  out.reserve(n);
  for (const auto& p : parts) out += p;
  return out;
}

std::string BytesPKCS5Padding(std::string_view data, size_t block_size) {
  // A full block is added when the length already fits, so there is always a last byte to read the
  // count from: 15 bytes with block 16 get one 0x01, 16 bytes get sixteen 0x10. block_size must be
  // 1 to 255 for the count to fit in that byte.
  size_t pad = block_size - data.size() % block_size;
  std::string out(data);
  out.append(pad, static_cast<char>(pad));
  return out;
}

bool TrimPKCS5Padding(std::string& data, size_t block_size, bool whole_block_ok) {
  if (data.empty()) return false;
  size_t pad = static_cast<uint8_t>(data.back());
  // The test against data.size() also keeps the subtraction in the loop below from wrapping.
  if (pad == 0 || pad > block_size || pad > data.size()) return false;
  if (pad == data.size() && !whole_block_ok) return false;
  for (size_t i = data.size() - pad; i < data.size(); ++i)
    if (static_cast<uint8_t>(data[i]) != pad) return false;
  data.resize(data.size() - pad);
  return true;
}

bool StringInSlice(std::string_view s, const std::vector<std::string>& list) {
  for (const auto& e : list) {
    if (e == s) return true;
  }
  return false;
}

std::string FormatByteList(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    // The cast to uint8_t makes 0xff print as 255 where char is signed.
    out += std::to_string(static_cast<unsigned>(static_cast<uint8_t>(bytes[i])));
  }
  out += ']';
  return out;
}

void LogLine(std::string_view line) {
  // The line is built whole and handed over in one fwrite, so lines from several threads do not
  // mix.
  std::string out = qchain::utils::LocalDateTime();
  out += ' ';
  out += line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

std::string DirWithSlash(std::string_view dir) {
  std::string d(dir);
  if (!d.empty() && d.back() != '/') d += '/';
  return d;
}

Status EnsurePrivateDir(const std::string& dir) {
  if (dir.empty()) return Status::OK();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Status::Error("mkdir " + dir + ": not a directory");
    // Kept as it is, but others may list or change what is written into it.
    if ((st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      LogLine("warning: key directory " + dir + " has mode " + mode + ", wider than 0700");
    }
    return Status::OK();
  }
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Trailing slashes are gone by now, so "a/b/" has parent "a" and not "a/b". The recursion ends
  // at an existing directory, a bare name, or a name directly under "/".
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    QC_RETURN_IF_ERROR(EnsurePrivateDir(path.substr(0, slash)));
  }
  // EEXIST is accepted because another process may create the directory after the stat above.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Status::Error("mkdir " + path + ": " + ErrnoText(errno));
  }
  return Status::OK();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::random_device rd;
  // The temporary name extends the target's own path, which keeps both on one file system as
  // rename needs. O_EXCL below refuses a name already taken.
  std::string tmp = path + ".tmp" + std::to_string(rd()) + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Status::Error("open " + path + ": " + ErrnoText(errno));
  // Exactly `mode`, whatever the process's mask.
  if (::fchmod(fd, mode) != 0) {
    // errno is saved first, as close and unlink may overwrite it.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Status::Error("chmod " + path + ": " + ErrnoText(e));
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Status::Error("write " + path + ": " + ErrnoText(e));
    }
    // write may take fewer bytes than asked, so the loop goes on from the new offset.
    off += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the target name is not switched to content still
  // unwritten.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Status::Error("write " + path + ": " + ErrnoText(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Status::Error("rename " + path + ": " + ErrnoText(e));
  }
  return Status::OK();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error("open " + path + ": " + ErrnoText(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Status::Error("read " + path + ": " + ErrnoText(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace qchain::crypto::utils
