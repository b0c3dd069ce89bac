/*
 * Takes in transactions and blocks from peers, hands them to the right chain and passes on what
 * the chain accepts. Broadcast messages wait in one bounded queue that the workers run by Start
 * empty, while requests that need a reply go straight to their handlers. Admitted transactions
 * come back through OnAdmitted into a backlog that one thread sends in batches, and old
 * unconfirmed ones are sent again on a timer. Announced blocks are fetched on a separate pool
 * under quotas, then take the same path as blocks received whole. Stop raises flags and closes the
 * queue, and the loops and queued jobs check these before they do more work.
 */
#include "kernel/engines/qovaros/net/net_event.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "bcs/ledger/qledger/ledger/ledger.h"
#include "kernel/engines/qovaros/common/errors.h"
#include "kernel/engines/qovaros/qpb/qpb.pb.h"
#include "kernel/network/p2p/multiaddr.h"
#include "lib/metrics/metrics.h"
#include "lib/timer/timer.h"
#include "lib/utils/hex.h"
#include "lib/utils/mutex.h"

namespace qchain::qovaros::net {
namespace {

namespace p2p = network::p2p;
using protos::QovarMessage;
using Clock = std::chrono::steady_clock;

std::string Hex(const std::string& s) { return utils::HexEncode(s); }

// If the logger can't be created, a default LogFitter takes its place, so the callers here can use
// GetLog without testing for an error.
std::shared_ptr<qcontext::QContext> NewCtx(const std::string& logid) {
  auto log = logs::NewLogger(logid, "qchain");
  std::shared_ptr<logs::Logger> l = log.ok() ? *log : std::make_shared<logs::LogFitter>();
  return std::make_shared<qcontext::BaseCtx>(nullptr, l, timer::NewQTimer());
}

// The transactions of a batch in groups that admission may take at the same time, each group
// in batch order: the state's rules relate a plain transfer only to those of the same id, of an
// output it spends too, and to the ones whose outputs it spends, and those share its group. A
// transaction that is anything more (contract calls, extended inputs or outputs) puts the whole
// batch in one group.
std::vector<std::vector<size_t>> AdmissionGroups(
    const std::vector<std::shared_ptr<qldgpb::Transaction>>& batch) {
  const size_t n = batch.size();
  // A union-find forest: root[i] is the parent of transaction i, and an index that is its own
  // parent stands for its group.
  std::vector<size_t> root(n);
  for (size_t i = 0; i < n; ++i) root[i] = i;
  // Each step also points the visited index at its grandparent, which keeps later walks short.
  auto find = [&](size_t i) {
    while (root[i] != i) i = root[i] = root[root[i]];
    return i;
  };
  // The smaller index always becomes the root, so a group is named by its earliest transaction in
  // the batch.
  auto join = [&](size_t a, size_t b) {
    a = find(a);
    b = find(b);
    if (a != b) root[std::max(a, b)] = std::min(a, b);
  };
  // all_of is true for an empty batch, which therefore takes the path below and gives no groups at
  // all.
  const bool plain = std::all_of(batch.begin(), batch.end(), [](const auto& tx) {
    return tx->contract_requests_size() == 0 && tx->tx_inputs_ext_size() == 0 &&
           tx->tx_outputs_ext_size() == 0;
  });
  // One group holding each index in order means the whole batch is admitted one after the other.
  if (!plain) {
    std::vector<size_t> all(n);
    for (size_t i = 0; i < n; ++i) all[i] = i;
    return {std::move(all)};
  }
  // Both maps keep the first index seen for a key; a later transaction with the same key is joined
  // to that one.
  std::unordered_map<std::string, size_t> ids, spent;
  for (size_t i = 0; i < n; ++i) {
    auto [it, fresh] = ids.try_emplace(batch[i]->txid(), i);
    if (!fresh) join(it->second, i);
  }
  // This needs a second pass, after ids is complete, because a transaction may stand in the batch
  // before the one whose output it spends.
  for (size_t i = 0; i < n; ++i) {
    for (const auto& in : batch[i]->tx_inputs()) {
      if (auto parent = ids.find(in.ref_txid()); parent != ids.end()) join(parent->second, i);
      // The key is the spent transaction's id followed by the raw bytes of the offset. Their
      // number is fixed, so two different outputs can't run together into the same key.
      const int32_t offset = in.ref_offset();
      std::string output = in.ref_txid();
      output.append(reinterpret_cast<const char*>(&offset), sizeof offset);
      auto [it, fresh] = spent.try_emplace(std::move(output), i);
      if (!fresh) join(it->second, i);
    }
  }
  // Walking the indexes upwards keeps batch order inside each group. With three transactions where
  // the third spends the first, the roots are 0, 1, 0 and the groups come out as {0, 2} and {1}.
  std::vector<std::vector<size_t>> groups;
  std::unordered_map<size_t, size_t> group_of;
  for (size_t i = 0; i < n; ++i) {
    auto [it, fresh] = group_of.try_emplace(find(i), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  return groups;
}

}  // namespace

NetEvent::NetEvent(common::Engine* engine)
    : engine_(engine),
      log_(engine->Context()->GetLog()),
      msg_chan_(std::make_shared<p2p::MessageQueue>(kMsgChanSize, kMsgChanBytes)),
      seen_blocks_(kSeenBlockExpiry, kSeenBlockCapacity),
      fetch_pool_(std::make_unique<workpool::Pool>("blockfetch", kFetchWorkers, 0)) {}

// The checks come before the constructor because that reads the log through the engine's context.
// Background work starts only after Subscriber has succeeded, so a failed call leaves no thread
// behind.
Result<std::unique_ptr<NetEvent>> NetEvent::New(common::Engine* engine) {
  if (engine == nullptr || engine->Context() == nullptr || !engine->Context()->net) {
    return Status(kErrNewNetEventParam);
  }
  std::unique_ptr<NetEvent> ev(new NetEvent(engine));
  if (Status st = ev->Subscriber(); !st.ok()) {
    return Status::Coded(kErrNewNetEventSubscriber,
                         std::string(kErrNewNetEventSubscriber.text) + ".err:" + st.message());
  }
  engine->Context()->events->Add(ev.get());
  // The background jobs hold this raw pointer. It stays valid when the unique_ptr is moved to the
  // caller, since the object itself does not move.
  NetEvent* self = ev.get();
  (void)ev->repost_timer_.TrySubmit([self, stop = ev->repost_stop_.get_token()] {
    // The wait comes first, so nothing is reposted until one full interval after creation. The
    // same interval serves as the minimum age of what is reposted.
    while (!utils::SleepUnlessStopped(kRepostInterval, stop)) {
      (void)self->RepostUnconfirmed(kRepostInterval);
    }
  });
  // The network is taken here, before the thread starts: the engine's teardown resets its own
  // copy while the thread may not have run yet.
  ev->batch_relay_ = workpool::Thread(
      "relay-batch", [self, net = engine->Context()->net] { self->BatchRelayLoop(net); });
  return ev;
}

// Takes back the raw pointer that New gave to the event list, then tells the loops to end. This
// also runs when Subscriber failed inside New, so Remove can be called for an object that was
// never added.
NetEvent::~NetEvent() {
  engine_->Context()->events->Remove(this);
  Stop();
}

network::Network* NetEvent::Net() const { return engine_->Context()->net.get(); }

Status NetEvent::Subscriber() {
  network::Network* net = Net();
  using HF = p2p::HandleFunc;
  struct Sub {
    QovarMessage::MessageType type;
    p2p::SubscriberValue value;
  };
  // Turns a member function into the callback form the network takes. The callback captures this,
  // so it may only be called while the NetEvent lives.
  auto bind = [this](HandleResult (NetEvent::*fn)(const std::shared_ptr<qcontext::QContext>&,
                                                  const MessagePtr&)) {
    return HF([this, fn](const std::shared_ptr<qcontext::QContext>& ctx, const MessagePtr& msg) {
      return (this->*fn)(ctx, msg);
    });
  };
  // The types sent to msg_chan_ must match the cases in HandleBroadcastBody: one queued here
  // without a case there ends in that switch's warning. The bound types skip the queue and its
  // handling budget.
  const std::vector<Sub> subs = {
      {QovarMessage::POSTTX, msg_chan_},
      {QovarMessage::SENDBLOCK, msg_chan_},
      {QovarMessage::BATCHPOSTTX, msg_chan_},
      {QovarMessage::NEW_BLOCKID, msg_chan_},
      {QovarMessage::GET_BLOCK, bind(&NetEvent::HandleGetBlock)},
      {QovarMessage::GET_BLOCKCHAINSTATUS, bind(&NetEvent::HandleGetChainStatus)},
      {QovarMessage::CONFIRM_BLOCKCHAINSTATUS, bind(&NetEvent::HandleConfirmChainStatus)},
      {QovarMessage::GET_BLOCK_HEADERS, bind(&NetEvent::HandleGetBlockHeaders)},
      {QovarMessage::GET_BLOCK_TXS, bind(&NetEvent::HandleGetBlockTxs)},
  };
  for (const Sub& s : subs) {
    auto sub = net->NewSubscriber(s.type, s.value);
    Status st = sub ? net->Register(sub) : Status::Error("new subscriber failed");
    if (!st.ok()) {
      log_->Error("register subscriber error", "type", QovarMessage::MessageType_Name(s.type),
                  "error", st.message());
      return Status(kErrRegisterSubscriber);
    }
  }
  log_->Trace("register subscriber succ");
  return Status::OK();
}

// ---- the loop

void NetEvent::Start() {
  {
    // Start blocks its caller until Stop is called. A second call while it runs returns at once,
    // and so does a call after Stop, because stop_ is never cleared.
    utils::MutexLock l(&mu_);
    if (stop_ || running_) return;
    running_ = true;
  }
  {
    // Each worker takes messages until Stop closes the queue; the pool joins them.
    workpool::Pool workers("broadcast", kBroadcastWorkers, kBroadcastWorkers);
    // Worker loops until the queue closes, so each task occupies one pool thread for the whole
    // run.
    for (int i = 0; i < kBroadcastWorkers; ++i) (void)workers.TrySubmit([this] { Worker(); });
    {
      utils::MutexLock l(&mu_);
      while (!stop_) cv_.Wait();
    }
    log_->Trace("wait for the processing message loop to end");
  }
  // The pool's scope has ended by now, so running_ turns false only after the workers are done.
  utils::MutexLock l(&mu_);
  running_ = false;
}

void NetEvent::Stop() {
  // This flag goes up before the queue is closed, so that a worker woken by Close, or one that
  // still gets a queued message, sees it and leaves.
  stopping_.store(true);
  repost_stop_.request_stop();
  {
    // The flag is set under the lock that Start holds when it tests it. Otherwise the signal could
    // fall between that test and the wait, and Start would sleep on.
    utils::MutexLock l(&mu_);
    stop_ = true;
  }
  cv_.SignalAll();
  msg_chan_->Close();
  {
    // The same reasoning holds for BatchRelayLoop, which has its own lock and condition.
    utils::MutexLock l(&batch_mu_);
    batch_stop_ = true;
  }
  batch_cv_.SignalAll();
}

void NetEvent::Worker() {
  // Messages still queued once Stop began are not handled.
  while (MessagePtr msg = msg_chan_->Get()) {
    if (stopping_.load()) return;
    HandleBroadcast(msg);
  }
}

bool NetEvent::SubmitRelay(const qcontext::QContext& ctx, const char* what,
                           std::function<void()> job) {
  if (stopping_.load()) return false;
  // Counted before the submit, because the job may run and count itself off before TrySubmit
  // returns. A refused job is counted off below, so the number always comes back to zero.
  relays_pending_.fetch_add(1);
  bool queued = relays_.TrySubmit([this, job = std::move(job)] {
    // A job that starts after Stop sends nothing but still lowers the count.
    if (!stopping_.load()) job();
    relays_pending_.fetch_sub(1);
  });
  if (!queued) {
    relays_pending_.fetch_sub(1);
    ctx.GetLog()->Warn("relay queue full, message dropped", "type", what);
  }
  return queued;
}

void NetEvent::Relay(const std::shared_ptr<qcontext::QContext>& ctx, MessagePtr msg) {
  // The name is read before msg is moved into the job. SubmitRelay uses the pointer only during
  // the call, so the local string lives long enough.
  const std::string type = QovarMessage::MessageType_Name(msg->header().type());
  // The job keeps the network: the engine may drop its own hold while relays are in flight.
  (void)SubmitRelay(*ctx, type.c_str(), [net = engine_->Context()->net, ctx, msg = std::move(msg)] {
    if (net) (void)net->SendMessage(*ctx, msg);
  });
}

void NetEvent::OnAdmitted(const qcontext::QContext& ctx, const std::string& bc_name,
                          const std::shared_ptr<const qldgpb::Transaction>& tx,
                          common::TxOrigin origin) {
  // A batch's handler relays the batch as one message once its transactions are in.
  if (origin == common::TxOrigin::kPeerBatch || !tx || stopping_.load()) return;
  // A node without peers (a chain of one) builds no message for no one.
  if (const auto& net = engine_->Context()->net; net && !net->MayReachPeers(bc_name)) return;
  auto log = ctx.GetLog();
  {
    // The lock covers the push and the count together, so BatchRelayLoop can't take an entry that
    // has not been counted yet.
    utils::MutexLock l(&batch_mu_);
    if (!batch_stop_ && batch_.size() < kRelayBacklog) {
      batch_.push_back(Admitted{bc_name, log ? log->GetLogId() : std::string(), tx});
      relays_pending_.fetch_add(1);
      // The loop sleeps only while the backlog is empty and then takes all of it, so only the
      // first entry needs to wake it.
      if (batch_.size() == 1) batch_cv_.Signal();
      return;
    }
  }
  // Reached when the backlog is full or the relay has stopped. The limiter is keyed by chain, so a
  // flood on one chain does not silence the line for another.
  if (backlog_refusals_.Allow(bc_name) && log) {
    log->Warn("relay queue full, message dropped", "type", "POSTTX");
  }
}

void NetEvent::BatchRelayLoop(const std::shared_ptr<network::Network>& net) {
  for (;;) {
    std::vector<Admitted> taken;
    {
      utils::MutexLock l(&batch_mu_);
      while (batch_.empty() && !batch_stop_) batch_cv_.Wait();
      // Stop drops what is still waiting. The entries are taken off the pending count here because
      // no send will do it.
      if (batch_stop_) {
        relays_pending_.fetch_sub(batch_.size());
        batch_.clear();
        return;
      }
      // Swapping empties the backlog in one step and lets the sending run without the lock, so a
      // slow network does not hold up admission.
      taken.swap(batch_);
    }
    // In admission order: runs of one chain, cut at kRelayBatchTxs or kRelayBatchBytes.
    size_t i = 0;
    while (i < taken.size()) {
      // A run starts with one transaction whatever its size, so one above the byte limit goes
      // alone and the loop always moves on. With a limit of 100 bytes and sizes 60, 50 and 40, the
      // first goes alone, as 110 is too much, and the other two go together at 90.
      size_t end = i + 1;
      uint64_t bytes = taken[i].tx->ByteSizeLong();
      while (end < taken.size() && end - i < kRelayBatchTxs &&
             taken[end].bc_name == taken[i].bc_name) {
        const uint64_t more = taken[end].tx->ByteSizeLong();
        if (bytes + more > kRelayBatchBytes) break;
        bytes += more;
        ++end;
      }
      MessagePtr msg;
      std::shared_ptr<logs::Logger> log;
      // A lone transaction keeps the log id it was admitted under. A batch mixes several, so it is
      // logged under the id in its own message header.
      if (end - i == 1) {
        msg = p2p::NewMessage(QovarMessage::POSTTX, taken[i].tx.get(),
                              {p2p::WithBCName(taken[i].bc_name), p2p::WithLogId(taken[i].log_id)});
        log = NewCtx(taken[i].log_id)->GetLog();
      } else {
        protos::Transactions txs;
        txs.mutable_txs()->Reserve(static_cast<int>(end - i));
        // The entries are shared and const, so they are copied into the message and not moved.
        for (size_t k = i; k < end; ++k) *txs.add_txs() = *taken[k].tx;
        msg = p2p::NewMessage(QovarMessage::BATCHPOSTTX, &txs, {p2p::WithBCName(taken[i].bc_name)});
        log = NewCtx(msg ? msg->header().logid() : std::string())->GetLog();
      }
      if (msg && net && !stopping_.load()) {
        qcontext::BaseCtx ctx(nullptr, log, timer::NewQTimer());
        (void)net->SendMessage(ctx, msg);
      }
      // Counted off whether or not the message was sent, one for each transaction in the run, as
      // OnAdmitted counted them.
      relays_pending_.fetch_sub(end - i);
      i = end;
    }
  }
}

// Returns how many messages were built, not how many were sent: the relay queue may refuse the
// job, and Stop may end it half way.
size_t NetEvent::RepostUnconfirmed(std::chrono::nanoseconds age) {
  // Received timestamps are compared as wall-clock nanoseconds, so the steady clock used for
  // timing elsewhere won't do here.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t before = now - age.count();
  std::vector<MessagePtr> msgs;
  for (const std::string& name : engine_->GetChains()) {
    auto chain = engine_->Get(name);
    if (!chain.ok()) continue;
    auto use = (*chain)->Use();
    if (!use.ok()) continue;
    // Pool order: a transaction comes after those it spends.
    for (const auto& tx : (*use)->state->GetUnconfirmedTx(false, 0)) {
      // With an age of 60 seconds, a transaction received 59 seconds ago is skipped and one
      // received exactly 60 seconds ago is sent.
      if (tx->received_timestamp() > before) continue;
      msgs.push_back(p2p::NewMessage(QovarMessage::POSTTX, tx.get(), {p2p::WithBCName(name)}));
    }
  }
  if (msgs.empty()) return 0;
  // Taken now because msgs is moved into the job below.
  const size_t n = msgs.size();
  auto ctx = NewCtx("");
  ctx->GetLog()->Debug("repost unconfirmed txs", "count", static_cast<int64_t>(n));
  // One job, sending in order: a peer sees a transaction before those that spend it.
  (void)SubmitRelay(*ctx, "POSTTX",
                    [this, net = engine_->Context()->net, ctx, msgs = std::move(msgs)] {
                      for (const MessagePtr& m : msgs) {
                        if (stopping_.load() || !net) return;
                        (void)net->SendMessage(*ctx, m);
                      }
                    });
  return n;
}

void NetEvent::HandleBroadcast(const MessagePtr& msg) {
  if (!msg) return;
  // Besides its inflation (taken inside Unmarshal), handling a body holds its decoded record
  // and a re-encoding of it: that much again, taken from the handling budget for the while.
  uint64_t plain = 0;
  if (!p2p::InflatedSize(*msg, &plain)) plain = 0;  // Unmarshal refuses it
  // A body that inflates to 3 MB takes 6 MB from the budget. One whose size can't be read costs
  // nothing and goes on to be refused and logged by its handler.
  const uint64_t cost = 2 * plain;
  const std::string peer = msg->header().from();
  // The budget is kept by sender. Give must get back the same peer and cost, which is why both are
  // held in locals across the handling.
  if (!handling_.Take(peer, cost)) {
    uint64_t held_back = 0;
    if (handling_refusals_.Allow(peer, &held_back)) {
      log_->Warn("broadcast dropped: handling budget used up", "from", peer, "bytes", cost, "inUse",
                 handling_.InUse(), "droppedSinceLastLine", held_back);
    }
    return;
  }
  HandleBroadcastBody(msg);
  handling_.Give(peer, cost);
}

void NetEvent::HandleBroadcastBody(const MessagePtr& msg) {
  auto ctx = NewCtx(msg->header().logid());
  const auto type = msg->header().type();
  const auto start = Clock::now();
  switch (type) {
    case QovarMessage::POSTTX:
      HandlePostTx(ctx, msg);
      break;
    case QovarMessage::SENDBLOCK:
      HandleSendBlock(ctx, msg);
      break;
    case QovarMessage::BATCHPOSTTX:
      HandleBatchPostTx(ctx, msg);
      break;
    case QovarMessage::NEW_BLOCKID:
      HandleNewBlockID(ctx, msg);
      break;
    // Returns before the histogram, so types without a handler add no label values to the metrics.
    default:
      ctx->GetLog()->Warn("received unregister request", "type",
                          QovarMessage::MessageType_Name(type));
      return;
  }
  metrics::CallMethodHistogram()
      .WithLabelValues({msg->header().bcname(), QovarMessage::MessageType_Name(type)})
      .Observe(metrics::Seconds(Clock::now() - start));
}

void NetEvent::WarnUnmarshal(const qcontext::QContext& ctx, const MessagePtr& msg, const char* what,
                             const Status& st) {
  // A flood of bad or over-budget bodies from one sender is one line per interval.
  uint64_t held_back = 0;
  // The key is the sender alone, so bad transactions, batches and blocks from one peer share the
  // same allowance of log lines.
  if (!unmarshal_refusals_.Allow(msg->header().from(), &held_back)) return;
  ctx.GetLog()->Warn(what, "error", st.message(), "from", msg->header().from(),
                     "refusedSinceLastLine", held_back);
}

// Logs the failure itself, so a caller that gets null just returns.
std::shared_ptr<common::Chain> NetEvent::ChainOf(const qcontext::QContext& ctx,
                                                 const MessagePtr& msg) {
  const std::string& bc = msg->header().bcname();
  auto chain = engine_->Get(bc);
  if (!chain.ok()) {
    ctx.GetLog()->Warn("chain not exist", "error", chain.status().message(), "bcName", bc);
    return nullptr;
  }
  return *chain;
}

// ---- transactions

Status NetEvent::PostTx(const qcontext::QContext& ctx, common::Chain& chain,
                        std::shared_ptr<qldgpb::Transaction> tx, common::TxOrigin origin) {
  Status check;
  if (!tx || tx->txid().empty()) {
    check = Status(kErrTxNil);
  } else {
    // The transaction goes on as its own encoding reads back, so that what is admitted is
    // exactly what travels on.
    std::string bytes;
    auto decoded = std::make_shared<qldgpb::Transaction>();
    if (!tx->SerializeToString(&bytes) || !decoded->ParseFromString(bytes)) {
      check = Status(kErrTxInvalid);
    } else {
      // Only this function's pointer is replaced. The caller's record is left as it was, and so
      // HandleBatchPostTx can move its own records into the relay message after admission.
      tx = std::move(decoded);
    }
  }
  if (!check.ok()) {
    ctx.GetLog()->Trace("PostTx validate param errror", "error", check.message());
    return common::More(common::kErrUnknown, check.message());
  }
  QC_ASSIGN_OR_RETURN(common::ChainUse cc, chain.Use());
  // A transaction that spends nothing is accepted only on a chain whose ledger runs without fees.
  if (tx->tx_inputs_size() == 0 && !cc->ledger->GetNoFee()) {
    ctx.GetLog()->Warn("TxInputs can not be null while need utxo");
    return Status(common::kErrTxNotEnough);
  }
  return chain.Admit(&ctx, std::move(tx), origin);
}

void NetEvent::HandlePostTx(const std::shared_ptr<qcontext::QContext>& ctx, const MessagePtr& msg) {
  auto tx = std::make_shared<qldgpb::Transaction>();
  if (Status st = p2p::Unmarshal(*msg, tx.get()); !st.ok()) {
    WarnUnmarshal(*ctx, msg, "handlePostTx Unmarshal request error", st);
    return;
  }
  auto chain = ChainOf(*ctx, msg);
  if (!chain) return;
  // Admission announces the transaction, and the announcement relays it.
  (void)PostTx(*ctx, *chain, std::move(tx));
}

void NetEvent::HandleBatchPostTx(const std::shared_ptr<qcontext::QContext>& ctx,
                                 const MessagePtr& msg) {
  protos::Transactions txs;
  if (Status st = p2p::Unmarshal(*msg, &txs); !st.ok()) {
    WarnUnmarshal(*ctx, msg, "handleBatchPostTx Unmarshal request error", st);
    return;
  }
  auto chain = ChainOf(*ctx, msg);
  if (!chain) return;
  std::vector<std::shared_ptr<qldgpb::Transaction>> batch;
  batch.reserve(static_cast<size_t>(txs.txs_size()));
  for (auto& t : *txs.mutable_txs()) {
    batch.push_back(std::make_shared<qldgpb::Transaction>(std::move(t)));
  }
  // Each transaction on its own: a refused one keeps none of the others out. The groups are
  // admitted side by side, so that their posts share the state's group writes instead of
  // waiting for one write each in turn; within a group, in batch order.
  const std::vector<std::vector<size_t>> groups = AdmissionGroups(batch);
  // Each index belongs to exactly one group and each group to one lane, so a result slot has a
  // single writer and needs no lock.
  std::vector<Status> results(batch.size());
  std::atomic<size_t> next{0};
  // Lanes draw the next group number from the shared counter until none are left, so a long group
  // holds up only its own lane. The results are read below without a lock, which needs RunEach to
  // return only after its lanes have ended.
  workpool::RunEach(batch_admit_, std::min(groups.size(), kBatchAdmitLanes), [&](size_t) {
    for (size_t g = next.fetch_add(1); g < groups.size(); g = next.fetch_add(1)) {
      for (size_t i : groups[g]) {
        results[i] = PostTx(*ctx, *chain, batch[i], common::TxOrigin::kPeerBatch);
      }
    }
  });
  // Only the admitted ones go on, in batch order, so that a batch every peer already holds
  // ends here.
  protos::Transactions admitted;
  int64_t refused = 0, repeats = 0;
  Status first;
  for (size_t i = 0; i < batch.size(); ++i) {
    const Status& st = results[i];
    if (st.ok()) {
      *admitted.add_txs() = std::move(*batch[i]);
      continue;
    }
    // Transactions the chain already has are normal in gossip. They are counted apart and do not
    // cause a warning by themselves.
    if (st.Is(common::kErrTxAlreadyExist)) {
      ++repeats;
      continue;
    }
    // Only the first refusal in batch order is kept for the log line; the rest show up in the
    // count.
    if (refused++ == 0) first = st;
  }
  if (refused > 0) {
    ctx->GetLog()->Warn("post tx error", "bcName", msg->header().bcname(), "error", first.message(),
                        "refused", refused, "repeats", repeats, "admitted",
                        static_cast<int64_t>(admitted.txs_size()));
  }
  if (admitted.txs_size() == 0) return;
  Relay(ctx, p2p::NewMessage(QovarMessage::BATCHPOSTTX, &admitted,
                             {p2p::WithBCName(msg->header().bcname())}));
}

// ---- blocks

Status NetEvent::SendBlock(const qcontext::QContext& ctx, common::Chain& chain,
                           const qldgpb::InternalBlock* block) {
  Status check;
  if (block == nullptr) {
    check = Status(kErrBlockNil);
  } else if (block->blockid().empty()) {
    check = Status(kErrBlockIDNil);
  }
  if (!check.ok()) {
    ctx.GetLog()->Trace("SendBlock validate param error", "error", check.message());
    return check;
  }
  QC_ASSIGN_OR_RETURN(common::ChainUse cc, chain.Use());
  // Only a block that passes the ledger's checks (id, tree, transactions, proposer's
  // signature) goes on to the chain and to the peers.
  if (!cc->ledger->VerifyBlock(*block, ctx.GetLog()->GetLogId())) {
    ctx.GetLog()->Warn("process block error", "error", kErrBlockUnverified.text, "blockId",
                       Hex(block->blockid()));
    return Status(kErrBlockUnverified);
  }
  Status st = chain.ProcBlock(&ctx, block);
  if (!st.ok()) {
    // The cast error only picks the log level: forbidden and parameter errors are traced, others
    // are warnings. The caller gets the original status.
    Status cast = common::CastErrorDefault(st, common::kErrUnknown);
    if (common::Equal(cast, Status(common::kErrForbidden))) {
      ctx.GetLog()->Trace("forbidden process block", "err", st.message());
    } else if (common::Equal(cast, Status(common::kErrParameter))) {
      ctx.GetLog()->Trace("process block param error", "err", st.message());
    } else {
      ctx.GetLog()->Warn("process block error", "error", st.message());
    }
    return st;
  }
  auto meta = cc->ledger->GetMeta();
  ctx.GetLog()->Info("SendBlock", "height", meta->trunk_height(), "last", Hex(meta->tip_blockid()),
                     "utxo", Hex(cc->state->GetLatestBlockid()), "genesis",
                     Hex(meta->root_blockid()));
  return Status::OK();
}

bool NetEvent::SeenBlock(const std::string& bcname, const std::string& id) {
  return seen_blocks_.Contains(bcname + "/" + id);
}

// The lookup and the insert happen under one lock, so when two threads bring the same block only
// one of them gets true.
bool NetEvent::ClaimBlock(const std::string& bcname, const std::string& id) {
  utils::MutexLock l(&seen_mu_);
  const std::string key = bcname + "/" + id;
  if (seen_blocks_.Contains(key)) return false;
  seen_blocks_.Add(key);
  return true;
}

void NetEvent::AcceptBlock(const std::shared_ptr<qcontext::QContext>& ctx, common::Chain& chain,
                           const qldgpb::InternalBlock& block, const MessagePtr& relay_as_is) {
  const std::string& bc = relay_as_is->header().bcname();
  // A cheap early exit that spares a repeated block the verification. It claims nothing, so two
  // threads may both pass it with the same block.
  if (SeenBlock(bc, block.blockid())) return;
  if (!SendBlock(*ctx, chain, &block).ok()) return;
  // Ids enter the seen set only once their block verified: a forgery carrying a real block's
  // id must not shut the genuine block out.
  if (!ClaimBlock(bc, block.blockid())) return;
  // An announcement is passed on as an announcement. A full block is passed on whole in mode 0,
  // and in other modes only its id goes out.
  if (relay_as_is->header().type() == QovarMessage::NEW_BLOCKID ||
      engine_->Context()->eng_cfg->block_broadcast_mode == 0) {
    Relay(ctx, relay_as_is);
    return;
  }
  // An announcement travels as a block with nothing but its id set, the form HandleNewBlockID
  // decodes.
  qldgpb::InternalBlock id_only;
  id_only.set_blockid(block.blockid());
  Relay(ctx, p2p::NewMessage(QovarMessage::NEW_BLOCKID, &id_only, {p2p::WithBCName(bc)}));
}

void NetEvent::HandleSendBlock(const std::shared_ptr<qcontext::QContext>& ctx,
                               const MessagePtr& msg) {
  qldgpb::InternalBlock block;
  if (Status st = p2p::Unmarshal(*msg, &block); !st.ok()) {
    WarnUnmarshal(*ctx, msg, "handleSendBlock Unmarshal request error", st);
    return;
  }
  auto chain = ChainOf(*ctx, msg);
  if (!chain) return;
  AcceptBlock(ctx, *chain, block, msg);
}

void NetEvent::HandleNewBlockID(const std::shared_ptr<qcontext::QContext>& ctx,
                                const MessagePtr& msg) {
  auto chain = ChainOf(*ctx, msg);
  if (!chain) return;
  qldgpb::InternalBlock announced;
  // An announcement that can't be decoded is not dropped here. It goes on to GetBlock, which logs
  // the error and refuses it.
  if (p2p::Unmarshal(*msg, &announced).ok() &&
      SeenBlock(msg->header().bcname(), announced.blockid())) {
    return;
  }
  // The fetch may wait on a slow peer: it runs on the fetch pool, so that no announcement holds
  // up the transactions and blocks behind it.
  const std::string peer = msg->header().from();
  if (!TakeFetchQuota(peer)) {
    uint64_t held_back = 0;
    if (fetch_refusals_.Allow(peer, &held_back)) {
      ctx->GetLog()->Warn("announced block dropped: fetch quota used up", "from", peer,
                          "droppedSinceLastLine", held_back);
    }
    return;
  }
  // Each quota taken is given back once: by the job when it ends, even if Stop made it skip the
  // fetch, or below when the pool refuses the job.
  if (!fetch_pool_->TrySubmit([this, msg, peer] {
        if (!stopping_.load()) FetchAnnounced(msg);
        GiveFetchQuota(peer);
      })) {
    GiveFetchQuota(peer);
  }
}

void NetEvent::FetchAnnounced(const MessagePtr& msg) {
  auto ctx = NewCtx(msg->header().logid());
  // The chain is looked up again by name, since it may have gone while the job waited in the pool.
  auto chain = ChainOf(*ctx, msg);
  if (!chain) return;
  auto block = GetBlock(*ctx, msg);
  if (!block.ok()) {
    qldgpb::InternalBlock announced;
    (void)p2p::Unmarshal(*msg, &announced);
    ctx->GetLog()->Warn("GetBlock error", "error", block.status().message(), "blockId",
                        Hex(announced.blockid()));
    return;
  }
  // The announcement, not the fetched block, is handed over for relaying, so peers receive just
  // the id.
  AcceptBlock(ctx, *chain, *block, msg);
}

bool NetEvent::TakeFetchQuota(const std::string& peer) {
  utils::MutexLock l(&fetch_mu_);
  // The lookup creates a zero entry for a new peer. If the shared limit then refuses it, the entry
  // is erased again, so the map holds only peers with fetches under way.
  int& mine = fetches_by_peer_[peer];
  if (mine >= kFetchesPerPeer || fetches_ >= kFetchQueue) {
    if (mine == 0) fetches_by_peer_.erase(peer);
    return false;
  }
  ++mine;
  ++fetches_;
  return true;
}

void NetEvent::GiveFetchQuota(const std::string& peer) {
  utils::MutexLock l(&fetch_mu_);
  auto it = fetches_by_peer_.find(peer);
  // The entry goes away with the peer's last fetch, which keeps the map from growing with each
  // peer ever seen.
  if (it != fetches_by_peer_.end() && --it->second <= 0) fetches_by_peer_.erase(it);
  if (fetches_ > 0) --fetches_;
}

// Counts running fetches as well as queued ones, because the quota is returned only after a fetch
// has ended.
size_t NetEvent::PendingFetches() {
  utils::MutexLock l(&fetch_mu_);
  return fetches_;
}

Result<qldgpb::InternalBlock> NetEvent::GetBlock(const qcontext::QContext& ctx,
                                                 const MessagePtr& msg) {
  auto log = ctx.GetLog();
  qldgpb::InternalBlock announced;
  if (Status st = p2p::Unmarshal(*msg, &announced); !st.ok()) {
    log->Warn("handleNewBlockID Unmarshal request error", "error", st.message());
    return Status(common::kErrParameter);
  }
  protos::BlockID req;
  req.set_bcname(msg->header().bcname());
  req.set_blockid(announced.blockid());
  req.set_need_content(true);
  auto get =
      p2p::NewMessage(QovarMessage::GET_BLOCK, &req,
                      {p2p::WithBCName(msg->header().bcname()), p2p::WithLogId(log->GetLogId())});
  // The gRPC transport names its sender by multiaddress but dials peers by host:port. The
  // sender's own word picks among the peers this node knows; it never adds one.
  std::string peer = msg->header().from();
  if (!peer.empty() && peer.front() == '/') {
    if (auto ma = p2p::ParseMultiaddr(peer); ma.ok()) {
      if (auto dial = p2p::ToDialForm(*ma); dial.ok()) peer = dial->host_port;
    }
  }
  std::vector<p2p::OptionFunc> opts;  // none: the peers the transport knows
  if (!peer.empty()) {
    const protos::PeerInfo known = Net()->PeerInfo();
    for (const auto& p : known.peer()) {
      // With no match, opts stays empty and the request goes to the peers the transport knows, not
      // to the sender's claimed address.
      if (p.address() == peer || p.id() == peer) {
        opts = {p2p::WithPeerIDs({peer})};
        break;
      }
    }
  }
  auto deadline = qcontext::WithDeadline(
      nullptr, logvane::SystemClock()->Now() +
                   std::chrono::duration_cast<logvane::TimePoint::duration>(kFetchDeadline));
  auto fetch_ctx = qcontext::WithNewContext(ctx, deadline.ctx);
  auto replies = Net()->SendMessageWithResponse(*fetch_ctx, get, opts);
  if (!replies.ok()) return Status(common::kErrSendMessageFailed);
  // The first usable reply wins. One with an error, an undecodable body or another block's id is
  // logged and skipped, so it does not spoil a good reply behind it.
  for (const MessagePtr& r : *replies) {
    if (r->header().errortype() != QovarMessage::SUCCESS) {
      log->Warn("GetBlock response error", "errorType",
                QovarMessage::ErrorType_Name(r->header().errortype()), "from", r->header().from());
      continue;
    }
    protos::BlockInfo info;
    if (Status st = p2p::Unmarshal(*r, &info); !st.ok()) {
      log->Warn("GetBlock unmarshal error", "error", st.message(), "from", r->header().from());
      continue;
    }
    // Only the id is compared here. Whether the contents really belong to that id is checked
    // later, when AcceptBlock calls SendBlock.
    if (info.block().blockid() != announced.blockid()) {
      log->Warn("GetBlock response error", "error", kErrAnnouncedIdMismatch.text, "from",
                r->header().from());
      continue;
    }
    return std::move(*info.mutable_block());
  }
  return Status(common::kErrNetworkNoResponse);
}

uint64_t NetEvent::MaxReplyBytes() const {
  const uint64_t max = Net()->Context()->P2PConf().MaxMessageBytes();
  // The numbers are unsigned, so a limit below the reserve must give zero and not wrap round to a
  // huge size. A limit of 100 with a reserve of 30 leaves 70, while a limit of 20 leaves 0.
  return max > kEnvelopeReserve ? max - kEnvelopeReserve : 0;
}

}  // namespace qchain::qovaros::net
