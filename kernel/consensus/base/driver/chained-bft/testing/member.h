// One validator of a simulated chain: its key, ledger, tree, rules, pacemaker and state
// machine over an endpoint of a SimNet; sends run inline (the net only queues them).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/consensus/base/driver/chained-bft/smr.h"
#include "kernel/consensus/base/driver/chained-bft/testing/caching_client.h"
#include "kernel/consensus/base/driver/chained-bft/testing/fake_ledger.h"
#include "kernel/consensus/base/driver/chained-bft/testing/sim_net.h"
#include "lib/crypto/client/registry.h"
#include "lib/logs/testing.h"

namespace qchain::consensus::chainedbft::cbfttest {

// The default client behind a cache shared by every simulated node.
inline std::shared_ptr<crypto::base::CryptoClient> Client() {
  static auto* c = new std::shared_ptr<crypto::base::CryptoClient>(
      std::make_shared<CachingClient>(*crypto::client::CreateCryptoClient("default")));
  return *c;
}

inline std::shared_ptr<qaddress::Address> Account(const std::string& seed) {
  auto c = Client();
  auto a = std::make_shared<qaddress::Address>();
  a->private_key = *c->GenerateKeyBySeed(seed + std::string(32, 's'));
  a->public_key = a->private_key.pub;
  a->public_key_str = *c->GetEcdsaPublicKeyJsonFormatStr(a->private_key);
  a->address = *c->GetAddressFromPublicKey(a->public_key);
  return a;
}

// Leaders and validators from functions the test sets.
class FuncElection : public ProposerElectionInterface {
 public:
  std::function<std::string(int64_t)> leader;
  std::function<std::vector<std::string>(int64_t)> validators;
  std::string GetLeader(int64_t view) override { return leader ? leader(view) : ""; }
  std::vector<std::string> GetValidators(int64_t view) override {
    return validators ? validators(view) : std::vector<std::string>{};
  }
};

struct Member {
  std::shared_ptr<qaddress::Address> account;
  std::shared_ptr<FakeLedger> ledger;
  std::shared_ptr<QCPendingTree> tree;
  std::unique_ptr<CBFTCrypto> crypto;
  std::shared_ptr<DefaultPaceMaker> pacemaker;
  std::shared_ptr<DefaultSaftyRules> rules;
  std::shared_ptr<logs::testing::RecordingLogger> log;
  SimEndpoint* ep = nullptr;
  std::unique_ptr<Smr> smr;

  const std::string& address() const { return account->address; }
};

// Builds the machine of `m` over its ledger for a step starting at `start`: the tree from the
// ledger, the pacemaker at the start height (the tip height − 1 for a rebuilt tree), the votes
// of the last three blocks' justifies loaded.
inline void BuildMachine(Member& m, int64_t start, std::shared_ptr<ProposerElectionInterface> el,
                         const std::string& bc, std::function<int64_t()> now,
                         SafetySlack slack = {}, bool log = false,
                         std::shared_ptr<crypto::base::CryptoClient> client = Client()) {
  m.log = log ? std::make_shared<logs::testing::RecordingLogger>() : nullptr;
  m.tree = InitQCTree(start, *m.ledger, m.log);
  m.crypto = std::make_unique<CBFTCrypto>(m.account, std::move(client));
  const bool rebuilt =
      m.tree->GetRootQC()->in->GetProposalId() != m.tree->GetGenesisQC()->in->GetProposalId();
  int64_t view = start;
  if (rebuilt) view = m.ledger->GetTipBlock()->GetHeight() - 1;
  m.pacemaker = std::make_shared<DefaultPaceMaker>(view);
  m.rules = std::make_shared<DefaultSaftyRules>(m.crypto.get(), m.tree, m.log, slack);
  SmrParams p;
  p.bc_name = bc;
  p.address = m.address();
  p.log = m.log;
  p.p2p = m.ep;
  p.crypto = m.crypto.get();
  p.pacemaker = m.pacemaker;
  p.saftyrules = m.rules;
  p.election = std::move(el);
  p.tree = m.tree;
  auto ledger = m.ledger;
  p.query_block = [ledger](const std::string& id) { return ledger->QueryBlockHeader(id); };
  p.now_ns = std::move(now);
  p.executor = [](std::function<void()> f) {
    f();
    return true;
  };
  m.smr = std::make_unique<Smr>(std::move(p));
  (void)m.smr->RegisterToNetwork();
}

}  // namespace qchain::consensus::chainedbft::cbfttest
