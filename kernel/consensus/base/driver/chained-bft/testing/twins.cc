/*
 * Runs a whole chain of validators in one thread, round by round, with some identities running
 * twice, and records broken safety, liveness and size bounds. In each round the leader's copies
 * produce blocks, an outsider may inject a proposal, and deliveries repeat until nothing more is
 * due. Consensus messages travel through SimNet under a lossy policy, while blocks travel in a
 * separate list that holds them while a link is cut. After the disrupted rounds the network heals,
 * the nodes sync, and each honest node has to commit ten views further. Random choices come from
 * one seeded generator, so adding, removing or reordering a draw changes the run that a seed
 * stands for.
 */
#include "kernel/consensus/base/driver/chained-bft/testing/twins.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "kernel/consensus/base/driver/chained-bft/pb/chainedBFTMsg.pb.h"
#include "kernel/consensus/base/driver/chained-bft/qc_json.h"
#include "kernel/consensus/base/driver/chained-bft/testing/member.h"
#include "kernel/network/p2p/message.h"

namespace qchain::consensus::chainedbft::cbfttest {
namespace {

using network::p2p::QovarMessage;

// The machines are built with this name and the injected proposals carry it too, so they are
// addressed to the same chain.
constexpr char kChain[] = "twins";
constexpr int64_t kStart = 1;  // the step starts at height 1 on the genesis block b0

// A block as the simulation gossips it (blocks are not lost, only held while a link is cut).
struct BlockCopy {
  // First round in which the copy may arrive; a cut link can hold it longer.
  int64_t due;
  uint64_t seq;
  int from;
  int to;
  std::shared_ptr<FakeBlock> block;
};

// NodeElection keeps a pointer to the simulation, and its methods are defined below, once Sim is
// complete.
struct Sim;

// The schedule of the stand-in kind, shared by every node: the slot leader of each round, and
// for the state machine the proposer of a height the node's ledger holds, else the leader of
// the next round.
class NodeElection : public ProposerElectionInterface {
 public:
  NodeElection(Sim* sim, int node) : sim_(sim), node_(node) {}
  std::string GetLeader(int64_t view) override;
  std::vector<std::string> GetValidators(int64_t view) override;

 private:
  Sim* sim_;
  // The node's index, not its identity: two copies of a twin share an identity but look at
  // different ledgers.
  int node_;
};

// One running copy of a validator, or the outsider, with what the checks remember about it. `down`
// has to change together with SimNet::SetDown, because the two stop different halves of the
// traffic.
struct Node {
  int identity = 0;   // validator index; -1 for the outsider
  bool twin = false;  // the identity runs twice: neither copy counts as honest
  bool down = false;
  Member m;
  std::shared_ptr<NodeElection> election;
  std::map<std::string, std::vector<std::shared_ptr<FakeBlock>>> pending;  // by missing parent
  std::set<int64_t> produced;                                              // rounds
  // Values at the last Observe, used to detect a step back.
  int64_t last_view = 0, last_vote_round = 0, last_preferred = 0;
  // Ids of the commits seen on this copy. They survive a restart, so a node that comes back is
  // still held to what it committed before.
  std::set<std::string> commits;

  bool honest() const { return identity >= 0 && !twin; }
};

// Elections, endpoints and callbacks keep pointers into this object, so it must stay in place
// while it runs.
struct Sim {
  TwinsConfig cfg;
  std::mt19937_64 rng;
  // Declared before `net`, whose initializer uses it; members are initialized in declaration
  // order.
  std::shared_ptr<logvane::ManualClock> clock = std::make_shared<logvane::ManualClock>();
  SimNet net{clock};
  std::vector<std::shared_ptr<qaddress::Address>> identities;
  std::vector<std::string> validators;
  std::shared_ptr<qaddress::Address> outsider;
  std::vector<std::unique_ptr<Node>> nodes;
  std::map<std::string, std::shared_ptr<FakeBlock>> all_blocks;  // every block ever made
  std::vector<BlockCopy> blocks_in_flight;
  uint64_t seq = 0;
  // The loop variable of Run, kept as a member because the elections, the machines' clock and the
  // violation texts read it during a round.
  int64_t round = 0;
  bool healed = false;
  std::vector<int> partition;      // group of each node this round
  std::map<int64_t, int> leaders;  // round → identity, for the disrupted rounds
  // Commits of all honest nodes together; any two must lie on one chain.
  std::set<std::string> honest_commits;
  TwinsResult result;

