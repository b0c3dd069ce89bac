/*
 * Feeds hand-assembled module bytes to DecodeModule and checks the result or the exact error text.
 * Mod puts a valid header in front of the section bytes and Decode runs the decoder over them, so
 * a case lists only ids, lengths and payloads. The first test is a table of inputs; the others
 * check recorded sections, leftover payload bytes and the string forms of types.
 */
#include <gtest/gtest.h>

#include "lorvic/wasm/module.h"

namespace qchain::lorvic::wasm {
namespace {

using internal::readpos::BytesReader;
using Bytes = std::vector<uint8_t>;

Bytes Mod(Bytes sections) {
  // The four magic bytes 00 61 73 6D, then version 1 as a little-endian 32-bit number.
  static constexpr uint8_t kHeader[] = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  sections.insert(sections.begin(), std::begin(kHeader), std::end(kHeader));
  return sections;
}

Result<std::unique_ptr<Module>> Decode(const Bytes& b) {
  BytesReader r(b);
  return DecodeModule(r);
}

TEST(DecodeModule, Errors) {
  struct Case {
    const char* what;
    Bytes in;
    std::string err;  // empty: decodes
  };
  // Rows that do not use Mod spell out their own header. In "bodies unequal" the function section
  // declares 3 functions and the code section holds 2 bodies. In "payload past its length" the
  // type section is limited to 2 bytes, a count of 1 and the form 0x60, so reading the parameter
  // count meets EOF.
  const Case cases[] = {
      {"empty input", {}, "EOF"},
      {"short magic", {0x00, 0x61}, "unexpected EOF"},
      {"bad magic", {0x01, 0x61, 0x73, 0x6D, 1, 0, 0, 0}, "wasm: Invalid magic number"},
      {"version 2", {0x00, 0x61, 0x73, 0x6D, 2, 0, 0, 0}, "wasm: unknown binary version: 2"},
      {"header only", Mod({}), ""},
      {"customs anywhere", Mod({0, 2, 1, 'a', 1, 1, 0, 0, 2, 1, 'b', 11, 1, 0, 0, 1, 0}), ""},
      {"two type sections", Mod({1, 1, 0, 1, 1, 0}),
       "wasm: sections must occur at most once and in the prescribed order"},
      {"import after function", Mod({3, 1, 0, 2, 1, 0}),
       "wasm: sections must occur at most once and in the prescribed order"},
      {"section id 12", Mod({12, 0}), "wasm: invalid section ID 12"},
      {"form 0x61", Mod({1, 4, 1, 0x61, 0, 0}), "wasm: unknown function form: 61"},
      {"two results", Mod({1, 6, 1, 0x60, 0, 2, 0x7F, 0x7F}), ""},
      {"import kind 4", Mod({2, 5, 1, 0, 0, 4, 0}), "wasm: invalid external_kind value 4"},
      {"export kind 9", Mod({7, 5, 1, 1, 'f', 9, 0}), ""},
      {"duplicate export", Mod({7, 9, 2, 1, 'f', 0, 0, 1, 'f', 0, 1}), "Duplicate export entry: f"},
      {"bodies unequal",
       Mod({1, 4, 1, 0x60, 0, 0, 3, 4, 3, 0, 0, 0, 10, 7, 2, 2, 0, 0x0B, 2, 0, 0x0B}),
       "wasm: the number of entries in the function and code section are unequal"},
      {"code without function", Mod({1, 4, 1, 0x60, 0, 0, 10, 4, 1, 2, 0, 0x0B}),
       "wasm: missing section function"},
      {"code without type", Mod({3, 2, 1, 0, 10, 4, 1, 2, 0, 0x0B}), "wasm: missing section type"},
      {"body without end", Mod({1, 4, 1, 0x60, 0, 0, 3, 2, 1, 0, 10, 3, 1, 1, 0}),
       "Function body does not end with 0x0b (end)"},
      {"body of size 0", Mod({1, 4, 1, 0x60, 0, 0, 3, 2, 1, 0, 10, 2, 1, 0}), "EOF"},
      {"memory flags 2", Mod({5, 3, 1, 2, 0}), "wasm: invalid limit flag"},
      {"table elem 0x6F", Mod({4, 4, 1, 0x6F, 0, 0}), "wasm: unsupported elem type:111"},
      {"global mutability 2", Mod({6, 6, 1, 0x7F, 2, 0x41, 0, 0x0B}),
       "wasm: invalid global mutable flag"},
      {"bad init opcode", Mod({6, 5, 1, 0x7F, 0, 0x20, 0x0B}),
       "wasm: Invalid opcode in initializer expression: 0x20"},
      {"bad utf-8 name", Mod({0, 2, 1, 0xFF}), "wasm: invalid utf-8 string"},
      // A count far beyond the payload must fail on the data, not allocate for it.
      {"huge type count", Mod({1, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "EOF"},
      {"huge data length", Mod({11, 10, 1, 0, 0x41, 0, 0x0B, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
       "unexpected EOF"},
      {"payload past its length", Mod({1, 2, 1, 0x60}), "EOF"},
  };
  for (const auto& c : cases) {
    auto m = Decode(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(m.ok()) << c.what << ": " << m.status().message();
    } else {
      // ASSERT leaves the test here, since a module that decoded has no error message to compare;
      // the rows after it do not run.
      ASSERT_FALSE(m.ok()) << c.what;
      // The whole message is compared, so rewording an error in the decoder breaks a row here.
      EXPECT_EQ(m.status().message(), c.err) << c.what;
    }
  }
}

TEST(DecodeModule, RecordsSectionsAndBodies) {
  // custom "a"; type; function; export "f"; code with body 00 0B; custom "name" twice.
  Bytes in =
      Mod({0,  2, 1, 'a', 1, 4,    1, 0x60, 0, 0,   3,   2,   1,   0, 7, 5, 1, 1,   'f', 0,   0,
           10, 4, 1, 2,   0, 0x0B, 0, 6,    4, 'n', 'a', 'm', 'e', 1, 0, 5, 4, 'n', 'a', 'm', 'e'});
  auto m = Decode(in);
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ((*m)->version, 1u);
  // Custom "a", type, function, export, code and the two "name" sections.
  ASSERT_EQ((*m)->sections.size(), 7u);
  EXPECT_EQ((*m)->sections[0]->SectionID(), SectionIDCustom);
  EXPECT_EQ((*m)->customs.size(), 3u);
  ASSERT_NE((*m)->Custom("name"), nullptr);
  // Two sections carry this name: the first holds the byte 1, the second nothing. Getting {1}
  // shows that the first one is returned.
  EXPECT_EQ((*m)->Custom("name")->data, Bytes({1}));
  const FunctionBody& b = (*m)->code->bodies[0];
  // The body 00 0B is a zero local count plus the end byte; both are left out of code but still go
  // into the hash.
  EXPECT_TRUE(b.code.empty());
  Bytes body = {0, 0x0B};
  EXPECT_EQ(b.hash, Fnv1a64(body.data(), body.size()));
  EXPECT_EQ(b.module, m->get());
  EXPECT_EQ((*m)->export_->names, std::vector<std::string>({"f"}));
  // Raw bytes of the type section and its position after the id and size bytes.
  EXPECT_EQ((*m)->types->raw.start, 8 + 4 + 2);
  EXPECT_EQ((*m)->types->raw.bytes, Bytes({1, 0x60, 0, 0}));
}

TEST(DecodeModule, UnreadPayloadBytesAreReadAsNextSection) {
  // The start section declares 3 bytes but its reader takes one; the next two are read as a data
  // section header (id 11, length 1) and the byte after them as its entry count.
  auto m = Decode(Mod({8, 3, 5, 11, 1, 0}));
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ((*m)->start->index, 5u);
  // Id 11 is higher than 8, so the leftover bytes also pass the section order check.
  ASSERT_NE((*m)->data, nullptr);
  EXPECT_TRUE((*m)->data->entries.empty());
}

TEST(DecodeModule, TypeStrings) {
  FunctionSig s{0x60, {ValueTypeI32, ValueTypeF64}, {ValueTypeI64}};
  EXPECT_EQ(s.String(), "<func [i32 f64] -> [i64]>");
  EXPECT_EQ(ValueTypeString(0x10), "<unknown value_type 16>");
  // The byte is printed as a signed 8-bit number, so 0x80 becomes -128 while 0x10 stays 16.
  EXPECT_EQ(ValueTypeString(0x80), "<unknown value_type -128>");
  EXPECT_EQ(SectionIDString(12), "unknown");
  EXPECT_EQ(BlockTypeString(0x40), "<empty block>");
}

}  // namespace
}  // namespace qchain::lorvic::wasm
