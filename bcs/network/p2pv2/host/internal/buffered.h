// A read buffer in front of a connection, so that small reads (headers, varints) do not each
// cost a system call.
#pragma once

#include <cstring>
#include <string>

#include "bcs/network/p2pv2/host/conn.h"

namespace qchain::p2pv2::host {

class BufferedReader {
 public:
  explicit BufferedReader(Conn* c) : c_(c) {}
  Result<size_t> Read(char* buf, size_t n, Deadline deadline) {
    if (pos_ == buf_.size()) {
      if (n >= kChunk) return c_->Read(buf, n, deadline);
      buf_.resize(kChunk);
      pos_ = 0;
      Result<size_t> got = c_->Read(buf_.data(), kChunk, deadline);
      if (!got.ok()) {
        buf_.clear();
        return got;
      }
      buf_.resize(*got);
    }
    size_t k = std::min(n, buf_.size() - pos_);
    std::memcpy(buf, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Status ReadFull(char* buf, size_t n, Deadline deadline) {
    while (n > 0) {
      QC_ASSIGN_OR_RETURN(size_t got, Read(buf, n, deadline));
      buf += got;
      n -= got;
    }
    return Status::OK();
  }

 private:
  static constexpr size_t kChunk = 64 << 10;
  Conn* c_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace qchain::p2pv2::host