  explicit Sim(const TwinsConfig& c) : cfg(c), rng(c.seed) {}

  // A number in 0..n-1. For n = 0 it returns 0 without advancing the generator.
  uint64_t Rand(uint64_t n) { return n == 0 ? 0 : rng() % n; }
  bool Chance(int percent) { return static_cast<int>(Rand(100)) < percent; }

  // The identity leading round r, -1 for none.
  int LeaderOfRound(int64_t r) {
    // A leader function from the config replaces both the random and the rotating schedule; an
    // index outside the validators means the round has no leader.
    if (cfg.leader) {
      const int l = cfg.leader(r);
      return l >= 0 && l < cfg.validators ? l : -1;
    }
    // A leader keeps its place for cfg.turn rounds, which must not be 0. With a turn of 2, rounds
    // 10 and 11 are both turn 5, and with four validators the rotation gives identity 1.
    const int64_t turn = r / cfg.turn;
    if (r <= cfg.disrupted_rounds) {
      // Drawn when the turn is first asked for and then kept, so all nodes agree on the leader
      // however often they ask.
      auto it = leaders.find(turn);
      if (it == leaders.end()) {
        it = leaders.emplace(turn, static_cast<int>(Rand(static_cast<uint64_t>(cfg.validators))))
                 .first;
      }
      return it->second;
    }
    return static_cast<int>(turn % cfg.validators);
  }

  // Records and carries on, so one run can report several violations.
  void Violation(std::vector<std::string>* where, const std::string& what) {
    std::ostringstream o;
    o << "round " << round << ": " << what;
    where->push_back(o.str());
  }

  // Walks from the higher block down its parents to the height of the lower one and compares ids;
  // for heights 3 and 5 that is two steps. A block counts as its own ancestor. An id missing from
  // `all_blocks` gives false, which Observe then treats as a fork.
  bool IsAncestor(const std::string& lower, const std::string& higher) {
    auto lo = all_blocks.find(lower);
    auto it = all_blocks.find(higher);
    if (lo == all_blocks.end() || it == all_blocks.end()) return false;
    std::shared_ptr<FakeBlock> b = it->second;
    while (b && b->GetHeight() > lo->second->GetHeight()) {
      auto p = all_blocks.find(b->GetPreHash());
      b = p == all_blocks.end() ? nullptr : p->second;
    }
    return b && b->GetBlockid() == lower;
  }

  // Every confirmed block above the start carries the signatures of distinct validators over
  // its justify's proposal, the proposer's implicit vote counted once.
  bool JustifyReachesThreshold(const FakeBlock& b) {
    if (!b.justify) return false;
    std::set<std::string> voters;
    for (const QuorumCertSign& s : b.justify->GetSignsInfo()) {
      // A signature from outside the validator set is ignored, whereas a bad key, address or
      // signature under a validator's address fails the whole certificate.
      if (std::find(validators.begin(), validators.end(), s.address()) == validators.end()) {
        continue;
      }
      auto key = Client()->GetEcdsaPublicKeyFromJsonStr(s.publickey());
      if (!key.ok()) return false;
      // Ties the key to the claimed address; without this, a signature by any key could be counted
      // as another validator's vote.
      auto addr = Client()->GetAddressFromPublicKey(*key);
      if (!addr.ok() || *addr != s.address()) return false;
      auto ok = Client()->VerifyECDSA(*key, s.sign(), b.justify->GetProposalId());
      if (!ok.ok() || !*ok) return false;
      voters.insert(s.address());
    }
    if (std::find(validators.begin(), validators.end(), b.GetProposer()) != validators.end()) {
      voters.insert(b.GetProposer());
    }
    const int64_t total = static_cast<int64_t>(validators.size());
    // Four validators give f = 1 and need 3 voters, seven give f = 2 and need 5. With three or
    // fewer, f is 0 and all of them must be present.
    const int64_t f = (total - 1) / 3;
    return static_cast<int64_t>(voters.size()) >= (f == 0 ? total : total - f);
  }

