/*
 * Runs the election's kernel methods against an in-memory store and a fake token contract, and
 * compares errors, token calls and record bytes. Run makes a new contract context per call and
 * carries the store from one call to the next, so the steps of a test build on each other and
 * their order matters. After a failed call the store goes back to its state after the last good
 * one. The tests cover a table of errors, a long sequence whose report is also checked with
 * Python, and the key names of a chained BFT schedule.
 */
#include "bcs/consensus/vdpos/methods.h"

#include <gtest/gtest.h>

#include "kernel/consensus/testing.h"
#include "lib/testing/testing.h"

namespace qchain::consensus::vdpos {
namespace {

using consensus::testing::FakeKContext;
using consensus::testing::TrunkLedger;

// Numbers are given as strings. With neither "bft_config" nor "version", records lie under
// "$vdpos" with keys beginning "vdpos_0_". The text must end in the closing brace, since
// KeysOfAQposStepOfVersionTwo inserts members just before it.
const char kConfig[] =
    R"({"period":"3000","alternate_interval":"3000","term_interval":"6000","block_num":"2",)"
    R"("proposer_num":"2","timestamp":"0","vote_unit_price":"1","init_proposer":{"1":["a","b"]}})";

class Methods : public ::testing::Test {
 protected:
  void SetUp() override { schedule_ = Schedule(kConfig); }
  std::shared_ptr<VdposSchedule> Schedule(const std::string& config) {
    auto cfg = BuildConfigs(config);
    EXPECT_TRUE(cfg.ok()) << cfg.status().message();
    VdposClock clock;
    // Time stands at 0 and sleeping returns at once, so a schedule built here neither waits nor
    // depends on the real clock.
    clock.now_ns = [] { return int64_t{0}; };
    clock.sleep_ms = [](int64_t, const std::stop_token&) {};
    return *VdposSchedule::New(*cfg, nullptr, std::make_shared<TrunkLedger>(0), 1, clock);
  }

  // Runs one method as `who` over the shared store; the governance token refuses a lock when
  // `lock_error` is set.
  Result<contract::Response> Run(const std::string& method, const std::string& who,
                                 contract::Args args, std::vector<std::string> auth = {}) {
    FakeKContext k;
    k.stored = std::move(stored_);
    k.initiator = who;
    k.args = std::move(args);
    k.auth_require = std::move(auth);
    // Plays the token contract: lock_error_ makes any call fail, Lock and UnLock alike; otherwise
    // it succeeds without keeping balances.
    k.on_call = [this](const FakeKContext::CallRecord& c) -> Result<contract::Response> {
      if (!lock_error_.empty()) return Status::Error(lock_error_);
      return contract::Response{200, "ok", ""};
    };
    Result<contract::Response> r = Status::Error("unknown method");
    // The list is built from the current schedule_, so a test that replaces it gets the new key
    // names. A name not in the list leaves "unknown method" as the result.
    for (auto& [name, fn] : KernelMethods(schedule_)) {
      if (name == method) r = fn(k);
    }
    calls_ = std::move(k.calls);
    qfee_ = k.qfee;
    // A failed method writes nothing: its sandbox is dropped with the transaction.
    stored_ = r.ok() ? std::move(k.stored) : before_;
    // before_ is the copy a later failure is rolled back to; stored_ itself was moved out above
    // and could not serve.
    if (r.ok()) before_ = stored_;
    return r;
  }
  std::string Rec(const std::string& key) {
    auto it = stored_.find("$vdpos/" + key);
    return it == stored_.end() ? "<none>" : it->second;
  }

