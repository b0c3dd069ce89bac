// A harness for tests, tools and benchmarks of the token contract: the real contract manager
// over an in-memory versioned state, real addresses of the default crypto kind, and calls that
// commit their writes only when they succeed, as a transaction would.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/contract/manager/manager.h"
#include "kernel/contract/manager/testing.h"
#include "kernel/contract/sandbox/fake_model.h"
#include "kernel/engines/qovaros/qtoken/contract.h"
#include "lib/crypto/client/registry.h"

namespace qchain::qtoken::testing {

// What one call did.
struct Outcome {
  Result<contract::Response> resp = Status::Error("not run");
  contract::Limits used;
  contract::RWSet rw;
  bool ok() const { return resp.ok() && resp->status < 400; }
  // The body of a success, else the error text.
  std::string text() const { return resp.ok() ? resp->body : resp.status().message(); }
};

class Harness {
 public:
  // `n_addresses` addresses made from fixed seeds, so runs agree.
  explicit Harness(int n_addresses = 4, const std::string& chain = "qtk") {
    crypt_ = *crypto::client::CreateCryptoClient(crypto::client::kKindDefault);
    for (int i = 0; i < n_addresses; ++i) {
      auto key = crypt_->GenerateKeyBySeed("qtoken test seed number " + std::to_string(i) +
                                           " of the harness, long enough");
      addresses.push_back(*crypt_->GetAddressFromPublicKey(key->pub));
    }
    cfg_ = contract::testing::KernelOnlyConfig();
    auto m = contract::testing::NewManager("/tmp", chain, &core_, &model, &cfg_);
    mgr_ = std::move(*m);
  }

  Contract::AddressCheck AddressCheck() const {
    auto c = crypt_;
    return [c](std::string_view a) { return c->CheckAddressFormat(a).ok; };
  }

  // Registers a contract with these tables (first registration wins, as on a chain).
  std::shared_ptr<const Contract> Install(AdminTable admins = {},
                                          std::map<std::string, int64_t> fees = {},
                                          Contract::Options opts = Contract::Options()) {
    auto c = std::make_shared<const Contract>(std::move(admins), std::move(fees), nullptr,
                                              AddressCheck(), opts);
    RegisterMethods(Registry(), c);
    return c;
  }

  contract::KernRegistry& Registry() { return mgr_->GetKernRegistry(); }

  // Runs one call by `who` with the given QFee limit; a success commits its writes unless
  // `commit` is false.
  Outcome Call(const std::string& who, const std::string& method, const contract::Args& args,
               int64_t qfee_limit = contract::kMaxLimits.qfee, bool commit = true) {
    return Invoke(kContractName, who, method, args, qfee_limit, commit, nullptr);
  }
  // A call of another kernel contract whose sandbox pays native transfers from `coins`.
  Outcome CallWithCoins(state::UtxoReader* coins, const std::string& contract_name,
                        const std::string& who, const std::string& method,
                        const contract::Args& args) {
    return Invoke(contract_name, who, method, args, contract::kMaxLimits.qfee, true, coins);
  }

  Outcome Invoke(const std::string& contract_name, const std::string& who,
                 const std::string& method, const contract::Args& args, int64_t qfee_limit,
                 bool commit, state::UtxoReader* coins) {
    Outcome o;
    auto sb = mgr_->NewStateSandbox({&model, coins});
    contract::ContextConfig cc;
    cc.state = sb->get();
    cc.module = "qkernel";
    cc.contract_name = contract_name;
    cc.initiator = who;
    cc.resource_limits = contract::kMaxLimits;
    cc.resource_limits.qfee = qfee_limit;
    auto ctx = mgr_->NewContext(cc);
    if (!ctx.ok()) {
      o.resp = ctx.status();
      return o;
    }
    o.resp = (*ctx)->Invoke(method, args);
    o.used = (*ctx)->ResourceUsed();
    (void)(*ctx)->Release();
    if (o.ok()) {
      (void)(*sb)->Flush();
      o.rw = (*sb)->GetRWSet();
      if (commit) model.Apply(o.rw, "tx" + std::to_string(++tx_));
    }
    return o;
  }

  // Every key of the bucket with its value.
  std::map<std::string, std::string> Dump() {
    std::map<std::string, std::string> out;
    auto it = model.Select(kBucket, "", "");
    if (!it.ok()) return out;
    while ((*it)->Next()) {
      const ledger::VersionedData d = (*it)->Value();
      if (d.pure_data && !d.pure_data->value.empty()) out[(*it)->Key()] = d.pure_data->value;
    }
    return out;
  }

  contract::sandbox::FakeModel model;
  std::vector<std::string> addresses;

 private:
  std::shared_ptr<crypto::base::CryptoClient> crypt_;
  contract::testing::OpenCore core_;
  contract::ContractConfig cfg_;
  std::unique_ptr<contract::Manager> mgr_;
  int tx_ = 0;
};

}  // namespace qchain::qtoken::testing
