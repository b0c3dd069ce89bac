/*
 * Exercises the record codec on hand-written wire bytes and on generated records. Decoding is
 * tested for refusing malformed input and for keeping unknown fields through a round trip,
 * encoding for refusing strings that are not UTF-8. SameRecordExcept is compared with a slower
 * reference that clears the skipped fields in copies, so the two must name the same fields. The
 * byte strings are read as tags, where a tag is the field number times eight plus the wire type.
 */
#include "protos/codec.h"

#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <functional>
#include <string>

#include "protos/contract.pb.h"
#include "protos/event.pb.h"
#include "protos/ledger.pb.h"
#include "protos/network.pb.h"
#include "protos/permission.pb.h"
#include "protos/proposal.pb.h"

namespace qchain {
namespace {

using std::string_literals::operator""s;

struct BadInput {
  const char* what;
  std::string bytes;
};

// Every row is refused as a clear error, and the record is left empty.
TEST(DecodeRecord, MalformedInputIsAnError) {
  // The s suffix keeps embedded zero bytes, as in the field number 0 row. Literals are split
  // before "ab" because a and b are hex digits and would otherwise join the escape. In the nested
  // row, 0x0a is field 1 with wire type 2: a header of 3 bytes, which holds its own field 1 of one
  // byte, 0xff.
  const BadInput cases[] = {
      {"truncated varint", "\x08\x80"s},
      {"tag without value", "\x08"s},
      {"length past the end",
       "\x0a\x05"
       "ab"s},
      {"length of 2^32 with 2 bytes left",
       "\x0a\xff\xff\xff\xff\x0f"
       "ab"s},
      {"field number 0", "\x00\x01"s},
      {"wire type 7", "\x0f\x01"s},
      {"unterminated group", "\x0b\x08\x01"s},
      {"ten-byte varint overflow", "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s},
      // Header { version: "\xff" }: a string field that is not UTF-8.
      {"invalid UTF-8 in nested string", "\x0a\x03\x0a\x01\xff"s},
      // Header { logid: "\xc0\x80" }: an overlong encoding of U+0000.
      {"overlong UTF-8", "\x0a\x04\x12\x02\xc0\x80"s},
      // Header { bcname: "\xed\xa0\x80" }: a surrogate.
      {"UTF-16 surrogate", "\x0a\x05\x22\x03\xed\xa0\x80"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    protos::QovarMessage msg;
    // Old content makes the has_header check below meaningful: it passes only if the failed decode
    // also cleared the record.
    msg.mutable_header()->set_bcname("stale");
    Status st = DecodeRecordInto(c.bytes, &msg);
    EXPECT_TRUE(st.Is(kErrRecordDecode)) << st.ToString();
    // The detail is the type name alone, so the same text is expected for every kind of damage.
    EXPECT_EQ(st.message(), "cannot decode record: protos.QovarMessage");
    EXPECT_FALSE(msg.has_header());
  }
}

TEST(DecodeRecord, DeepNestingIsRefusedWithoutCrash) {
  // PeerInfo { peer { peer { ... } } } nested far past the parser's depth limit.
  std::string bytes;
  // Builds from the inside out: each round puts tag 0x22 (field 4, length-delimited) and the
  // current size in front of the bytes so far. The first two rounds give 22 00 and then 22 02 22
  // 00.
  for (int i = 0; i < 5000; ++i) {
    std::string outer = "\x22";
    size_t n = bytes.size();
    // Writes the size as a varint, low seven bits first, with the high bit set while more follow.
    // A size of 128 becomes 80 01.
    while (n >= 0x80) {
      outer.push_back(static_cast<char>((n & 0x7F) | 0x80));
      n >>= 7;
    }
    outer.push_back(static_cast<char>(n));
    bytes = outer + bytes;
  }
  auto r = DecodeRecord<protos::PeerInfo>(bytes);
  EXPECT_TRUE(r.status().Is(kErrRecordDecode));
}

// An empty buffer is a valid encoding, namely of a record whose fields all hold their defaults, so
// neither direction may treat it as an error.
TEST(DecodeRecord, EmptyInputIsEmptyRecordAndZeroRecordEncodesToNothing) {
  auto tx = DecodeRecord<protos::TxInput>("");
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ(tx->ByteSizeLong(), 0u);

  protos::TxOutput out;
  out.set_amount("");  // zero amount: empty bytes, absent on the wire
  out.set_frozen_height(0);
  out.set_to_addr("");
  auto enc = EncodeRecord(out);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(*enc, "");
}

TEST(DecodeRecord, UnknownFieldsSurviveRoundTrip) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Known fields come first in the rows because unknown ones are written after them; otherwise the
  // bytes could not come back identical. Tag bytes 98 06 decode to 792, which is field 99 as a
  // varint; a3 06 and a4 06 open and close a group numbered 100.
  const Case cases[] = {
      // TxInput { ref_offset: 1 } then field 3 (reserved) and field 99 as varints.
      {"reserved and unknown numbers", "\x10\x01\x18\x05\x98\x06\x07"s},
      // TxInput: ref_offset (int32) sent as length-delimited: kept as unknown, field stays 0.
      {"mismatched wire type", "\x12\x01x"s},
      // Unknown fixed32 and fixed64 fields.
      {"fixed-width unknowns", "\xa5\x06\x01\x02\x03\x04\xa9\x06\x01\x02\x03\x04\x05\x06\x07\x08"s},
      // Unknown group with a member.
      {"unknown group", "\xa3\x06\x08\x01\xa4\x06"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto in = DecodeRecord<protos::TxInput>(c.bytes);
    ASSERT_TRUE(in.ok()) << in.status().ToString();
    auto enc = EncodeRecord(*in);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(*enc, c.bytes);
  }
  auto mismatched = DecodeRecord<protos::TxInput>("\x12\x01x"s);
  EXPECT_EQ(mismatched->ref_offset(), 0);
}

TEST(DecodeRecord, UnknownFieldsInsideNestedRecordsSurvive) {
  protos::QovarMessage msg;
  msg.mutable_header()->set_logid("abc");
  msg.mutable_data()->set_msginfo("body");
  std::string bytes = *EncodeRecord(msg);
  // Data { msgInfo: "body", 1: 7 } (a reserved number) appended as a second Data field,
  // which merges into the first.
  bytes += "\x12\x02\x08\x07"s;
  // An unknown top-level field 15.
  bytes += "\x78\x2a"s;
  // The two Data fields merge while parsing, so a re-encoding holds one Data and differs from the
  // input. That is why the comparison below is between two re-encodings and not with the original
  // bytes.
  auto back = DecodeRecord<protos::QovarMessage>(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->data().msginfo(), "body");
  auto again = DecodeRecord<protos::QovarMessage>(*EncodeRecord(*back));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*EncodeRecord(*again), *EncodeRecord(*back));
  // One unknown field is expected at each level: number 1 inside Data and number 15 at the top.
  EXPECT_EQ(again->data().GetReflection()->GetUnknownFields(again->data()).field_count(), 1);
  EXPECT_EQ(again->GetReflection()->GetUnknownFields(*again).field_count(), 1);
}

TEST(EncodeRecord, InvalidUtf8IsRefused) {
  protos::InvokeRequest req;
  req.set_contract_name("counter");
  (*req.mutable_args())["ok"] = "\xff";  // bytes: anything goes
  EXPECT_TRUE(EncodeRecord(req).ok());

  // Map entries travel as nested records, so this reaches the check through the recursive branch
  // of StringsValid.
  protos::InvokeRequest bad_nested;
  (*bad_nested.mutable_args())["\xff"] = "v";  // map key is a string
  auto r = EncodeRecord(bad_nested);
  EXPECT_TRUE(r.status().Is(kErrRecordEncode));

  // The first entry is valid, so the scan has to go on to the second, where 0xc3 announces a
  // continuation byte that never comes. The message names the field but not the index.
  protos::AK2AccountResponse bad_repeated;
  bad_repeated.add_account("fine");
  bad_repeated.add_account("\xc3");
  r = EncodeRecord(bad_repeated);
  EXPECT_EQ(r.status().message(),
            "cannot encode record: invalid UTF-8 in protos.AK2AccountResponse.account");

  protos::ContractEvent utf8;
  utf8.set_name("\xe4\xb8\xad\xf0\x9f\x98\x80");  // 中 and an emoji
  EXPECT_TRUE(EncodeRecord(utf8).ok());
}

// The reference: copies with the skipped fields cleared, encoded deterministically.
bool ClearedCopiesEqual(const protos::InvokeRequest& a, const protos::InvokeRequest& b) {
  // Takes the record by value, so clearing fields leaves the caller's record intact. The cleared
  // fields must be the ones listed in kSkipped below.
  auto encode = [](protos::InvokeRequest r) {
    r.clear_module_name();
    r.clear_amount();
    std::string out;
    {
      // The inner scope destroys the coded stream before out is returned; until then, out may
      // still lack buffered bytes or hold unused space at its end.
      google::protobuf::io::StringOutputStream s(&out);
      google::protobuf::io::CodedOutputStream c(&s);
      // Without this, map entries could be written in differing orders, and equal records might
      // compare as different.
      c.SetSerializationDeterministic(true);
      r.SerializeToCodedStream(&c);
    }
    return out;
  };
  return encode(a) == encode(b);
}

TEST(SameRecordExcept, AgreesWithComparingClearedCopies) {
  static constexpr int kSkipped[] = {protos::InvokeRequest::kModuleNameFieldNumber,
                                     protos::InvokeRequest::kAmountFieldNumber};
  // Returns a fresh record per call, so a change made for one row cannot leak into the next. It
  // fills a map, a repeated record and both skipped fields because the rows alter each of them.
  auto base = [] {
    protos::InvokeRequest r;
    r.set_module_name("wasm");
    r.set_contract_name("counter");
    r.set_method_name("increase");
    for (const char* k : {"z", "a", "m", "key"}) (*r.mutable_args())[k] = std::string("v") + k;
    r.add_resource_limits()->set_limit(7);
    r.set_amount("10");
    return r;
  };
  struct Case {
    const char* what;
    std::function<void(protos::InvokeRequest&)> change;
    bool same;
  };
  const Case cases[] = {
      {"identical", [](protos::InvokeRequest&) {}, true},
      {"a skipped field differs", [](protos::InvokeRequest& r) { r.set_amount("11"); }, true},
      {"both skipped fields cleared",
       [](protos::InvokeRequest& r) {
         r.clear_module_name();
         r.clear_amount();
       },
       true},
      {"map filled in another order",
       [](protos::InvokeRequest& r) {
         // This copy is needed because clear_args would empty the map that r.args() refers to.
         auto args = r.args();
         r.clear_args();
         for (const char* k : {"key", "m", "a", "z"}) (*r.mutable_args())[k] = args[k];
       },
       true},
      {"a kept field differs", [](protos::InvokeRequest& r) { r.set_method_name("get"); }, false},
      {"a kept field cleared", [](protos::InvokeRequest& r) { r.clear_contract_name(); }, false},
      {"a map value differs", [](protos::InvokeRequest& r) { (*r.mutable_args())["a"] = "w"; },
       false},
      {"a nested value differs",
       [](protos::InvokeRequest& r) { r.mutable_resource_limits(0)->set_limit(8); }, false},
      {"one more repeated entry", [](protos::InvokeRequest& r) { r.add_resource_limits(); },
       false},
      {"an unknown field more",
       [](protos::InvokeRequest& r) {
         std::string bytes = r.SerializeAsString() + "\x98\x06\x01";  // field 99: 1
         // ASSERT_TRUE returns from the enclosing function, here the lambda, so a failed parse
         // skips the rest of the change but not the comparisons.
         ASSERT_TRUE(r.ParseFromString(bytes));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const protos::InvokeRequest a = base();
    protos::InvokeRequest b = base();
    c.change(b);
    // Checks the expectation against the reference first, so a wrong row can be told apart from a
    // fault in SameRecordExcept. The comparison is then made in both directions, since the result
    // must not depend on argument order.
    EXPECT_EQ(ClearedCopiesEqual(a, b), c.same) << "the reference itself";
    EXPECT_EQ(SameRecordExcept(a, b, kSkipped), c.same);
    EXPECT_EQ(SameRecordExcept(b, a, kSkipped), c.same);
  }
  // Skipping nothing is plain equality of the encodings.
  protos::InvokeRequest a = base(), b = base();
  // The amount is a skipped field in the rows above; with an empty skip list the same difference
  // must count.
  b.set_amount("11");
  EXPECT_FALSE(SameRecordExcept(a, b, {}));
  EXPECT_TRUE(SameRecordExcept(a, base(), {}));
}

// Numbers without a name, 9 and the negative -1, must come back as digits rather than fail.
TEST(EnumName, NamedAndUnnamedValues) {
  EXPECT_EQ(EnumName<protos::ResourceType>(3), "QFEE");
  EXPECT_EQ(EnumName<protos::ResourceType>(9), "9");
  EXPECT_EQ(EnumName<protos::PermissionRule>(0), "NULL");
  EXPECT_EQ(EnumName<protos::ProposalStatus>(-1), "-1");
  EXPECT_EQ(EnumName<protos::SubscribeType>(0), "BLOCK");
}

}  // namespace
}  // namespace qchain
