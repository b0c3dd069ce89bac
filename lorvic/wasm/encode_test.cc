#include <gtest/gtest.h>

#include "lorvic/wasm/module.h"

namespace qchain::lorvic::wasm {
namespace {

using internal::readpos::BufferWriter;
using internal::readpos::BytesReader;
using Bytes = std::vector<uint8_t>;

template <typename S>
Bytes Write(const S& s) {
  BufferWriter w;
  EXPECT_TRUE(s.WritePayload(w).ok());
  return w.bytes();
}

TEST(Encode, Payloads) {
  SectionMemories mem;
  mem.entries.push_back(Memory{{0, 1, 7}});  // no maximum written for flags 0
  EXPECT_EQ(Write(mem), Bytes({1, 0, 1}));
  mem.entries[0].limits.flags = 2;
  BufferWriter w;
  EXPECT_EQ(mem.WritePayload(w).message(), "wasm: invalid limit flag");

  SectionExports ex;
  ex.entries["b"] = {"b", 0, 1};
  ex.entries["a"] = {"a", 0, 1};
  ex.entries["c"] = {"c", 0, 0};
  EXPECT_EQ(Write(ex), Bytes({3, 1, 'c', 0, 0, 1, 'a', 0, 1, 1, 'b', 0, 1}));

  SectionCode code;
  code.bodies.emplace_back();
  EXPECT_EQ(Write(code), Bytes({1, 2, 0, 0x0B}));

  SectionStartFunction start;
  start.index = 5;
  EXPECT_EQ(Write(start), Bytes({5}));

  NameMap names{{2, "x"}, {0, "y"}};
  BufferWriter nw;
  ASSERT_TRUE(MarshalNameMap(nw, names).ok());
  EXPECT_EQ(nw.bytes(), Bytes({2, 0, 1, 'y', 2, 1, 'x'}));
}

TEST(Encode, SectionsRoundTripByteForByte) {
  // Minimal encodings, exports in index order: every payload writes back as read.
  Bytes in = {0x00, 0x61, 0x73, 0x6D, 1,    0,    0,    0,    1,    6,
              1,    0x60, 1,    0x7F, 1,    0x7E,                       // type (i32) -> (i64)
              2,    8,    1,    1,    'm',  1,    'g',  3,    0x7F, 0,  // import global m.g i32
              3,    2,    1,    0,                                      // function of type 0
              4,    4,    1,    0x70, 0,    2,                          // table of 2
              5,    4,    1,    1,    1,    3,                          // memory 1..3
              6,    6,    1,    0x7F, 1,    0x41, 0x7F, 0x0B,           // global mut i32 = -1
              7,    5,    1,    1,    'f',  0,    1,                    // export f = function 1
              8,    1,    1,                                            // start 1
              9,    7,    1,    0,    0x41, 0,    0x0B, 1,    1,        // elements at 0: [1]
              10,   7,    1,    5,    1,    2,    0x7E, 0x01, 0x0B,     // body: 2 locals i64, nop
              11,   8,    1,    0,    0x41, 1,    0x0B, 2,    'h',  'i'};  // data at 1: "hi"
  BytesReader r(in);
  auto m = DecodeModule(r);
  ASSERT_TRUE(m.ok()) << m.status().message();
  for (Section* s : (*m)->sections) {
    BufferWriter w;
    ASSERT_TRUE(s->WritePayload(w).ok());
    EXPECT_EQ(w.bytes(), s->raw.bytes) << SectionIDString(s->SectionID());
  }
}

}  // namespace
}  // namespace qchain::lorvic::wasm