  // The trunk of `n` changes to the chain ending at `tip`: no honest commit it held may go.
  void SetTrunk(int idx, const std::shared_ptr<FakeBlock>& tip) {
    Node& n = *nodes[static_cast<size_t>(idx)];
    std::vector<std::shared_ptr<FakeBlock>> chain;
    // Follows parents through this node's own ledger and ends at genesis, whose empty parent id is
    // not found. All ancestors must be held, or the chain would start above height 0.
    for (std::shared_ptr<FakeBlock> b = tip; b;) {
      chain.push_back(b);
      auto p = n.m.ledger->blocks.find(b->GetPreHash());
      b = p == n.m.ledger->blocks.end() ? nullptr : p->second;
    }
    // Genesis first, so that the index equals the height, as the trunk requires.
    std::reverse(chain.begin(), chain.end());
    auto& trunk = n.m.ledger->trunk();
    if (n.honest()) {
      for (const auto& old : trunk) {
        if (!n.commits.contains(old->GetBlockid())) continue;
        const auto h = static_cast<size_t>(old->GetHeight());
        // A commit at height 5 is lost if the new chain ends at 4 or has another block at 5. This
        // runs before the trunk is replaced, while the old blocks can still be listed.
        if (h >= chain.size() || chain[h]->GetBlockid() != old->GetBlockid()) {
          Violation(&result.safety, "node " + std::to_string(idx) +
                                        " cut its ledger below its commit " + old->GetBlockid());
        }
      }
    }
    trunk = std::move(chain);
  }

  // Checks one node after a step that may have moved it. It has to follow each such step, or a
  // violation would show up late or be overwritten by the next one.
  void Observe(int idx) {
    Node& n = *nodes[static_cast<size_t>(idx)];
    if (!n.m.smr) return;
    if (ProposalNodePtr c = n.m.tree->GetCommitQC()) {
      const std::string id = c->in->GetProposalId();
      // Only the first sighting of a commit is compared; copies that don't count as honest still
      // record theirs.
      if (n.commits.insert(id).second && n.honest()) {
        honest_commits.insert(id);
        result.commits = std::max(result.commits, c->in->GetProposalView());
        for (const auto& other : honest_commits) {
          // Commits at different heights are fine as long as one descends from the other.
          if (other != id && !IsAncestor(other, id) && !IsAncestor(id, other)) {
            Violation(&result.safety, "commits " + other + " and " + id + " fork");
          }
        }
      }
    }
    if (n.honest()) {
      const int64_t v = n.m.smr->GetCurrentView();
      const int64_t lv = n.m.rules->last_vote_round();
      const int64_t pr = n.m.rules->preferred_round();
      if (v < n.last_view || lv < n.last_vote_round || pr < n.last_preferred) {
        Violation(&result.safety, "node " + std::to_string(idx) + " went back in view or round");
      }
      n.last_view = v;
      n.last_vote_round = lv;
      n.last_preferred = pr;
    }
  }

  // True while the round's partition puts the two nodes in different groups; once healed, the last
  // partition is ignored.
  bool Cut(int from, int to) {
    if (healed || partition.empty()) return false;
    return partition[static_cast<size_t>(from)] != partition[static_cast<size_t>(to)];
  }

  // The network policy: during the disruption copies may be lost, late or doubled and links
  // across the round's partition are cut; after the heal every copy arrives at once.
  std::vector<int64_t> Policy(int from, int to, const QovarMessage& msg) {
    Node& sender = *nodes[static_cast<size_t>(from)];
    // Looks at an honest vote before its fate is decided, so a vote for an injected proposal is
    // noticed even if this copy is then lost.
    if (sender.honest() && msg.header().type() == QovarMessage::CHAINED_BFT_VOTE_MSG) {
      chainedBftPb::VoteMsg v;
      if (network::p2p::Unmarshal(msg, &v).ok()) {
        auto info = UnmarshalVoteInfo(v.voteinfo());
        if (info.ok() && *info && (*info)->proposal_id.starts_with("inj")) {
          Violation(&result.safety,
                    "honest node " + std::to_string(from) + " voted for an injected proposal");
        }
      }
    }
    if (healed) return {0};
    // A cut link loses the message for good, unlike a block, which waits. On an open link, 10 in
    // 100 copies are lost.
    if (Cut(from, to) || Chance(10)) return {};
    // Arrives 0 to 2 rounds late, and sometimes a second copy comes 0 to 3 rounds late. In round
    // 5, delays {2, 0} deliver the same message in rounds 7 and 5.
    std::vector<int64_t> d{static_cast<int64_t>(Rand(3))};
    if (Chance(10)) d.push_back(static_cast<int64_t>(Rand(4)));
    return d;
  }

