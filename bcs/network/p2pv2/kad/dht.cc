/*
 * Answers peers' requests and runs iterative lookups against one routing table and one record
 * store. GetClosestPeers, GetValue and PutValue each build on Run, which starts from the table's
 * nearest peers and moves towards the target through the closer peers named in replies. Lookups
 * keep the table current: a peer that answers is offered to it and one that fails is removed.
 * HandleRequest is the serving side, reading the same table and store. A refresh is a lookup of
 * the local id, started by the periodic thread or on request.
 */
#include "bcs/network/p2pv2/kad/dht.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <utility>

namespace qchain::p2pv2::kad {

namespace {

// A binary peer id is a multihash of at most 64 bytes here (identity keys included).
bool PlausibleId(const std::string& id) { return !id.empty() && id.size() <= 64; }

}  // namespace

// State of one Run call. The caller fills in key, target, type and deadline, and Run sets value,
// which also ends its loop.
struct Dht::Lookup {
  std::string key;
  std::string target;  // KeyOf(key)
  Message::MessageType type = Message::FIND_NODE;
  Clock::time_point deadline;
  std::optional<std::string> value;  // GET_VALUE: the first valid record's value
};

// table_ is built from the member local_id_ because the parameter has been moved from by then, so
// local_id_ must stay declared before table_. A worker count of 0 still gives requests_ one
// thread.
Dht::Dht(std::string local_id, Transport* transport, DhtOptions opts)
    : local_id_(std::move(local_id)),
      transport_(transport),
      opts_(opts),
      table_(local_id_, opts.bucket_size),
      store_(opts.max_records, opts.max_records_per_sender),
      requests_("kad-req", std::max<size_t>(opts.workers, 1), 0) {
  if (opts_.refresh_loop) {
    refresher_ = workpool::Thread("kad-refresh", [this](std::stop_token st) { RefreshLoop(st); });
  }
}

Dht::~Dht() {
  {
    // The flag is set under the mutex the loop waits with, so the signal can't fall between its
    // check and its wait, and the loop needn't sleep out its period.
    utils::MutexLock l(&stop_mu_);
    stopping_ = true;
    stop_cv_.SignalAll();
  }
  refresher_ = workpool::Thread();
}

void Dht::RefreshLoop(std::stop_token st) {
  for (;;) {
    {
      utils::MutexLock l(&stop_mu_);
      // The end time is fixed before waiting, so an early wake-up resumes the same wait instead of
      // starting a new period. The first refresh therefore comes one full period after the start.
      auto until = Clock::now() + opts_.refresh_period;
      while (!stopping_ && Clock::now() < until) stop_cv_.WaitUntil(until);
      if (stopping_) return;
    }
    if (st.stop_requested()) return;
    if (table_.Size() > 0) Refresh();
  }
}

void Dht::Refresh() {
  bool expected = false;
  // A call made while another refresh runs returns at once, without waiting for it.
  if (!refreshing_.compare_exchange_strong(expected, true)) return;
  (void)GetClosestPeers(local_id_);
  refreshing_ = false;
}

void Dht::RefreshNoWait() {
  (void)background_.TrySubmit([this] { Refresh(); });
}

// The peer enters the table only after it has answered a request. Peers named in its reply just
// have their addresses handed to the transport.
void Dht::AddCandidate(const std::string& peer) {
  if (!PlausibleId(peer) || peer == local_id_ || table_.Contains(peer)) return;
  (void)background_.TrySubmit([this, peer] {
    Message req;
    req.set_type(Message::FIND_NODE);
    req.set_key(local_id_);
    req.set_clusterlevelraw(0);
    auto reply = transport_->Request(peer, req, Clock::now() + opts_.timeout);
    if (!reply.ok()) return;
    table_.TryAddPeer(peer);
    for (const auto& p : reply->closerpeers()) {
      if (!PlausibleId(p.id()) || p.id() == local_id_) continue;
      transport_->AddPeerAddrs(p.id(), {p.addrs().begin(), p.addrs().end()});
    }
  });
}

std::vector<Message::Peer> Dht::CloserPeers(const std::string& key, const std::string& exclude) {
  std::vector<Message::Peer> out;
  // One more than needed, since `exclude` may be among them: with a bucket size of 20, 21 ids
  // still leave 20 without the sender. Peers without known addresses are skipped and not replaced,
  // so the list can be shorter.
  for (const auto& id : table_.NearestPeers(RoutingTable::KeyOf(key), opts_.bucket_size + 1)) {
    if (id == exclude || out.size() >= opts_.bucket_size) continue;
    auto addrs = transport_->PeerAddrs(id);
    if (addrs.empty()) continue;
    Message::Peer p;
    p.set_id(id);
    for (auto& a : addrs) p.add_addrs(std::move(a));
    p.set_connection(Message::CONNECTED);
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::optional<Message>> Dht::HandleRequest(const std::string& sender, const Message& req) {
  // Runs before the request is checked, so a sender whose request is then refused has been offered
  // to the table too.
  if (PlausibleId(sender)) table_.TryAddPeer(sender);
  Message resp;
  resp.set_type(req.type());
  resp.set_clusterlevelraw(req.clusterlevelraw());
  switch (req.type()) {
    case Message::FIND_NODE:
    case Message::GET_PROVIDERS:
      resp.set_key(req.key());
      for (auto& p : CloserPeers(req.key(), sender)) *resp.add_closerpeers() = std::move(p);
      return std::optional<Message>(std::move(resp));
    case Message::GET_VALUE: {
      if (!req.has_key() || req.key().empty()) {
        return Status::Error(kErrBadMessage, "GET_VALUE without a key");
      }
      resp.set_key(req.key());
      if (auto rec = store_.Get(req.key())) {
        Record* r = resp.mutable_record();
        r->set_key(req.key());
        r->set_value(rec->value);
        r->set_timereceived(rec->time_received);
      }
      for (auto& p : CloserPeers(req.key(), sender)) *resp.add_closerpeers() = std::move(p);
      return std::optional<Message>(std::move(resp));
    }
    case Message::PUT_VALUE: {
      if (!req.has_record() || req.record().key() != req.key()) {
        return Status::Error(kErrBadMessage, "PUT_VALUE record does not match its key");
      }
      // Validation comes before the store, so a refused record never reaches it. On success the
      // request itself is the reply.
      QC_RETURN_IF_ERROR(ValidatePut(req.key(), req.record().value(), sender));
      QC_RETURN_IF_ERROR(store_.Put(req.key(), req.record().value(), sender));
      return std::optional<Message>(req);
    }
    case Message::PING:
      return std::optional<Message>(std::move(resp));
    case Message::ADD_PROVIDER:
      // Success with an empty optional: no response message, as distinct from the error below.
      return std::optional<Message>();
  }
  return Status::Error(kErrBadMessage, "unknown message type");
}

Result<std::vector<std::string>> Dht::Run(Lookup& q) {
  struct Cand {
    std::string id;
    Distance d;
    enum { kNew, kDone, kFailed } st = kNew;
  };
  // Kept sorted by distance to the target, nearest first. `seen` also holds failed peers, so one
  // that is named again isn't asked again.
  std::vector<Cand> cands;
  std::set<std::string> seen;
  auto add = [&](const std::string& id) {
    if (!PlausibleId(id) || id == local_id_ || !seen.insert(id).second) return;
    Cand c{id, XorDistance(RoutingTable::KeyOf(id), q.target)};
    auto pos = std::upper_bound(cands.begin(), cands.end(), c,
                                [](const Cand& a, const Cand& b) { return a.d < b.d; });
    cands.insert(pos, std::move(c));
  };
  for (const auto& id : table_.NearestPeers(q.target, opts_.bucket_size)) add(id);
  if (cands.empty()) return kErrLookupFailure;

  Message req;
  req.set_type(q.type);
  req.set_key(q.key);
  req.set_clusterlevelraw(0);
  while (!q.value && Clock::now() < q.deadline) {
    // Up to alpha unasked peers among the k nearest that have not failed.
    std::vector<size_t> pick;
    size_t live = 0;
    // Peers already done count towards the k but aren't picked, so the lookup ends once the k
    // nearest that haven't failed have all answered. With k = 3, alpha = 2 and states done,
    // failed, new, new, new, it picks the third and fourth; the fifth is out of reach unless a
    // nearer one fails.
    for (size_t i = 0; i < cands.size() && live < opts_.bucket_size; ++i) {
      if (cands[i].st == Cand::kFailed) continue;
      ++live;
      if (cands[i].st == Cand::kNew && pick.size() < opts_.alpha) pick.push_back(i);
    }
    if (pick.empty()) break;
    std::vector<std::optional<Result<Message>>> res(pick.size());
    // Ids are copied because add() below inserts into cands and shifts the indices in `pick`.
    std::vector<std::string> ids;
    for (size_t i : pick) ids.push_back(cands[i].id);
    workpool::RunEach(requests_, pick.size(), [&](size_t j) {
      // Each task writes only its own slot, so the results need no lock.
      res[j].emplace(transport_->Request(ids[j], req, q.deadline));
    });
    for (size_t j = 0; j < pick.size(); ++j) {
      const std::string& id = ids[j];
      // Looked up afresh for each reply, as add() may have invalidated earlier iterators.
      auto it = std::find_if(cands.begin(), cands.end(), [&](const Cand& c) { return c.id == id; });
      const Result<Message>& r = *res[j];
      if (!r.ok()) {
        it->st = Cand::kFailed;
        table_.RemovePeer(id);
        continue;
      }
      it->st = Cand::kDone;
      table_.TryAddPeer(id);
      // A missing, mismatched or invalid record doesn't fail the peer: its closer peers are still
      // used. If several replies in a round hold valid records, the first in distance order wins,
      // not the first to arrive.
      if (q.type == Message::GET_VALUE && !q.value && r->has_record() &&
          r->record().key() == q.key && ValidateRecord(q.key, r->record().value()).ok()) {
        q.value = r->record().value();
      }
      for (const auto& p : r->closerpeers()) {
        if (!PlausibleId(p.id()) || p.id() == local_id_) continue;
        if (p.addrs_size() > 0)
          transport_->AddPeerAddrs(p.id(), {p.addrs().begin(), p.addrs().end()});
        add(p.id());
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& c : cands) {
    if (c.st == Cand::kDone && out.size() < opts_.bucket_size) out.push_back(c.id);
  }
  // A deadline that passes after some peers have answered still returns those peers; it is an
  // error only when there is nothing to give.
  if (out.empty() && !q.value) {
    return Clock::now() >= q.deadline ? Status(kErrDeadline) : Status(kErrLookupFailure);
  }
  return out;
}

Result<std::vector<std::string>> Dht::GetClosestPeers(const std::string& key) {
  Lookup q;
  q.key = key;
  q.target = RoutingTable::KeyOf(key);
  q.type = Message::FIND_NODE;
  q.deadline = Clock::now() + opts_.timeout;
  return Run(q);
}

Status Dht::PutValue(const std::string& key, const std::string& value, size_t* stored) {
  if (stored != nullptr) *stored = 0;
  QC_RETURN_IF_ERROR(ValidatePut(key, value, local_id_));
  QC_RETURN_IF_ERROR(store_.Put(key, value, local_id_));
  auto peers = GetClosestPeers(key);
  // A failed lookup still counts as success, with `stored` left at 0.
  if (!peers.ok()) return Status::OK();  // nobody to tell: the record is kept here
  Message req;
  req.set_type(Message::PUT_VALUE);
  req.set_key(key);
  req.set_clusterlevelraw(0);
  Record* r = req.mutable_record();
  r->set_key(key);
  r->set_value(value);
  r->set_timereceived(FormatTimeReceived(std::chrono::system_clock::now()));
  // A fresh deadline, separate from the lookup's, so the whole call may span two timeouts.
  auto deadline = Clock::now() + opts_.timeout;
  std::atomic<size_t> took{0};
  workpool::RunEach(requests_, peers->size(), [&](size_t i) {
    if (transport_->Request((*peers)[i], req, deadline).ok()) took.fetch_add(1);
  });
  // Counts remote peers that accepted the record, not the local copy.
  if (stored != nullptr) *stored = took.load();
  return Status::OK();
}

Result<std::string> Dht::GetValue(const std::string& key) {
  if (auto rec = store_.Get(key)) return rec->value;
  Lookup q;
  q.key = key;
  q.target = RoutingTable::KeyOf(key);
  q.type = Message::GET_VALUE;
  q.deadline = Clock::now() + opts_.timeout;
  auto peers = Run(q);
  // Checked before the status of Run. Past this point, kErrNotFound means that peers answered but
  // none gave a valid record, while a lookup nobody answered returns its own error.
  if (q.value) return *q.value;
  if (!peers.ok()) return peers.status();
  return kErrNotFound;
}

}  // namespace qchain::p2pv2::kad