  std::shared_ptr<VdposSchedule> schedule_;
  std::map<std::string, std::string> stored_, before_;
  std::vector<FakeKContext::CallRecord> calls_;
  int64_t qfee_ = 0;
  std::string lock_error_;
};

// The steps share one store and must keep their order. The two "Key not found" steps at the top
// need it empty, the repeated nominations need c1's first one, the refused withdrawal needs c2's,
// made by n0, and the steps after "vote" need v1's 30 on c1.
TEST_F(Methods, ErrorTable) {
  struct Step {
    const char* what;
    const char* method;
    const char* who;
    contract::Args args;
    std::vector<std::string> auth;
    const char* error;  // nullptr: success
  };
  const Step steps[] = {
      {"vote before any nomination",
       "voteCandidate",
       "v1",
       {{"candidate", "c1"}, {"amount", "5"}},
       {},
       "Key not found"},
      {"revoke a nomination before any",
       "revokeNominate",
       "c1",
       {{"candidate", "c1"}},
       {},
       "Key not found"},
      {"no candidate",
       "nominateCandidate",
       "c1",
       {{"amount", "5"}},
       {},
       "addr in nominate candidate tx can not be empty"},
      {"zero amount",
       "nominateCandidate",
       "c1",
       {{"candidate", "c1"}, {"amount", "0"}},
       {},
       "amount in contract can not be empty"},
      {"negative amount",
       "nominateCandidate",
       "c1",
       {{"candidate", "c1"}, {"amount", "-4"}},
       {},
       "amount in contract can not be empty"},
      {"fraction",
       "nominateCandidate",
       "c1",
       {{"candidate", "c1"}, {"amount", "1.5"}},
       {},
       "amount in contract can not be empty"},
      {"space",
       "nominateCandidate",
       "c1",
       {{"candidate", "c1"}, {"amount", " 5"}},
       {},
       "amount in contract can not be empty"},
      {"no amount",
       "nominateCandidate",
       "c1",
       {{"candidate", "c1"}},
       {},
       "amount in contract can not be empty"},
      {"beyond 64 bits",
       "nominateCandidate",
       "c1",
       {{"candidate", "c1"}, {"amount", "9223372036854775808"}},
       {},
       "amount in contract can not be empty"},
      {"not signed by the candidate",
       "nominateCandidate",
       "x",
       {{"candidate", "c1"}, {"amount", "5"}},
       {},
       "candidate has not authenticated your submission"},
      {"the candidate nominates itself",
       "nominateCandidate",
       "c1",
       {{"candidate", "c1"}, {"amount", "+100"}},
       {},
       nullptr},
      {"a second nomination",
       "nominateCandidate",
       "c1",
       {{"candidate", "c1"}, {"amount", "5"}},
       {},
       "candidate had been nominate"},
      {"a second nomination by another",
       "nominateCandidate",
       "x",
       {{"candidate", "c1"}, {"amount", "5"}},
       {"acct/c1"},
       "candidate had been nominate"},
      {"co-signed by the candidate",
       "nominateCandidate",
       "n0",
       {{"candidate", "c2"}, {"amount", "50"}},
       {"acct/c2"},
       nullptr},
      {"vote for an unknown candidate",
       "voteCandidate",
       "v1",
       {{"candidate", "zz"}, {"amount", "5"}},
       {},
       "addr in vote candidate hasn't been nominated"},
      {"withdraw another's nomination",
       "revokeNominate",
       "c2",
       {{"candidate", "c2"}},
       {},
       "value not found, please check your input parameters"},
      {"withdraw an unknown nomination",
       "revokeNominate",
       "n0",
       {{"candidate", "zz"}},
       {},
       "no valid candidate key when revoke"},
      {"revoke votes never cast",
       "revokeVote",
       "v1",
       {{"candidate", "c1"}, {"amount", "1"}},
       {},
       "Key not found"},
      {"vote", "voteCandidate", "v1", {{"candidate", "c1"}, {"amount", "30"}}, {}, nullptr},
      {"revoke more than cast",
       "revokeVote",
       "v1",
       {{"candidate", "c1"}, {"amount", "31"}},
       {},
       "no valid candidate key when revoke"},
      {"revoke by a non-voter",
       "revokeVote",
       "v2",
       {{"candidate", "c1"}, {"amount", "1"}},
       {},
       "value not found, please check your input parameters"},
      {"a total beyond 64 bits",
       "voteCandidate",
       "v1",
       {{"candidate", "c1"}, {"amount", "9223372036854775800"}},
       {},
       "vote total out of range"},
      {"a candidate's sum beyond 64 bits",
       "voteCandidate",
       "v2",
       {{"candidate", "c1"}, {"amount", "9223372036854775800"}},
       {},
       "vote total out of range"},
  };
  // In the last two steps 9223372036854775800 is added to v1's 30 and passes 9223372036854775807.
  // v2 has cast nothing, so there the candidate's sum is what overflows, not the voter's total.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    auto r = Run(s.method, s.who, s.args, s.auth);
    if (s.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "ok");
      EXPECT_EQ(qfee_, kMethodFee);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), s.error);
    }
  }
  // The governance token's refusal ends the method with its error, before any record.
  lock_error_ = "lock gov tokens failed, account available balance insufficient";
  auto r = Run("voteCandidate", "v1", {{"candidate", "c1"}, {"amount", "5"}});
  EXPECT_EQ(r.status().message(), lock_error_);
  EXPECT_EQ(Rec("vdpos_0_vote_c1"), R"({"v1":30})");
}