  void Gossip(int from, const std::shared_ptr<FakeBlock>& b) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (static_cast<int>(i) == from) continue;
      const int64_t delay = healed ? 0 : static_cast<int64_t>(Rand(3));
      blocks_in_flight.push_back(BlockCopy{round + delay, seq++, from, static_cast<int>(i), b});
    }
  }

  // Called once per node, so its index here matches the id that SimNet assigns. Both copies of a
  // twin use one account, hence a message to that address goes to both.
  void AddNode(int identity, bool twin) {
    auto n = std::make_unique<Node>();
    n->identity = identity;
    n->twin = twin;
    n->m.account = identity >= 0 ? identities[static_cast<size_t>(identity)] : outsider;
    n->m.ledger = FakeLedger::Chain(0);
    n->m.ep = net.AddNode(n->m.account->address);
    n->election = std::make_shared<NodeElection>(this, static_cast<int>(nodes.size()));
    nodes.push_back(std::move(n));
  }

  void Boot(Node& n) {
    // The old machine goes first, because it holds raw pointers to the crypto object that
    // BuildMachine replaces.
    n.m.smr.reset();
    // The new machine starts its own counters; keeping the old values would report the restart as
    // a step back.
    n.last_view = n.last_vote_round = n.last_preferred = 0;
    // One round is one second of machine time, in step with the clock that Run advances.
    BuildMachine(
        n.m, kStart, n.election, kChain, [this] { return round * 1000000000; }, cfg.slack);
    // The votes of the last three blocks' justifies, under their previous-block ids.
    auto tip = n.m.ledger->GetTipBlock();
    for (int i = 0; i < 3 && tip; ++i) {
      auto fb = std::dynamic_pointer_cast<FakeBlock>(tip);
      if (fb && fb->justify) n.m.smr->LoadVotes(fb->GetPreHash(), fb->justify->GetSignsInfo());
      auto pre = n.m.ledger->QueryBlockHeader(tip->GetPreHash());
      tip = pre.ok() ? *pre : nullptr;
    }
  }

  // Checks a received block as the kind would and confirms it on its branch.
  void Receive(int idx, const std::shared_ptr<FakeBlock>& b) {
    Node& n = *nodes[static_cast<size_t>(idx)];
    // Blocks already held are dropped here, which lets Sync offer everything again.
    if (n.down || !n.m.smr || n.m.ledger->blocks.contains(b->GetBlockid())) return;
    if (!n.m.ledger->blocks.contains(b->GetPreHash())) {
      // Waits under the missing parent's id, at most 16 per parent; later ones are dropped and can
      // come back through Sync.
      auto& waiting = n.pending[b->GetPreHash()];
      if (waiting.size() < 16) waiting.push_back(b);
      return;
    }
    const int leader = LeaderOfRound(b->round);
    // The proposer must be the leader of the round the block claims. Both blocks of a twin pass,
    // since they carry the same address.
    if (leader < 0 || validators[static_cast<size_t>(leader)] != b->GetProposer()) return;
    const std::string genesis = n.m.tree->GetGenesisQC()->in->GetProposalId();
    // A block directly on genesis needs no certificate, as there is no earlier vote to prove.
    if (b->GetPreHash() != genesis) {
      if (!b->justify) return;
      if (Status st = n.m.smr->CheckProposal(b, b->justify, validators); !st.ok()) {
        if (std::getenv("QCHAIN_TWINS_TRACE") != nullptr) {
          std::fprintf(stderr, "node %d refuses %s: %s (root %lld)\n", idx, b->GetBlockid().c_str(),
                       st.message().c_str(),
                       static_cast<long long>(n.m.tree->GetRootQC()->in->GetProposalView()));
        }
        return;
      }
      // Counts the votes independently of the machine: a block that CheckProposal accepted with
      // too few voters is a safety violation, not a refusal.
      if (n.honest() && !JustifyReachesThreshold(*b)) {
        Violation(&result.safety, "node " + std::to_string(idx) + " took block " + b->GetBlockid() +
                                      " without a full certificate");
      }
    }
    n.m.ledger->blocks[b->GetBlockid()] = b;
    // Longest chain; at equal height the block received last wins.
    if (b->GetHeight() >= n.m.ledger->GetTipBlock()->GetHeight()) SetTrunk(idx, b);
    if (Status st = n.m.smr->KeepUpWithBlock(b, b->justify, {});
        !st.ok() && std::getenv("QCHAIN_TWINS_TRACE") != nullptr) {
      std::fprintf(stderr, "node %d keep-up %s: %s\n", idx, b->GetBlockid().c_str(),
                   st.message().c_str());
    }
    Observe(idx);
    auto it = n.pending.find(b->GetBlockid());
    if (it == n.pending.end()) return;
    // Moved out and erased before the recursion, because the nested calls change `pending`
    // themselves.
    auto children = std::move(it->second);
    n.pending.erase(it);
    for (const auto& c : children) Receive(idx, c);
  }

