/*
 * Checks how PreExecWithSelectUTXO adds the amount and the gas, without a real chain. GasServ
 * overrides the two methods that it calls, so the sum, the overflow test and the below-1 test run
 * as in service. Each case then looks at the status, the amount passed to SelectUTXO and whether
 * the reply holds a selection.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kernel/engines/qovaros/common/errors.h"
#include "service/rpc/rpc_serv.h"

namespace qchain::rpc {
namespace {

// A pre-execution that reports the gas it is told to, and counts the selections asked.
class GasServ : public RpcServ {
 public:
  // The null engine is acceptable because both overrides answer by themselves and no chain handle
  // is opened.
  explicit GasServ(int64_t gas)
      : RpcServ(nullptr, std::make_shared<logs::LogFitter>()), gas_(gas) {}
  Status PreExec(ReqCtx&, const pb::InvokeRPCRequest&, pb::InvokeRPCResponse* out) override {
    out->mutable_response()->set_gas_used(gas_);
    return Status::OK();
  }
  Status SelectUTXO(ReqCtx&, const pb::UtxoInput& in, pb::UtxoOutput* out) override {
    selected.push_back(in.totalneed());
    out->set_totalselected(in.totalneed());
    return Status::OK();
  }
  int64_t gas_;
  std::vector<std::string> selected;
};

TEST(PreExecWithSelectUTXOTest, TotalOfAmountAndGasIsCheckedSigned64) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t amount, gas;
    bool ok;
    const char* need;  // "" when nothing is selected
  } cases[] = {
      {10, 5, true, "15"},
      {kMax, 0, true, "9223372036854775807"},
      {kMax, 1, false, ""},   // overflows upward
      {kMin, -1, false, ""},  // overflows downward
      {0, 0, true, ""},       // below 1: no selection
      {-20, 5, true, ""},     // a negative total selects nothing
      {kMax - 5, 5, true, "9223372036854775807"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.amount) + " + " + std::to_string(tc.gas));
    // A new server for each case keeps `selected` from carrying over an earlier selection.
    GasServ serv(tc.gas);
    ReqCtx ctx(nullptr, std::make_shared<logs::LogFitter>(), "127.0.0.1");
    pb::PreExecWithSelectUTXORequest in;
    in.set_bcname("qovar");
    in.set_totalamount(tc.amount);
    in.mutable_request()->set_bcname("qovar");
    pb::PreExecWithSelectUTXOResponse out;
    Status st = serv.PreExecWithSelectUTXO(ctx, in, &out);
    EXPECT_EQ(st.ok(), tc.ok) << st.ToString();
    if (!tc.ok) {
      EXPECT_TRUE(st.Is(qovaros::common::kErrParameter));
    }
    // An empty need covers refused requests and successful ones with a total below 1. In both,
    // SelectUTXO must not have been called.
    if (std::string(tc.need).empty()) {
      EXPECT_TRUE(serv.selected.empty());
      EXPECT_FALSE(out.has_utxooutput());
    } else {
      ASSERT_EQ(serv.selected.size(), 1u);
      EXPECT_EQ(serv.selected[0], tc.need);
    }
  }
}

}  // namespace
}  // namespace qchain::rpc
