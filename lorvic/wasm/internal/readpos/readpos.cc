/*
 * Moves bytes from a source to the decoder, optionally through wrappers that limit, copy or count
 * them. The wrappers advance by the count actually delivered, not by the count requested. A short
 * read is no error, so ReadOneByte and ReadFull repeat their requests until they have their bytes
 * or the source reports an error.
 */
#include "lorvic/wasm/internal/readpos/readpos.h"

#include <algorithm>
#include <cstring>

namespace qchain::lorvic::wasm::internal::readpos {

size_t BytesReader::Read(uint8_t* p, size_t n, Status* err) {
  if (n == 0) return 0;
  if (pos_ >= data_.size()) {
    *err = kErrEOF;
    return 0;
  }
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(p, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

size_t LimitedReader::Read(uint8_t* p, size_t n, Status* err) {
  if (n == 0) return 0;
  if (left_ <= 0) {
    *err = kErrEOF;
    return 0;
  }
  // With left_ at 3, a request for 8 bytes asks the inner source for 3.
  if (static_cast<int64_t>(n) > left_) n = static_cast<size_t>(left_);
  size_t k = r_->Read(p, n, err);
  left_ -= static_cast<int64_t>(k);
  return k;
}

size_t TeeReader::Read(uint8_t* p, size_t n, Status* err) {
  size_t k = r_->Read(p, n, err);
  copy_->insert(copy_->end(), p, p + k);
  return k;
}

size_t ReadPos::Read(uint8_t* p, size_t n, Status* err) {
  size_t k = R->Read(p, n, err);
  CurPos += static_cast<int64_t>(k);
  return k;
}

Result<uint8_t> ReadPos::ReadByte() {
  uint8_t b = 0;
  Status err;
  size_t k = R->Read(&b, 1, &err);
  CurPos += static_cast<int64_t>(k);
  if (k == 1) return b;
  if (err.ok()) err = kErrEOF;
  return err;
}

Result<uint8_t> ReadOneByte(Reader& r) {
  uint8_t b = 0;
  for (;;) {
    Status err;
    size_t k = r.Read(&b, 1, &err);
    if (k == 1) return b;
    if (!err.ok()) return err;
  }
}

Status ReadFull(Reader& r, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    Status err;
    size_t k = r.Read(p + got, n - got, &err);
    got += k;
    // An error matters only while bytes are missing, so a source may deliver its last bytes
    // together with one. A cut after 2 of 4 bytes gives kErrUnexpectedEOF whatever the source
    // reported.
    if (got < n && !err.ok()) {
      if (got == 0) return err;
      return kErrUnexpectedEOF;
    }
  }
  return Status::OK();
}

}  // namespace qchain::lorvic::wasm::internal::readpos