  void Produce(int idx) {
    Node& n = *nodes[static_cast<size_t>(idx)];
    // Each running copy of the leading identity gets past this, so a twin leader makes two blocks
    // in one round.
    if (n.down || !n.m.smr || n.identity < 0 || n.identity != LeaderOfRound(round)) return;
    // Marks the round before asking the machine, so a failed attempt uses it up too.
    if (!n.produced.insert(round).second) return;
    auto tip = n.m.ledger->GetTipBlock();
    auto lookup = [&n](const std::string& id) { return n.m.ledger->QueryBlockHeader(id); };
    auto r = n.m.smr->ResetProposerStatus(tip, lookup, validators);
    if (!r.ok() || !r->qc) return;
    // The parent is the block the returned certificate is for, which may lie below the tip.
    auto parent_it = n.m.ledger->blocks.find(r->qc->GetProposalId());
    if (parent_it == n.m.ledger->blocks.end()) return;
    std::shared_ptr<FakeBlock> parent = parent_it->second;
    std::shared_ptr<QuorumCert> justify = r->qc;
    if (n.twin && !healed && justify->sign_infos.size() > 1) {
      // A twin tries the shortest certificate: its own vote beside one other.
      auto own = CBFTCrypto(n.m.account, Client()).SignVoteMsg(justify->GetProposalId());
      if (own.ok()) {
        std::vector<QuorumCertSign> shortlist{*own};
        for (const auto& s : justify->sign_infos) {
          if (s.address() != n.m.address()) {
            shortlist.push_back(s);
            break;
          }
        }
        // With four validators, two signers fall short of the three needed, so honest nodes should
        // refuse the block.
        justify = NewQuorumCert(justify->vote_info, std::nullopt, shortlist);
      }
    }
    std::ostringstream id;
    // Height, round and node: on a parent of height 6, node 2 in round 9 makes "h7r9n2". The node
    // index keeps the two blocks of a twin apart.
    id << "h" << parent->GetHeight() + 1 << "r" << round << "n" << idx;
    auto b = std::make_shared<FakeBlock>(id.str(), parent->GetHeight() + 1, parent->GetBlockid(),
                                         n.m.address());
    b->round = round;
    b->justify = justify;
    if (r->walked_back) b->target_bits = tip->GetHeight();
    // Registered before Observe runs, since the ancestor check looks blocks up here.
    all_blocks[b->GetBlockid()] = b;
    n.m.ledger->blocks[b->GetBlockid()] = b;
    // The producer moves to its own block whatever its height, unlike Receive, so a walk back can
    // shorten its trunk.
    SetTrunk(idx, b);
    if (Status st = n.m.smr->KeepUpWithBlock(b, justify, validators);
        !st.ok() && std::getenv("QCHAIN_TWINS_TRACE") != nullptr) {
      std::fprintf(stderr, "node %d own keep-up %s: %s\n", idx, b->GetBlockid().c_str(),
                   st.message().c_str());
    }
    Observe(idx);
    Gossip(idx, b);
  }

