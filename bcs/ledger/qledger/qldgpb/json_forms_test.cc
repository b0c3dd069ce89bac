/*
 * Pins the exact JSON text of the records and how tolerant the quorum certificate reader is. The
 * golden cases run both ways: a record must give the text, and the text must give a record with
 * the same serialized bytes. Two further tables feed the reader alone, one with unusual input it
 * accepts and one with input it must refuse under a single error code.
 */
#include "bcs/ledger/qledger/qldgpb/json_forms.h"

#include <gtest/gtest.h>

namespace qldgpb {
namespace {

using std::string_literals::operator""s;

// A certificate with every member set. The second signer has just an address, made of characters
// the writer escapes, so one record covers left-out members and escaping together.
QuorumCert FullCert() {
  QuorumCert parent;
  parent.set_proposalid("\x0a\x0b"s);
  parent.set_viewnumber(6);
  QuorumCert qc;
  qc.set_proposalid("\x01\x02\x03"s);
  // 0a is field 1 with a length, 02 the length, 0a 0b the id; 20 is field 4 as a varint, 06 its
  // value. These six bytes become "CgIKCyAG" in Base64.
  qc.set_proposalmsg(parent.SerializeAsString());  // 0a 02 0a 0b 20 06
  qc.set_type(PREPARE);
  qc.set_viewnumber(7);
  SignInfo* a = qc.mutable_signinfos()->add_qcsigninfos();
  a->set_address("dpzuVdosQrF2kmzumhVeFQZa1aYcdgFpN");
  a->set_publickey(R"({"Curvname":"P-256","X":1})");
  a->set_sign("\x30\x45\x02"s);
  SignInfo* b = qc.mutable_signinfos()->add_qcsigninfos();
  b->set_address("<b&>");
  return qc;
}

TEST(JsonForms, QuorumCertGolden) {
  struct Case {
    const char* what;
    QuorumCert qc;
    const char* want;
  };
  // NEW_VIEW is the enumeration's zero value, so setting it must remove the Type key from the
  // text.
  QuorumCert new_view = FullCert();
  new_view.set_type(NEW_VIEW);
  new_view.clear_proposalmsg();
  QuorumCert empty_infos;
  empty_infos.set_viewnumber(-3);
  // The call alone makes the record present, with no signer in it.
  empty_infos.mutable_signinfos();
  QuorumCert decide;
  decide.set_type(DECIDE);
  const Case cases[] = {
      {"every field", FullCert(),
       R"({"ProposalId":"AQID","ProposalMsg":"CgIKCyAG","Type":1,"ViewNumber":7,)"
       R"("SignInfos":{"QCSignInfos":[{"Address":"dpzuVdosQrF2kmzumhVeFQZa1aYcdgFpN",)"
       R"("PublicKey":"{\"Curvname\":\"P-256\",\"X\":1}","Sign":"MEUC"},)"
       R"({"Address":"\u003cb\u0026\u003e"}]}})"},
      {"NEW_VIEW has no Type key", new_view,
       R"({"ProposalId":"AQID","ViewNumber":7,"SignInfos":{"QCSignInfos":[)"
       R"({"Address":"dpzuVdosQrF2kmzumhVeFQZa1aYcdgFpN",)"
       R"("PublicKey":"{\"Curvname\":\"P-256\",\"X\":1}","Sign":"MEUC"},)"
       R"({"Address":"\u003cb\u0026\u003e"}]}})"},
      {"present but empty signatures", empty_infos, R"({"ViewNumber":-3,"SignInfos":{}})"},
      {"enumeration as a number", decide, R"({"Type":4})"},
      {"empty record", QuorumCert(), "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ToJson(c.qc), c.want);
    auto back = QuorumCertFromJson(c.want);
    // Stops here on failure, because the next check dereferences the result.
    ASSERT_TRUE(back.ok()) << back.status().ToString();
    // Comparing serialized bytes also catches a record that is present on one side and absent on
    // the other, which comparing single fields could miss.
    EXPECT_EQ(back->SerializeAsString(), c.qc.SerializeAsString());
  }
}

TEST(JsonForms, SignatureAndHdInfoGolden) {
  QovarSignature s;
  s.add_public_keys(R"({"X":1})");
  // An empty key keeps its place in the list as "". The signature ff fe is 16 bits, which take
  // three Base64 digits and one pad: "//4=".
  s.add_public_keys("");
  s.set_signature("\xff\xfe"s);
  EXPECT_EQ(ToJson(s), R"({"public_keys":["eyJYIjoxfQ==",""],"signature":"//4="})");
  EXPECT_EQ(ToJson(QovarSignature()), "{}");

  HDInfo h;
  h.set_hd_public_key("k");
  EXPECT_EQ(ToJson(h), R"({"hd_public_key":"aw=="})");
  // One zero byte is not an empty value, so the member appears, as "AA==".
  h.set_original_hash("\x00"s);
  EXPECT_EQ(ToJson(h), R"({"hd_public_key":"aw==","original_hash":"AA=="})");
  EXPECT_EQ(ToJson(HDInfo()), "{}");

  // Embedded in a larger document through the writer.
  qchain::json::Writer w;
  // After Key the writer waits for a value, which WriteJson supplies as a whole object; the outer
  // object then goes on with its next key.
  w.BeginObject().Key("hd");
  WriteJson(w, h);
  w.Key("n").Int(1).EndObject();
  EXPECT_EQ(w.Take(), R"({"hd":{"hd_public_key":"aw==","original_hash":"AA=="},"n":1})");
}

TEST(JsonForms, QuorumCertReadsLeniently) {
  struct Case {
    const char* what;
    const char* json;
    const char* want_text;  // compact text of the record read
  };
  // Two nulls differ: a null SignInfos leaves the record absent, while a null QCSignInfos inside
  // an object leaves it present and empty. Type 9 has no name and is kept as a number.
  const Case cases[] = {
      {"any letter case", R"({"proposalid":"AQID","viewnumber":5})",
       R"(ProposalId: "\001\002\003" ViewNumber: 5)"},
      {"unknown members ignored", R"({"ViewNumber":5,"Other":[1,{"x":null}]})", "ViewNumber: 5"},
      {"last repeated member wins", R"({"ViewNumber":5,"ViewNumber":6})", "ViewNumber: 6"},
      {"nulls are zero", R"({"ProposalId":null,"SignInfos":null,"Type":null})", ""},
      {"null list", R"({"SignInfos":{"QCSignInfos":null}})", "SignInfos { }"},
      {"unnamed enumeration value", R"({"Type":9})", "Type: 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto qc = QuorumCertFromJson(c.json);
    ASSERT_TRUE(qc.ok()) << qc.status().ToString();
    EXPECT_EQ(qc->ShortDebugString(), c.want_text);
  }
}

TEST(JsonForms, QuorumCertRefusesBadJson) {
  // The numbers sit just past their limits: 9223372036854775808 is 2^63, one above the largest
  // int64, and 4294967296 is 2^32, whose low 32 bits are zero and would look like a valid Type.
  // "AQI" lacks its pad character.
  const char* cases[] = {
      "",                                       // not JSON
      "[1]",                                    // not an object
      R"({"ViewNumber":"5"})",                  // quoted number
      R"({"ViewNumber":1.5})",                  // not an integer
      R"({"ViewNumber":9223372036854775808})",  // beyond int64
      R"({"Type":4294967296})",                 // beyond int32
      R"({"ProposalId":"AQI"})",                // bad Base64
      R"({"ProposalId":1})",                    // bytes as a number
      R"({"SignInfos":[]})",                    // record as a list
      R"({"SignInfos":{"QCSignInfos":{}}})",    // list as a record
      R"({"SignInfos":{"QCSignInfos":[1]}})",   // element not a record
      R"({"SignInfos":{"QCSignInfos":[{"Address":7}]}})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto qc = QuorumCertFromJson(c);
    // Tests the code and not the message, since the failures come from different depths: the
    // parser, a member, or an element of the list.
    EXPECT_TRUE(qc.status().Is(kErrQuorumCertJson)) << qc.status().ToString();
  }
}

}  // namespace
}  // namespace qldgpb