// A sequence of the five methods: the token calls, the exact bytes of every record, and the
// report, checked against Python's json on its own.
TEST_F(Methods, SequenceGivesExactRecords) {
  // Nothing was ever nominated, so the report is a bare "{}", and it costs nothing.
  EXPECT_EQ(Run("getVdposInfos", "x", {})->body, "{}");
  EXPECT_EQ(qfee_, 0);
  ASSERT_TRUE(Run("nominateCandidate", "c1", {{"candidate", "c1"}, {"amount", "100"}}).ok());
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].module, "qkernel");
  EXPECT_EQ(calls_[0].contract, "$govern_token");
  EXPECT_EQ(calls_[0].method, "Lock");
  EXPECT_EQ(calls_[0].args,
            (contract::Args{{"from", "c1"}, {"amount", "100"}, {"lock_type", "vdpos"}}));
  ASSERT_TRUE(
      Run("nominateCandidate", "n0", {{"candidate", "B2"}, {"amount", "+050"}}, {"x/B2"}).ok());
  // The parsed number is written out again, so the sign and the leading zero of "+050" do not
  // reach the token contract.
  EXPECT_EQ(calls_[0].args.at("amount"), "50");
  ASSERT_TRUE(Run("voteCandidate", "v1", {{"candidate", "c1"}, {"amount", "30"}}).ok());
  ASSERT_TRUE(Run("voteCandidate", "v1", {{"candidate", "c1"}, {"amount", "70"}}).ok());
  ASSERT_TRUE(Run("voteCandidate", "V2", {{"candidate", "c1"}, {"amount", "5"}}).ok());
  ASSERT_TRUE(Run("voteCandidate", "v1", {{"candidate", "B2"}, {"amount", "10"}}).ok());
  // Keys are in byte order, capitals before small letters: "B2" before "c1", and "V2" before "v1"
  // in the votes.
  EXPECT_EQ(Rec("vdpos_0_nominate"), R"({"B2":{"n0":50},"c1":{"c1":100}})");
  EXPECT_EQ(Rec("vdpos_0_vote_c1"), R"({"V2":5,"v1":100})");
  ASSERT_TRUE(Run("revokeVote", "v1", {{"candidate", "B2"}, {"amount", "10"}}).ok());
  EXPECT_EQ(calls_[0].method, "UnLock");
  // 10 less 10 takes v1 out, and the empty record stays in the store.
  EXPECT_EQ(Rec("vdpos_0_vote_B2"), "{}");
  ASSERT_TRUE(Run("revokeVote", "v1", {{"candidate", "c1"}, {"amount", "40"}}).ok());
  ASSERT_TRUE(Run("revokeNominate", "n0", {{"candidate", "B2"}}).ok());
  EXPECT_EQ(calls_[0].method, "UnLock");
  // No amount was passed; 50 comes from the nomination record.
  EXPECT_EQ(calls_[0].args.at("amount"), "50");
  EXPECT_EQ(Rec("vdpos_0_nominate"), R"({"c1":{"c1":100}})");
  // Grouped by who revoked, and within v1's list in the order of the calls: 10 for B2, then 40 for
  // c1.
  EXPECT_EQ(Rec("vdpos_0_revoke"),
            R"({"n0":[{"RevokeType":"nominate","Ballot":50,"TargetAddress":"B2"}],)"
            R"("v1":[{"RevokeType":"vote","Ballot":10,"TargetAddress":"B2"},)"
            R"({"RevokeType":"vote","Ballot":40,"TargetAddress":"c1"}]})");
  // A withdrawn candidate can be nominated again; its old votes stay until withdrawn.
  ASSERT_TRUE(Run("nominateCandidate", "B2", {{"candidate", "B2"}, {"amount", "1"}}).ok());
  auto info = Run("getVdposInfos", "x", {});
  ASSERT_TRUE(info.ok());
  // v1 keeps 100 less 40, so 60, on c1. B2 shows an empty vote object because its record was
  // written and then emptied; a candidate never voted for would have no entry.
  const std::string want =
      R"({"nominate":{"B2":{"B2":1},"c1":{"c1":100}},)"
      R"("revoke":{"n0":[{"RevokeType":"nominate","Ballot":50,"TargetAddress":"B2"}],)"
      R"("v1":[{"RevokeType":"vote","Ballot":10,"TargetAddress":"B2"},)"
      R"({"RevokeType":"vote","Ballot":40,"TargetAddress":"c1"}]},)"
      R"("vote":{"B2":{},"c1":{"V2":5,"v1":60}}})";
  EXPECT_EQ(info->body, want);
  // Python's json: address keys sorted, compact, revocation members in their fixed order.
  std::string py = std::string(qchain::testing::kPython) +
                   " -c \"import json,sys\n"
                   "b=sys.argv[1];d=json.loads(b)\n"
                   "c=lambda o:json.dumps(o,sort_keys=True,separators=(',',':'))\n"
                   "rv='{'+','.join(json.dumps(k)+':['+','.join("
                   "'{\\\"RevokeType\\\":%s,\\\"Ballot\\\":%d,\\\"TargetAddress\\\":%s}'%("
                   "json.dumps(i['RevokeType']),i['Ballot'],json.dumps(i['TargetAddress']))"
                   " for i in v)+']' for k,v in sorted(d['revoke'].items()))+'}'\n"
                   "assert list(d)==['nominate','revoke','vote']\n"
                   "out='{\\\"nominate\\\":'+c(d['nominate'])+',\\\"revoke\\\":'+rv+"
                   "',\\\"vote\\\":'+c(d['vote'])+'}'\n"
                   "print('same' if out==b else out)\" '" +
                   info->body + "'";
  int rc = 0;
  // The body is passed in single quotes on the command line, so the names used above must not
  // contain one. On a mismatch the script prints the text it expected, which then shows in the
  // failure below.
  std::string out = qchain::testing::Run(py, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "same\n");
  // Once every candidate is withdrawn: an empty "nominate" and "vote", the revocations stay.
  ASSERT_TRUE(Run("revokeNominate", "c1", {{"candidate", "c1"}}).ok());
  ASSERT_TRUE(Run("revokeNominate", "B2", {{"candidate", "B2"}}).ok());
  info = Run("getVdposInfos", "x", {});
  // "B2" comes first as the capital sorts before "c1", "n0" and "v1"; it has a revocation of its
  // own now, since it nominated itself the second time.
  EXPECT_TRUE(info->body.starts_with(R"({"nominate":{},"revoke":{"B2":[)")) << info->body;
  // The vote record of c1 still holds ballots, but the report goes through current candidates, and
  // there are none.
  EXPECT_TRUE(info->body.ends_with(R"(,"vote":{}})")) << info->body;
}

TEST_F(Methods, KeysOfAQposStepOfVersionTwo) {
  std::string cfg = kConfig;
  // size() - 1 is the place of the closing brace, so the new members land inside the object; the
  // leading comma parts them from the last one there.
  cfg.insert(cfg.size() - 1, R"(,"bft_config":{},"version":"2")");
  schedule_ = Schedule(cfg);
  ASSERT_TRUE(Run("nominateCandidate", "c", {{"candidate", "c"}, {"amount", "3"}}).ok());
  ASSERT_TRUE(Run("voteCandidate", "v", {{"candidate", "c"}, {"amount", "4"}}).ok());
  // Takes back all 4 votes: this adds the revocation record, and the emptied vote record keeps its
  // key, so three keys remain.
  ASSERT_TRUE(Run("revokeVote", "v", {{"candidate", "c"}, {"amount", "4"}}).ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : stored_) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"$qpos/qpos_2_nominate", "$qpos/qpos_2_revoke",
                                            "$qpos/qpos_2_vote_c"}));
}

}  // namespace
}  // namespace qchain::consensus::vdpos