  // The outsider signs proposals for blocks that do not exist and sends them to everyone.
  void Inject() {
    // The outsider is the last node that Run adds.
    Node& n = *nodes.back();
    chainedBftPb::ProposalMsg p;
    int64_t tip = 0;
    for (const auto& o : nodes) {
      if (o->honest()) tip = std::max(tip, o->m.ledger->GetTipBlock()->GetHeight());
    }
    p.set_proposalview(tip + 1);
    // Policy recognizes these proposals by the "inj" prefix, which no produced block id starts
    // with.
    p.set_proposalid("inj" + std::to_string(round));
    p.set_timestamp(round);
    // Borrows the high certificate of node 0, so the proposal has a plausible justify and only its
    // signer and block are false.
    auto high = nodes.front()->m.tree->GetHighQC();
    p.set_justifyqc(MarshalQC(*high->in, std::nullopt));
    if (!n.m.crypto->SignProposalMsg(&p).ok()) return;
    net.Post(static_cast<int>(nodes.size()) - 1, {},
             network::p2p::NewMessage(QovarMessage::CHAINED_BFT_NEW_PROPOSAL_MSG, &p,
                                      {network::p2p::WithBCName(kChain)}));
  }

  void Deliver() {
    // Handling a message can send more that are due in the same round, so passes repeat until one
    // delivers nothing, 50 at most.
    for (int pass = 0; pass < 50; ++pass) {
      bool any = false;
      std::vector<BlockCopy> due, rest;
      for (auto& c : blocks_in_flight) {
        const bool held = c.due > round || Cut(c.from, c.to);
        (held ? rest : due).push_back(std::move(c));
      }
      blocks_in_flight = std::move(rest);
      std::sort(due.begin(), due.end(),
                [](const BlockCopy& a, const BlockCopy& b) { return a.seq < b.seq; });
      // Blocks go before messages in a pass, so a machine handles a message with the blocks due by
      // then already offered to its ledger.
      for (auto& c : due) {
        // A copy for a stopped node is discarded; Sync offers the block again after a restart.
        if (nodes[static_cast<size_t>(c.to)]->down) continue;
        Receive(c.to, c.block);
        any = true;
      }
      for (auto& f : net.TakeDue()) {
        Node& n = *nodes[static_cast<size_t>(f.to)];
        // SimNet::Post checks only whether the sender is down, so the receiver is checked here.
        if (n.down || !n.m.smr) continue;
        net.node(f.to)->Deliver(f.msg);
        n.m.smr->ProcessQueued();
        // Observed after each message, which ties a violation to the step that caused it.
        Observe(f.to);
        any = true;
      }
      if (!any) break;
    }
  }

