/*
 * Checks the decoders against fixed byte sequences, the writers against exact minimal output, and
 * both together by a round trip. The read table covers the edges of each width, where the last
 * byte has few usable bits, as well as padded encodings and input that ends early. The write test
 * uses a sink that counts calls, and the round trip wraps the source in ReadPos to see how far
 * decoding got.
 */
#include "lorvic/wasm/leb128/leb128.h"

#include <gtest/gtest.h>

#include <string>

namespace qchain::lorvic::wasm::leb128 {
namespace {

using internal::readpos::BufferWriter;
using internal::readpos::BytesReader;
using internal::readpos::ReadPos;

// One decoding case; err holds the full expected message and stays empty for success.
struct Case {
  std::vector<uint8_t> in;
  int width;     // 32 unsigned (0), 32 signed (1), 64 signed (2)
  int64_t want;  // value when err is empty
  std::string err;
};

TEST(Leb128, Reads) {
  // At 32 bits the fifth byte has 4 bits left: unsigned takes up to 0x0F, signed takes 0x00 to
  // 0x07 and 0x78 to 0x7F. Padding such as 80 00 for 0 is accepted while the bits last.
  const Case cases[] = {
      {{0xE5, 0x8E, 0x26}, 0, 624485, ""},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0, 4294967295, ""},
      {{0x80, 0x80, 0x80, 0x80, 0x10}, 0, 0, "leb128: invalid uint"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0, 0, "leb128: invalid uint"},
      {{0x80, 0x00}, 0, 0, ""},
      {{}, 0, 0, "EOF"},
      {{0x80}, 0, 0, "EOF"},  // cut at the second byte
      {{0x7F}, 1, -1, ""},
      {{0x40}, 1, -64, ""},
      {{0x3F}, 1, 63, ""},
      {{0xC0, 0x00}, 1, 64, ""},
      {{0x80, 0x80, 0x80, 0x80, 0x78}, 1, -2147483648LL, ""},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x07}, 1, 2147483647, ""},
      {{0x80, 0x80, 0x80, 0x80, 0x08}, 1, 0, "leb128: invalid int"},
      {{0x80, 0x80, 0x80, 0x80, 0x70}, 1, 0, "leb128: invalid int"},
      {{}, 1, 0, "EOF"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 2, 0, ""},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 2, -1, ""},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, 2, INT64_MIN, ""},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 2, 0, "leb128: invalid int"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7E}, 2, 0, "leb128: invalid int"},
  };
  for (const auto& c : cases) {
    BytesReader r(c.in);
    std::string err;
    int64_t got = 0;
    if (c.width == 0) {
      auto v = ReadVarUint32(r);
      if (v.ok())
        got = *v;
      else
        err = v.status().message();
    } else if (c.width == 1) {
      auto v = ReadVarint32(r);
      if (v.ok())
        got = *v;
      else
        err = v.status().message();
    } else {
      auto v = ReadVarint64(r);
      if (v.ok())
        got = *v;
      else
        err = v.status().message();
    }
    EXPECT_EQ(err, c.err) << "case of " << c.in.size() << " bytes, width " << c.width;
    // Failing rows carry 0 in want as filler, so the value is compared for successful rows only.
    if (c.err.empty()) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(Leb128, WritesMinimalInOneWrite) {
  // Counts the calls, then hands the bytes to the base class so that they can be compared too.
  struct CountingWriter : BufferWriter {
    int writes = 0;
    size_t Write(const uint8_t* p, size_t n, Status* err) override {
      ++writes;
      return BufferWriter::Write(p, n, err);
    }
  };
  struct W {
    bool is_signed;
    int64_t v;
    std::vector<uint8_t> want;
  };
  // 64 and -65 need a second byte because one signed byte reaches from -64 to 63.
  const W cases[] = {
      {false, 0, {0x00}},
      {false, 128, {0x80, 0x01}},
      {true, -1, {0x7F}},
      {true, 64, {0xC0, 0x00}},
      {true, -65, {0xBF, 0x7F}},
      {true, -64, {0x40}},
      {false, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& c : cases) {
    CountingWriter w;
    auto n = c.is_signed ? WriteVarint64(w, c.v) : WriteVarUint32(w, static_cast<uint32_t>(c.v));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, c.want.size());
    EXPECT_EQ(w.bytes(), c.want) << c.v;
    EXPECT_EQ(w.writes, 1);
  }
}

TEST(Leb128, RoundTripAndPosition) {
  // The two extremes take ten bytes each, the last one carrying only bit 63.
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, INT64_MIN, INT64_MAX, int64_t{1} << 40}) {
    std::vector<uint8_t> buf;
    AppendSleb128(buf, v);
    BytesReader r(buf);
    ReadPos pos(&r);
    auto got = ReadVarint64(pos);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, v);
    // CurPos equal to the buffer size shows that decoding took the whole encoding.
    EXPECT_EQ(pos.CurPos, static_cast<int64_t>(buf.size()));
  }
}

}  // namespace
}  // namespace qchain::lorvic::wasm::leb128
