/*
 * Checks the record and gateway JSON forms of protobuf messages in both directions. Tables of
 * hand-written texts pin exact output and show which input is read, refused or left to another
 * parser, while sweeps driven by ForEachFilledApiRecord apply the same rules to filled API
 * records. For the gateway form, protobuf's own JSON parser is the reference: a text taken by
 * ReadGatewayJsonFast is read again by LibraryReads, and the serialized bytes of both must match.
 * Counters in the sweeps keep them from passing when hardly any record was visited. The tests
 * share no state and can run in any order.
 */
#include "service/common/record_json.h"

#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "lib/testing/testing.h"
#include "service/common/errors.h"
#include "service/pb/event.pb.h"
#include "service/pb/qchain.pb.h"
#include "service/pb/qendorser.pb.h"
#include "service/pb/testing.h"

namespace qchain::service {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Each message below pins one or more writing rules. Setters are called in whatever order suits
// the test, because the expected texts depend on the declaration order in the schema, not on the
// order of assignment.
TEST(RecordJson, WritesDeclaredNamesWithoutZeroValues) {
  pb::Header empty;
  pb::Header header;
  header.set_logid("a<b>&c");
  header.set_error(static_cast<pb::QChainErrorEnum>(18));  // undeclared: kept as a number

  pb::TxStatus status;
  status.set_bcname("qchain");
  // The explicit length 3 is needed because the first byte is NUL, where a plain C string would
  // end. The bytes 00 ff 10 split into the 6-bit groups 0, 15, 60, 16, which gives "AP8Q" without
  // padding.
  status.set_txid(std::string("\x00\xff\x10", 3));
  status.set_status(pb::UNCONFIRM);
  status.mutable_tx();  // present and empty

  pb::PreExecWithSelectUTXORequest pre;
  pre.set_bcname("qchain");
  // The magnitude is 2^53 + 1. A writer that passed the value through a double would print a
  // number ending in 992, so the expected text fails if 64-bit integers lose their exact path.
  pre.set_totalamount(-9007199254740993);  // beyond a double's exact range
  pre.mutable_signinfo()->set_publickey("{\"X\":1}");
  // Sign is a bytes field while PublicKey is text: the single byte 0x73 comes out as "cw==",
  // whereas the key is only escaped as a JSON string.
  pre.mutable_signinfo()->set_sign("s");
  pre.set_needlock(true);
  pre.mutable_request()->set_bcname("qchain");

  pb::Acl acl;
  acl.mutable_pm()->set_rule(pb::SIGN_THRESHOLD);
  acl.mutable_pm()->set_acceptvalue(0.6);
  (*acl.mutable_aksweight())["b"] = 0.5;
  (*acl.mutable_aksweight())["a"] = 1e21;
  (*acl.mutable_aksweight())["c"] = -0.0;
  (*acl.mutable_aksets()->mutable_sets())["s"].add_aks("x");

  pb::InternalBlock block;
  block.set_height(1);
  block.set_curterm(2);
  block.set_in_trunk(true);
  block.set_next_hash("n");
  // Two list entries, the second empty. Leaving out zero values applies to whole fields, not to
  // list elements, so the expected array is ["bQ==",""] and the positions of the entries survive.
  block.add_merkle_tree("m");
  block.add_merkle_tree("");

  pb::UtxoMeta meta;
  // Three cases of emptiness side by side: a present but empty record is written as {}, a number
  // set to 0 vanishes as if never set, and a list holding one empty text is not an empty list, so
  // it is written as [""].
  meta.mutable_gasprice();
  meta.set_avgdelay(0);
  meta.add_lock_key_list("");

  pb::CrossQueryResponse no_response;

  // The rows point at the messages declared above, so those must stay alive until the loop ends. A
  // new case needs its own named message, not a temporary.
  struct Row {
    const google::protobuf::Message* record;
    const char* want;
  } rows[] = {
      {&empty, "{}"},
      {&no_response, "{}"},
      {&header, R"({"logid":"a\u003cb\u003e\u0026c","error":18})"},
      {&status, R"({"bcname":"qchain","txid":"AP8Q","status":4,"tx":{}})"},
      // Declaration order (request, field 5, comes last); 64-bit integers as bare numbers.
      {&pre, R"({"bcname":"qchain","totalAmount":-9007199254740993,)"
             R"("signInfo":{"PublicKey":"{\"X\":1}","Sign":"cw=="},"needLock":true,)"
             R"("request":{"bcname":"qchain"}})"},
      // Map keys in byte order; -0.0 in a map is a value, not an absent field.
      {&acl, R"({"pm":{"rule":1,"acceptValue":0.6},"aksWeight":{"a":1e+21,"b":0.5,"c":-0},)"
             R"("akSets":{"sets":{"s":{"aks":["x"]}}}})"},
      // in_trunk and next_hash (14, 15) stand where they are declared, after Justify's place.
      {&block, R"({"height":1,"merkle_tree":["bQ==",""],"curTerm":2,"in_trunk":true,)"
               R"("next_hash":"bg=="})"},
      {&meta, R"({"lock_key_list":[""],"gasPrice":{}})"},
  };
  for (const Row& r : rows) {
    // ASSERT_TRUE must come before *got is read, since a failed Result holds no text. It also ends
    // the whole test, so rows after a failing one are not tried.
    Result<std::string> got = ToRecordJson(*r.record);
    ASSERT_TRUE(got.ok()) << got.status().ToString();
    EXPECT_EQ(*got, r.want) << r.record->GetTypeName();
  }
}

