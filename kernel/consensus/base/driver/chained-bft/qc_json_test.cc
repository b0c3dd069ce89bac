/*
 * Pins the exact JSON text of certificates and checks what the reader accepts. One test writes a
 * certificate, compares it with literal text and reads it back; the other runs a table of inputs
 * through UnmarshalQC.
 */
#include "kernel/consensus/base/driver/chained-bft/qc_json.h"

#include <gtest/gtest.h>

#include "kernel/consensus/base/driver/chained-bft/storage/qc_tree.h"

namespace qchain::consensus::chainedbft {
namespace {

// The literal fixes key order and the treatment of empty values: the empty ParentId and
// CommitStateId appear as null, while the unset PublicKey has no key at all.
TEST(QCJson, WrittenFormsAndRoundTrip) {
  QuorumCertSign s;
  s.set_address("addr");
  s.set_sign(std::string("\x01\x02", 2));
  auto qc = NewQuorumCert({std::string("\x01\x02", 2), 7, "", 0},
                          LedgerCommitInfo{"", std::string("\xff", 1)}, {s});
  const std::string text = MarshalQC(*qc);
  EXPECT_EQ(text,
            R"({"VoteInfo":{"ProposalId":"AQI=","ProposalView":7,"ParentId":null,"ParentView":0},)"
            R"("LedgerCommitInfo":{"CommitStateId":null,"VoteInfoHash":"/w=="},)"
            R"("SignInfos":[{"Address":"addr","Sign":"AQI="}]})");
  auto back = UnmarshalQC(text);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ((*back)->vote_info.proposal_id, qc->vote_info.proposal_id);
  EXPECT_EQ((*back)->vote_info.proposal_view, 7);
  ASSERT_TRUE((*back)->ledger_commit_info.has_value());
  EXPECT_EQ((*back)->ledger_commit_info->vote_info_hash, "\xff");
  ASSERT_EQ((*back)->sign_infos.size(), 1u);
  EXPECT_EQ((*back)->sign_infos[0].sign(), s.sign());
  // With nothing set, VoteInfo is still an object, while the absent commit record and the empty
  // signature list become null.
  EXPECT_EQ(MarshalQC(*NewQuorumCert({}, std::nullopt, {})),
            R"({"VoteInfo":{"ProposalId":null,"ProposalView":0,"ParentId":null,"ParentView":0},)"
            R"("LedgerCommitInfo":null,"SignInfos":null})");
}

TEST(QCJson, ReadingIsCaseBlindAndStrictOnTypes) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The accepted entry has lower-case keys and an unknown one. The refused ones cover missing vote
  // information, wrong types at several depths, invalid Base64, a number beyond int64_t and text
  // that is not JSON.
  const Case cases[] = {
      {R"({"voteinfo":{"proposalid":"AQI=","proposalview":3},"extra":1})", true},
      {R"({"VoteInfo":null})", false},  // a certificate needs its vote information
      {R"({})", false},
      {R"([])", false},
      {R"({"VoteInfo":{"ProposalView":"3"}})", false},
      {R"({"VoteInfo":{"ProposalId":"***"}})", false},
      {R"({"VoteInfo":{},"SignInfos":{}})", false},
      {R"({"VoteInfo":{},"SignInfos":[1]})", false},
      {R"({"VoteInfo":{"ProposalView":99999999999999999999}})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnmarshalQC(c.text).ok(), c.ok) << c.text;
  }
  auto v = UnmarshalQC(cases[0].text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)->vote_info.proposal_view, 3);
  // The accepted text names no commit record, which reads as absent, not as an error.
  EXPECT_FALSE((*v)->ledger_commit_info.has_value());
}

}  // namespace
}  // namespace qchain::consensus::chainedbft