  // Blocks the best honest ledger holds reach a node that missed them, as block sync would.
  void Sync(int idx) {
    std::vector<std::shared_ptr<FakeBlock>> blocks;
    // Offers every block made so far, those on twin branches included; Receive decides which ones
    // the node takes.
    for (const auto& [id, b] : all_blocks) blocks.push_back(b);
    // Parents come before children, so blocks don't pile up in `pending`; the id fixes the order
    // within a height.
    std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) {
      return a->GetHeight() != b->GetHeight() ? a->GetHeight() < b->GetHeight()
                                              : a->GetBlockid() < b->GetBlockid();
    });
    for (const auto& b : blocks) Receive(idx, b);
  }

  void NewPartition() {
    partition.assign(nodes.size(), 0);
    // In about 60 of 100 rounds all nodes stay in group 0 and no link is cut.
    if (!Chance(40)) return;
    for (size_t i = 0; i < nodes.size(); ++i) partition[i] = static_cast<int>(Rand(2));
    // Twin copies on opposite sides: the attack Twins is made for.
    for (size_t i = 0; i < nodes.size(); ++i) {
      for (size_t j = i + 1; j < nodes.size(); ++j) {
        if (nodes[i]->twin && nodes[j]->twin && nodes[i]->identity == nodes[j]->identity) {
          partition[j] = 1 - partition[i];
        }
      }
    }
  }

  void Run() {
    for (int i = 0; i < cfg.validators; ++i) {
      identities.push_back(Account("twins-v" + std::to_string(i)));
      validators.push_back(identities.back()->address);
    }
    outsider = Account("twins-outsider");
    // The order matters: first copies have index equal to identity, second copies follow, and the
    // outsider is last. With four validators and one twin, node 4 is the second copy of identity 0
    // and node 5 the outsider.
    for (int i = 0; i < cfg.validators; ++i) AddNode(i, i < cfg.twins);
    for (int i = 0; i < cfg.twins; ++i) AddNode(i, true);
    AddNode(-1, false);
    for (auto& n : nodes) Boot(*n);
    // Each ledger starts with the same b0, so one node's copy is enough to end ancestor walks.
    for (const auto& [id, b] : nodes.front()->m.ledger->blocks) all_blocks[id] = b;
    net.set_policy([this](int from, int to, const QovarMessage& m) { return Policy(from, to, m); });

    // A crash of one honest node during the disruption, restarted from its ledger later.
    const int crash =
        cfg.twins + static_cast<int>(Rand(static_cast<uint64_t>(cfg.validators - cfg.twins)));
    // The crash falls in rounds 5 to 14 and the restart 3 to 10 rounds later, possibly after the
    // heal. If the disruption ends by the crash round, no crash happens.
    const int64_t crash_at = 5 + static_cast<int64_t>(Rand(10));
    const int64_t restart_at = crash_at + 3 + static_cast<int64_t>(Rand(8));
    std::ostringstream sched;
    const int64_t end = cfg.disrupted_rounds + cfg.heal_rounds;
    std::map<int, int64_t> heal_commit;
    for (round = 1; round <= end; ++round) {
      net.set_now(round);
      clock->Advance(std::chrono::seconds(1));
      if (round == cfg.disrupted_rounds + 1) {
        healed = true;
        // Messages in flight are lost, but blocks in flight stay and arrive when due.
        net.Drop();
        // One copy of each twin stops; the other now behaves.
        for (auto& n : nodes) {
          // The first copy sits at the index of its identity, so a twin found anywhere else is the
          // second one.
          if (n->twin && &n != &nodes[static_cast<size_t>(n->identity)]) {
            n->down = true;
            net.SetDown(static_cast<int>(&n - &nodes.front()), true);
          }
        }
        for (size_t i = 0; i < nodes.size(); ++i) {
          if (!nodes[i]->down) Sync(static_cast<int>(i));
        }
        for (size_t i = 0; i < nodes.size(); ++i) {
          if (nodes[i]->honest()) {
            auto c = nodes[i]->m.tree->GetCommitQC();
            // Taken after the sync, so commits that the sync alone brings don't count as progress.
            // A node still down gets its baseline here too.
            heal_commit[static_cast<int>(i)] = c ? c->in->GetProposalView() : 0;
          }
        }
      }
      if (healed && round > cfg.disrupted_rounds + 1) {
        bool all = true;
        for (const auto& [i, h] : heal_commit) {
          auto c = nodes[static_cast<size_t>(i)]->m.tree->GetCommitQC();
          // A node that stood at 12 when healed has to reach 22.
          all = all && c && c->in->GetProposalView() >= h + 10;
        }
        if (all) break;  // liveness shown: every honest node committed 10 more
      }
      if (!healed) NewPartition();
      if (round == crash_at && crash_at < cfg.disrupted_rounds) {
        nodes[static_cast<size_t>(crash)]->down = true;
        net.SetDown(crash, true);
      }
      if (round == restart_at && crash_at < cfg.disrupted_rounds) {
        Node& n = *nodes[static_cast<size_t>(crash)];
        n.down = false;
        net.SetDown(crash, false);
        // The node comes back with its trunk; branches and waiting blocks come again by sync.
        n.m.ledger->blocks.clear();
        // Rebuilt from the trunk before Boot, which builds the new tree from this ledger; Sync
        // then brings the branches.
        for (const auto& b : n.m.ledger->trunk()) n.m.ledger->blocks[b->GetBlockid()] = b;
        n.pending.clear();
        Boot(n);
        Sync(crash);
      }
      const int leader = LeaderOfRound(round);
      // One entry per round for replaying by eye: "7:L2:P010011" means round 7, leader identity 2,
      // with one partition digit per node.
      sched << round << ":L" << leader;
      if (!healed && !partition.empty()) {
        sched << ":P";
        for (int g : partition) sched << g;
      }
      sched << ' ';
      for (size_t i = 0; i < nodes.size(); ++i) Produce(static_cast<int>(i));
      if (!healed && round % 4 == 0) Inject();
      Deliver();
      if (std::getenv("QCHAIN_TWINS_TRACE") != nullptr) {
        std::fprintf(stderr, "round %lld leader %d:", static_cast<long long>(round), leader);
        for (auto& n : nodes) {
          if (!n->m.smr || n->identity < 0) continue;
          auto c = n->m.tree->GetCommitQC();
          std::fprintf(stderr, " [tip %lld high %lld view %lld lvr %lld pr %lld c %lld o%zu%s]",
                       static_cast<long long>(n->m.ledger->GetTipBlock()->GetHeight()),
                       static_cast<long long>(n->m.tree->GetHighQC()->in->GetProposalView()),
                       static_cast<long long>(n->m.smr->GetCurrentView()),
                       static_cast<long long>(n->m.rules->last_vote_round()),
                       static_cast<long long>(n->m.rules->preferred_round()),
                       static_cast<long long>(c ? c->in->GetProposalView() : -1),
                       n->m.tree->MockGetOrphan().size(), n->down ? " down" : "");
        }
        std::fprintf(stderr, "\n");
      }
    }
    // A full loop leaves `round` at end + 1, while an early stop leaves it at the round that
    // showed liveness.
    result.rounds = std::min(round, end);
    result.schedule = sched.str();
    // Counts sends, not copies: one broadcast adds 1 however many nodes receive it.
    result.messages = net.posted();
    for (size_t i = 0; i < nodes.size(); ++i) {
      Node& n = *nodes[i];
      if (!n.honest()) continue;
      auto c = n.m.tree->GetCommitQC();
      const int64_t h = c ? c->in->GetProposalView() : 0;
      // The same margin as the early stop, so a run that stopped early adds no entry here.
      if (h < heal_commit[static_cast<int>(i)] + 10) {
        result.liveness.push_back("node " + std::to_string(i) + " committed up to " +
                                  std::to_string(h) + " from " +
                                  std::to_string(heal_commit[static_cast<int>(i)]));
      }
      // These structures must stay small however long the run is; growth past 64 means that old
      // entries are not being pruned.
      if (n.m.tree->Size() > 64 || n.m.tree->MockGetOrphan().size() > 64 ||
          n.m.tree->OrphanSetSize() > 64 || n.m.smr->LocalProposalCount() > 64 ||
          n.m.smr->VoteMapCount() > 64) {
        result.bounds.push_back("node " + std::to_string(i) + " tree " +
                                std::to_string(n.m.tree->Size()) + " proposals " +
                                std::to_string(n.m.smr->LocalProposalCount()) + " votes " +
                                std::to_string(n.m.smr->VoteMapCount()));
      }
    }
  }
};

std::string NodeElection::GetLeader(int64_t view) {
  Node& n = *sim_->nodes[static_cast<size_t>(node_)];
  // The view is read as a height. In round 7 with a trunk up to 5, view 4 gives the proposer of
  // block 4 and view 6 the leader of round 8.
  auto b = n.m.ledger->QueryBlockHeaderByHeight(view);
  if (b.ok() && *b) return (*b)->GetProposer();
  const int next = sim_->LeaderOfRound(sim_->round + 1);
  // An empty string says that the next round has no leader.
  return next < 0 ? std::string() : sim_->validators[static_cast<size_t>(next)];
}

// The set is the same for each view and leaves out the outsider.
std::vector<std::string> NodeElection::GetValidators(int64_t view) { return sim_->validators; }

}  // namespace

// Runs one simulation to its end and returns what it recorded; violations are entries in the
// result, not errors. The config needs at least one validator and no more twins than validators.
TwinsResult RunTwins(const TwinsConfig& cfg) {
  Sim sim(cfg);
  sim.Run();
  return std::move(sim.result);
}

}  // namespace qchain::consensus::chainedbft::cbfttest