TEST(RecordJson, UnknownFieldsAreNotWrittenAndNaNFails) {
  pb::CommonReply reply;
  // This puts the varint 1 under field number 1999 into the unknown field set, the place where
  // parsing keeps numbers the schema does not declare. The message is thus not empty in memory,
  // yet its record JSON must be {}.
  reply.GetReflection()->MutableUnknownFields(&reply)->AddVarint(1999, 1);
  EXPECT_EQ(*ToRecordJson(reply), "{}");

  pb::PermissionModel pm;
  // NaN does not equal 0, so the field cannot be dropped as a zero value and has to reach the
  // number writer. JSON has no number for it, so the whole record fails instead of the member
  // being skipped.
  pm.set_acceptvalue(std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(ToRecordJson(pm).status().Is(kErrRecordJson));
  pm.set_acceptvalue(std::numeric_limits<double>::infinity());
  EXPECT_TRUE(ToRecordJson(pm).status().Is(kErrRecordJson));
}

TEST(RecordJson, EveryApiRecordRoundTrips) {
  int records = 0;
  // An ASSERT inside this lambda returns from the lambda only. The sweep goes on with the next
  // record, and the failed one is not counted in `records`.
  apipb::testing::ForEachFilledApiRecord([&](const Descriptor& d, const Message& full) {
    Result<std::string> text = ToRecordJson(full);
    ASSERT_TRUE(text.ok()) << d.full_name() << ": " << text.status().ToString();
    // Only the Message base class is known here, so New() makes an empty message of the same
    // concrete type. The caller owns it, hence the unique_ptr.
    std::unique_ptr<Message> back(full.New());
    Status st = FromRecordJson(*text, back.get());
    ASSERT_TRUE(st.ok()) << d.full_name() << ": " << st.ToString();
    EXPECT_TRUE(MessageDifferencer::Equals(*back, full)) << d.full_name() << " " << *text;
    ++records;
  });
  // A floor on the count: if the enumeration yielded few or no records, the checks in the lambda
  // would hardly run and the test would otherwise still pass.
  EXPECT_GT(records, 100);
}

// python3-protobuf decodes each record and builds its record JSON by the rule on its own.
TEST(RecordJson, AgreesWithAnIndependentWriter) {
  // The directory holds the files handed to the script, so `dir` has to live until Run has
  // returned.
  qchain::testing::TempDir dir("record-json");
  int records = 0;
  apipb::testing::ForEachFilledApiRecord([&](const Descriptor& d, const Message& full) {
    Result<std::string> text = ToRecordJson(full);
    ASSERT_TRUE(text.ok()) << d.full_name();
    // Each record leaves a pair of files sharing its full type name: the wire bytes in .bin and
    // our text in .json. The counter rises only after both are written, so it equals the number of
    // pairs the script should report.
    qchain::testing::WriteFile(dir / (d.full_name() + ".bin"), full.SerializeAsString());
    qchain::testing::WriteFile(dir / (d.full_name() + ".json"), *text);
    ++records;
  });
  int rc = 0;
  std::string out =
      qchain::testing::Run(std::string(qchain::testing::kPython) + " " + QCHAIN_SOURCE_DIR +
                               "/service/common/testdata/record_json_check.py " +
                               QCHAIN_BINARY_DIR + "/python " + dir.path() + " 2>&1",
                           &rc);
  // The command joins stderr to stdout with 2>&1, so `out` also carries a script's error text and
  // is printed when the exit code is not 0.
  EXPECT_EQ(rc, 0) << out;
  // Exit code 0 alone would also fit a script that found nothing to compare. Requiring the exact
  // count in its output ties success to the number of pairs written above.
  EXPECT_NE(out.find("checked " + std::to_string(records) + " records"), std::string::npos) << out;
}

// The expected side is protobuf's short text form, which shows bytes as octal escapes: "AAE="
// decodes to 00 01 and prints as \000\001. Both keys in the last row are single bytes that are not
// UTF-8, so each turns into U+FFFD, printed as \357\277\275, and the two entries fall together
// with the later value.
TEST(RecordJson, ReadsKeysWithoutRegardToCase) {
  struct Row {
    const char* text;
    const char* want;  // text form of the CrossQueryRequest read
  } rows[] = {
      {R"({"bcname":"a"})", R"(bcname: "a")"},
      {R"({"Bcname":"a"})", R"(bcname: "a")"},
      {R"({"BCNAME":"a","unknown":[1,{"x":2}]})", R"(bcname: "a")"},
      // Members that reach one field: the last one wins.
      {R"({"bcname":"exact","Bcname":"folded"})", R"(bcname: "folded")"},
      {R"({"Bcname":"first","BCname":"second"})", R"(bcname: "second")"},
      {R"({"bcname":null,"timestamp":null})", ""},
      {R"({"AUTH_REQUIRE":["x","y"],"request":{"ARGS":{"k":"AAE="}}})",
       R"(auth_require: "x" auth_require: "y" request { args { key: "k" value: "\000\001" } })"},
      {R"({"timestamp":-9223372036854775808})", "timestamp: -9223372036854775808"},
      // A key met twice in a map keeps one entry, with the last value.
      {R"({"request":{"args":{"k":"AA==","k":"AQ=="}}})",
       R"(request { args { key: "k" value: "\001" } })"},
      // Keys that are not UTF-8 read as U+FFFD and so as one key.
      {"{\"request\":{\"args\":{\"\x99\":\"AA==\",\"\xec\":\"AQ==\"}}}",
       R"(request { args { key: "\357\277\275" value: "\001" } })"},
  };
  for (const Row& r : rows) {
    // Reading merges into what the message already holds, so every row needs a fresh one. With a
    // shared message, the row whose members are null would still show the bcname of an earlier
    // row.
    pb::CrossQueryRequest got;
    Status st = FromRecordJson(r.text, &got);
    ASSERT_TRUE(st.ok()) << r.text << ": " << st.ToString();
    EXPECT_EQ(got.ShortDebugString(), r.want) << r.text;
  }
}

// Each text must be refused with the same error code, whether the JSON itself is broken or a
// well-formed value has the wrong kind or range. The contents of `got` are not checked, because a
// refused read may leave it partly filled.
TEST(RecordJson, RefusesValuesOfTheWrongKind) {
  const char* bad[] = {
      R"({"timestamp":"12"})",                                     // a string for an integer
      R"({"timestamp":1.5})",                                      // a fraction
      R"({"timestamp":1e3})",                                      // an exponent
      R"({"timestamp":9223372036854775808})",                      // out of 64 bits
      R"({"request":{"resource_limits":[{"type":2147483648}]}})",  // enum out of 32 bits
      R"({"request":{"args":{"k":"not base64!"}}})",
      R"({"request":{"args":{"k":1}}})",
      R"({"request":[]})",        // an array for a record
      R"({"auth_require":"x"})",  // a string for a list
      R"({"auth_require":[1]})",
      R"({"bcname":true})",
      R"([])",
      R"({"bcname":"a")",  // not JSON
      "",
  };
  for (const char* text : bad) {
    pb::CrossQueryRequest got;
    EXPECT_TRUE(FromRecordJson(text, &got).Is(kErrRecordJson)) << text;
  }
  // The error names the field.
  pb::CrossQueryRequest got;
  // List positions in the path count from 0. The first element {} is accepted, the second has a
  // text where `limit` needs a number, so the path reads request.resource_limits.1.limit.
  Status st = FromRecordJson(R"({"request":{"resource_limits":[{},{"limit":"x"}]}})", &got);
  EXPECT_NE(st.message().find("request.resource_limits.1.limit"), std::string::npos)
      << st.ToString();
}

TEST(RecordJson, EndorserDataRecords) {
  // A transaction query's request data and the record it decodes to.
  pb::TxStatus query;
  // The Base64 text "qrvM3Q==" stands for the four bytes aa bb cc dd. Four bytes leave a remainder
  // of one after a group of three, hence the two padding signs.
  Status st =
      FromRecordJson(R"({"header":{"logid":"l"},"bcname":"qchain","txid":"qrvM3Q=="})", &query);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(query.header().logid(), "l");
  EXPECT_EQ(query.txid(), "\xaa\xbb\xcc\xdd");

  // A cross-chain answer with its contract response.
  pb::CrossQueryResponse resp;
  resp.mutable_response()->set_status(200);
  resp.mutable_response()->set_body("ok");
  EXPECT_EQ(*ToRecordJson(resp), R"({"response":{"status":200,"body":"b2s="}})");

  // The answer of a compliance check: a reply whose header is present and empty.
  pb::CommonReply reply;
  reply.mutable_header();
  EXPECT_EQ(*ToRecordJson(reply), R"({"header":{}})");

  // null removes what a record held; numbers and texts stay.
  pb::TxStatus held;
  // One field of each kind is filled first so that null has something to act on: the text bcname
  // keeps "q", the bytes field txid is emptied, and the record tx is removed as a whole.
  held.set_bcname("q");
  held.set_txid("t");
  held.mutable_tx()->set_nonce("n");
  ASSERT_TRUE(FromRecordJson(R"({"bcname":null,"txid":null,"tx":null})", &held).ok());
  EXPECT_EQ(held.ShortDebugString(), R"(bcname: "q")");
}

}  // namespace
}  // namespace qchain::service

