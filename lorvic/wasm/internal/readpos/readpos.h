// Byte sources and sinks of the module decoder, and a source that counts its position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/utils/status.h"

namespace qchain::lorvic::wasm::internal::readpos {

// End of the data, before any byte of the requested field.
inline constexpr ErrorCode kErrEOF{"EOF"};
// A field of known length cut off after some of its bytes.
inline constexpr ErrorCode kErrUnexpectedEOF{"unexpected EOF"};

// A byte source: copies up to `n` bytes into `p` and returns the count. At the end of its
// data it returns 0 and sets `*err` to kErrEOF. It may deliver fewer bytes than asked for.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual size_t Read(uint8_t* p, size_t n, Status* err) = 0;
};

// A byte sink: writes `n` bytes and returns the count written, setting `*err` on failure.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual size_t Write(const uint8_t* p, size_t n, Status* err) = 0;
};

// Reads from a byte span it does not own.
class BytesReader : public Reader {
 public:
  explicit BytesReader(std::span<const uint8_t> data) : data_(data) {}
  size_t Read(uint8_t* p, size_t n, Status* err) override;
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Delivers at most `limit` bytes of another source, then reports kErrEOF.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader* r, int64_t limit) : r_(r), left_(limit) {}
  size_t Read(uint8_t* p, size_t n, Status* err) override;
  int64_t Left() const { return left_; }

 private:
  Reader* r_;
  int64_t left_;
};

// Appends every byte it passes on to `copy`.
class TeeReader : public Reader {
 public:
  TeeReader(Reader* r, std::vector<uint8_t>* copy) : r_(r), copy_(copy) {}
  size_t Read(uint8_t* p, size_t n, Status* err) override;

 private:
  Reader* r_;
  std::vector<uint8_t>* copy_;
};

// Appends everything written to a byte vector; never fails.
class BufferWriter : public Writer {
 public:
  size_t Write(const uint8_t* p, size_t n, Status* err) override {
    buf_.insert(buf_.end(), p, p + n);
    return n;
  }
  std::vector<uint8_t>& bytes() { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

// A source that wraps another and counts the bytes delivered through it.
class ReadPos : public Reader {
 public:
  explicit ReadPos(Reader* r) : R(r) {}
  size_t Read(uint8_t* p, size_t n, Status* err) override;
  // One read request of one byte; the source's error is returned as given.
  Result<uint8_t> ReadByte();

  Reader* R;
  int64_t CurPos = 0;
};

// Reads exactly one byte, repeating requests that deliver nothing without an error.
Result<uint8_t> ReadOneByte(Reader& r);
// Reads exactly `n` bytes: kErrEOF when none arrived, kErrUnexpectedEOF when some did.
Status ReadFull(Reader& r, uint8_t* p, size_t n);

}  // namespace qchain::lorvic::wasm::internal::readpos