namespace qchain::service {
namespace {

TEST(GatewayJson, DeclaredNamesInDeclarationOrderWithStringIntegersAndEnumNames) {
  pb::BlockHeight height;
  height.mutable_header()->set_logid("l");
  height.set_bcname("q");
  height.set_height(5);
  pb::Header named;
  named.set_from_node("n<1>");
  named.set_error(pb::TX_VERIFICATION_ERROR);
  pb::Header undeclared;
  // The cast yields a value without a declared name, so the writer has nothing to print but the
  // bare number 18. The header above it, with a declared value, shows the name form.
  undeclared.set_error(static_cast<pb::QChainErrorEnum>(18));
  pb::SystemsStatus status;
  status.mutable_speeds();
  status.add_peerurls("/ip4/127.0.0.1/tcp/1");
  pb::PermissionModel pm;
  pm.set_rule(pb::SIGN_AKSET);
  // The record form fails on this same value; the gateway form writes it as the string "Infinity".
  pm.set_acceptvalue(std::numeric_limits<double>::infinity());
  pb::Block block;
  block.set_status(pb::Block::TRUNK);
  // in_trunk is set before curterm, yet curTerm comes first in the expected text. As a 64-bit
  // integer it is also quoted there, while the boolean stays bare.
  block.mutable_block()->set_in_trunk(true);
  block.mutable_block()->set_curterm(1);

  struct Row {
    const google::protobuf::Message* record;
    const char* want;
  } rows[] = {
      {&height, R"({"header":{"logid":"l"},"bcname":"q","height":"5"})"},
      {&named, R"({"from_node":"n\u003c1\u003e","error":"TX_VERIFICATION_ERROR"})"},
      {&undeclared, R"({"error":18})"},
      {&status, R"({"speeds":{},"peerUrls":["/ip4/127.0.0.1/tcp/1"]})"},
      {&pm, R"({"rule":"SIGN_AKSET","acceptValue":"Infinity"})"},
      {&block, R"({"status":"TRUNK","block":{"curTerm":"1","in_trunk":true}})"},
  };
  for (const Row& r : rows) {
    Result<std::string> got = ToGatewayJson(*r.record);
    ASSERT_TRUE(got.ok()) << got.status().ToString();
    EXPECT_EQ(*got, r.want) << r.record->GetTypeName();
  }
}

// The first two rows spell the same message in two ways, declared names with an enum name against
// lower-camel names with the number 1, and must give the same text form.
TEST(GatewayJson, ReadsDeclaredAndJsonNamesNumbersAndStrings) {
  struct Row {
    const char* text;
    const char* want;
  } rows[] = {
      {R"({"header":{"from_node":"a"},"view_option":"LEDGER"})",
       R"(header { from_node: "a" } view_option: LEDGER)"},
      {R"({"header":{"fromNode":"a"},"viewOption":1})",
       R"(header { from_node: "a" } view_option: LEDGER)"},
      {R"({"header":{"logid":"l","error":"UNKNOW_ERROR"},"unknown":{"x":[1]}})",
       R"(header { logid: "l" error: UNKNOW_ERROR })"},
      {"{}", ""},
  };
  for (const Row& r : rows) {
    pb::CommonIn got;
    Status st = FromGatewayJson(r.text, &got);
    ASSERT_TRUE(st.ok()) << r.text << ": " << st.ToString();
    EXPECT_EQ(got.ShortDebugString(), r.want) << r.text;
  }
  // `h` is reused on purpose: each successful read supplies its own height, so 13 in the second
  // check cannot be left over from the first, which set 12.
  pb::BlockHeight h;
  ASSERT_TRUE(FromGatewayJson(R"({"height":"12"})", &h).ok());
  EXPECT_EQ(h.height(), 12);
  ASSERT_TRUE(FromGatewayJson(R"({"height":13})", &h).ok());
  EXPECT_EQ(h.height(), 13);
  // The first refusal is sound JSON whose value is no integer, the second is cut off in
  // mid-object. Both must surface as the same error code.
  EXPECT_TRUE(FromGatewayJson(R"({"height":"x"})", &h).Is(kErrGatewayJson));
  EXPECT_TRUE(FromGatewayJson(R"({"bcname":)", &h).Is(kErrGatewayJson));
}

// What we write, protobuf's own JSON parser reads back unchanged, for every record.
TEST(GatewayJson, EveryApiRecordReadsBackThroughTheLibraryParser) {
  apipb::testing::ForEachFilledApiRecord([](const Descriptor& d, const Message& full) {
    Result<std::string> text = ToGatewayJson(full);
    ASSERT_TRUE(text.ok()) << d.full_name() << ": " << text.status().ToString();
    std::unique_ptr<Message> back(full.New());
    Status st = FromGatewayJson(*text, back.get());
    ASSERT_TRUE(st.ok()) << d.full_name() << ": " << st.ToString() << " " << *text;
    // Equality covers more than syntax: enum names and quoted 64-bit integers in the text have to
    // resolve to the very values the writer started from.
    EXPECT_TRUE(MessageDifferencer::Equals(*back, full)) << d.full_name() << " " << *text;
  });
}

// The library parser's reading of `text`, or nullopt where it refuses it.
std::optional<std::string> LibraryReads(std::string_view text, const Message& prototype) {
  std::unique_ptr<Message> m(prototype.New());
  google::protobuf::util::JsonParseOptions opts;
  // Matches the gateway rule that unnamed members are ignored. Without this option the library
  // would refuse such texts.
  opts.ignore_unknown_fields = true;
  if (!google::protobuf::util::JsonStringToMessage(std::string(text), m.get(), opts).ok()) {
    return std::nullopt;
  }
  // Serialized bytes make a strict comparison, but protobuf does not fix the order of map entries
  // in them. They suit texts that fill no map, which is what the fast reader takes.
  return m->SerializeAsString();
}

// Whatever the fast reader takes, the library parser reads to the same record; what it leaves
// goes to that parser, so an answer (or a refusal and its text) never depends on which read.
void ExpectFastAgrees(std::string_view text, const Message& prototype, bool want_fast) {
  // `prototype` supplies only the message type; its contents are not used. `want_fast` pins which
  // road a text takes, so a change that makes the fast reader take more or fewer texts shows up
  // even when the result would be the same.
  std::unique_ptr<Message> fast(prototype.New());
  const bool took = internal::ReadGatewayJsonFast(text, fast.get());
  EXPECT_EQ(took, want_fast) << text;
  if (!took) {
    // A refusal has to leave the message cleared, including fields read before the point of
    // refusal. Otherwise they could mix with what the library parser reads next.
    EXPECT_EQ(fast->ByteSizeLong(), 0u) << text;
    return;
  }
  std::optional<std::string> lib = LibraryReads(text, prototype);
  ASSERT_TRUE(lib.has_value()) << "the library refuses what the fast reader took: " << text;
  EXPECT_EQ(fast->SerializeAsString(), *lib) << text;
}

TEST(GatewayJson, TheFastReaderTakesEveryWrittenRecordWithoutFloatsOrMaps) {
  int records = 0, taken = 0;
  apipb::testing::ForEachFilledApiRecord([&](const Descriptor& d, const Message& full) {
    ++records;
    Result<std::string> text = ToGatewayJson(full);
    ASSERT_TRUE(text.ok()) << d.full_name();
    // The filled texts end in a letter and signs written as \u escapes, which the fast reader
    // leaves: plain ones instead.
    for (size_t at; (at = text->find("\xc3\xa9\\u003c\\u0026\\u003e")) != std::string::npos;) {
      text->replace(at, 20, "e<&>");
    }
    std::unique_ptr<Message> fast(full.New());
    // A refusal is not an error here, the record is merely not counted as taken. How many may be
    // refused is limited by the check after the sweep.
    if (!internal::ReadGatewayJsonFast(*text, fast.get())) return;  // left to the library
    ++taken;
    std::optional<std::string> lib = LibraryReads(*text, full);
    ASSERT_TRUE(lib.has_value()) << d.full_name() << " " << *text;
    EXPECT_EQ(fast->SerializeAsString(), *lib) << d.full_name() << " " << *text;
  });
  // Records with a float, a map or a well-known type somewhere inside are left.
  EXPECT_GT(taken, records / 2) << taken << " of " << records;
  // The post of a signed transfer, the gateway's busiest request, takes the fast road.
  pb::TxStatus post;
  post.set_bcname("qchain");
  // The byte lengths in this message cover all Base64 endings: 3 bytes need no padding, 32 bytes
  // end in one "=", and 1 or 70 bytes end in two.
  post.set_txid(std::string("\x01\xfe\x00", 3));
  auto* tx = post.mutable_tx();
  tx->set_txid(std::string(32, '\x7f'));
  tx->set_nonce("n1");
  tx->set_timestamp(1700000000000000000);
  tx->set_version(1);
  tx->set_initiator("TeyyPLpp9L7QAcxHangtcHTu7HUZ6iydY");
  auto* in = tx->add_tx_inputs();
  in->set_ref_txid(std::string(32, '\x11'));
  in->set_amount(std::string("\x64", 1));
  in->set_from_addr("TeyyPLpp9L7QAcxHangtcHTu7HUZ6iydY");
  tx->add_tx_outputs()->set_amount(std::string("\x64", 1));
  tx->add_auth_require("TeyyPLpp9L7QAcxHangtcHTu7HUZ6iydY");
  auto* sig = tx->add_initiator_signs();
  sig->set_publickey(R"({"Curvname":"P-256","X":1,"Y":2})");
  sig->set_sign(std::string(70, '\x30'));
  Result<std::string> text = ToGatewayJson(post);
  ASSERT_TRUE(text.ok());
  ExpectFastAgrees(*text, post, /*want_fast=*/true);
}

TEST(GatewayJson, TheFastReaderLeavesWhatItIsNotSureOf) {
  const pb::BlockHeight h;
  const pb::CommonIn in;
  const pb::TxStatus st;
  struct Row {
    const char* text;
    const Message* prototype;
    bool fast;
  } rows[] = {
      {R"({"height":"12","bcname":"q"})", &h, true},
      {R"( { "height" : 13 } )", &h, true},
      {R"({"height":"-7"})", &h, true},
      {R"({"height":"9223372036854775807"})", &h, true},
      {R"({"height":"9223372036854775808"})", &h, false},
      {R"({"height":9007199254740993})", &h, false},
      {R"({"height":"-0"})", &h, false},
      {R"({"height":"012"})", &h, false},
      {R"({"height":"1e3"})", &h, false},
      {R"({"height":1.0})", &h, false},
      {R"({"height":null})", &h, false},
      {R"({"height":"1","height":"2"})", &h, false},
      {R"({"bcname":"a\u0062"})", &h, false},
      {R"({"bcname":"a\"\\\/\b\f\n\r\tb"})", &h, true},
      {R"({"bcname":"a\x"})", &h, false},
      {"{\"bcname\":\"a\tb\"}", &h, false},
      {"{\"bcname\":\"\xc3\xa9\"}", &h, false},
      {R"({"unknown":1})", &h, false},
      {R"({"height":true})", &h, false},
      {R"([])", &h, false},
      {R"({"height":"1"} x)", &h, false},
      {R"({"header":{"fromNode":"a"},"viewOption":1})", &in, true},
      {R"({"header":{"from_node":"a"},"view_option":"LEDGER"})", &in, true},
      {R"({"header":{"from_node":"a","fromNode":"b"}})", &in, false},
      {R"({"view_option":"ledger"})", &in, false},
      {R"({"view_option":77})", &in, false},
      {R"({"txid":"AAEC","status":"UNCONFIRM"})", &st, true},
      {R"({"txid":"AAE="})", &st, true},
      {R"({"txid":"AAF="})", &st, false},
      {R"({"txid":"AAE"})", &st, false},
      {R"({"txid":"AA-_"})", &st, false},
      {R"({"txid":""})", &st, true},
      {R"({"tx":{"tx_inputs":[{"amount":"ZA=="}],"desc":"aGk="}})", &st, true},
      {R"({"tx":{"tx_inputs":[null]}})", &st, false},
      {R"({"tx":{"tx_inputs":{"amount":"ZA=="}}})", &st, false},
      // Syntax is read straight from the text: what the JSON grammar refuses is left.
      {R"({"tx":{"tx_inputs":[ {"amount":"ZA=="} , {} ],"coinbase":true}})", &st, true},
      {R"({"tx":{"tx_inputs":[],"autogen":false}})", &st, true},
      {R"({"tx":{"tx_inputs":[{"amount":"ZA=="},]}})", &st, false},
      {R"({"tx":{"coinbase":tru}})", &st, false},
      {R"({"tx":{"coinbase":"true"}})", &st, false},
      {R"({"height":"1",})", &h, false},
      {R"({,"height":"1"})", &h, false},
      {R"({"height":"1")", &h, false},
      {R"({"height" "1"})", &h, false},
      {R"({"height":12x})", &h, false},
      {R"({"height":-})", &h, false},
      {R"({"height":12.})", &h, false},
      {R"({"height":1e5})", &h, false},
      {R"({"height":[1]})", &h, false},
      {R"({"bcname":"q)", &h, false},
      {R"({"bcname":7})", &h, false},
  };
  // The ASSERT in ExpectFastAgrees leaves only that function, so a failing row does not stop the
  // rows after it.
  for (const Row& r : rows) ExpectFastAgrees(r.text, *r.prototype, r.fast);
}

// Every one-byte edit of the busiest request: whatever of it the fast reader takes, the library
// reads to the same record.
TEST(GatewayJson, TheFastReaderAgreesOnEveryOneByteEditOfAPost) {
  pb::TxStatus post;
  post.set_bcname("qchain");
  auto* tx = post.mutable_tx();
  // Four bytes of 7f encode to "f39/fw==", so the edits also strike a slash and padding inside a
  // Base64 value. The negative timestamp and the literal true below likewise expose a minus sign
  // and a keyword to them.
  tx->set_txid(std::string(4, '\x7f'));
  tx->set_timestamp(-17);
  tx->set_version(3);
  tx->set_coinbase(true);
  tx->add_tx_inputs()->set_amount(std::string("\x64", 1));
  tx->add_tx_outputs()->set_amount(std::string("\x65", 1));
  tx->add_auth_require("a/b");
  Result<std::string> text = ToGatewayJson(post);
  ASSERT_TRUE(text.ok());
  // The unedited text must be taken first. If it were left to the library, most edits would be
  // too, and the loop below would compare next to nothing.
  ExpectFastAgrees(*text, post, /*want_fast=*/true);
  // Syntax, escapes, and bytes the reader leaves: control characters, DEL and past ASCII.
  constexpr std::string_view kBytes =
      "{}[]\":,\\ -0123e.tfn/xu\t\x01\x7f"
      "\xc3";
  int taken = 0;
  // `at` runs up to and including the size so that a byte is also inserted after the closing
  // brace. Removal and replacement need an existing byte and are guarded. For n bytes of text and
  // k edit characters this makes n removals, (n+1)*k insertions and n*k replacements, some of
  // which equal the original.
  for (size_t at = 0; at <= text->size(); ++at) {
    std::vector<std::string> edits;
    if (at < text->size()) edits.push_back(std::string(*text).erase(at, 1));
    for (char c : kBytes) {
      std::string ins = *text;
      edits.push_back(ins.insert(at, 1, c));
      if (at < text->size()) {
        std::string rep = *text;
        rep[at] = c;
        edits.push_back(rep);
      }
    }
    for (const std::string& e : edits) {
      std::unique_ptr<Message> fast(post.New());
      // No verdict is expected in advance, since an edit may leave a valid text, such as one with
      // another digit in the timestamp. Only two things are required: a refusal leaves the message
      // empty, and a taken text reads the same in the library.
      if (!internal::ReadGatewayJsonFast(e, fast.get())) {
        EXPECT_EQ(fast->ByteSizeLong(), 0u) << e;
        continue;
      }
      ++taken;
      std::optional<std::string> lib = LibraryReads(e, post);
      // Unlike the asserts inside the sweep lambdas, this one stands in the test body and ends the
      // whole test at the first disagreement. The edited text is printed so the case can be
      // repeated.
      ASSERT_TRUE(lib.has_value()) << "the library refuses what the fast reader took: " << e;
      EXPECT_EQ(fast->SerializeAsString(), *lib) << e;
    }
  }
  EXPECT_GT(taken, 0);
}

}  // namespace
}  // namespace qchain::service
