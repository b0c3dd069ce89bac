// The engine's side of the peer network: the broadcast messages (POSTTX, BATCHPOSTTX,
// SENDBLOCK, NEW_BLOCKID) that the dispatcher puts into one queue, drained by a fixed pool of
// workers; and the handlers of the sync protocol (GET_BLOCK, GET_BLOCKCHAINSTATUS,
// CONFIRM_BLOCKCHAINSTATUS, GET_BLOCK_HEADERS, GET_BLOCK_TXS) that the dispatcher calls.
//
//   QC_ASSIGN_OR_RETURN(auto ev, net::NetEvent::New(engine));   // subscribes at once
//   workpool::Thread loop("netevent-loop", [&] { ev->Start(); });
//   ...; ev->Stop(); loop.Join();
//
// It is the engine's one relay: it listens to the chains' "admitted" announcements and sends
// the admitted transactions on in admission order (one alone as POSTTX under its request's log
// id; those admitted while the relay was busy as BATCHPOSTTX of each chain, a few thousand at
// most each), relays blocks once they verified, and every kRepostInterval
// sends again the transactions that stayed unconfirmed that long (a node cut off from its
// peers for a while gets its transactions out after the heal; receivers drop repeats). All
// relays run on one bounded executor owned here. A block id is handled once within a minute,
// and a fetched block must carry the id it was announced with. Blocks pushed by peers are never
// applied: the miner pulls blocks. All methods are safe to call from any thread; the engine
// must outlive the NetEvent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kernel/engines/qovaros/common/context.h"
#include "kernel/engines/qovaros/common/expiry_cache.h"
#include "kernel/network/network.h"
#include "kernel/network/p2p/budget.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"
#include "lib/workpool/workpool.h"

namespace qchain::qovaros::net {

using network::p2p::HandleResult;
using network::p2p::MessagePtr;

inline constexpr ErrorCode kErrTxNil{"validation error: validatePostTx TxStatus.Tx can't be null"};
inline constexpr ErrorCode kErrTxInvalid{"validation error: tx info is invaild"};
inline constexpr ErrorCode kErrBlockNil{
    "validation error: validateSendBlock Block.Block can't be null"};
inline constexpr ErrorCode kErrBlockIDNil{
    "validation error: validateSendBlock Block.Blockid can't be null"};
inline constexpr ErrorCode kErrNewNetEventParam{"new net event failed because param error"};
inline constexpr ErrorCode kErrNewNetEventSubscriber{
    "new net event failed because register subscriber error"};
inline constexpr ErrorCode kErrRegisterSubscriber{"register subscriber failed"};
inline constexpr ErrorCode kErrBadInputHeight{"bad input height"};
inline constexpr ErrorCode kErrBadTxIndex{"bad tx index"};
inline constexpr ErrorCode kErrTooManyTxIndexes{"more tx indexes than the block holds"};
inline constexpr ErrorCode kErrReplyTooLarge{"reply would exceed the maximum message size"};
inline constexpr ErrorCode kErrBlockUnverified{"block verification failed"};
inline constexpr ErrorCode kErrAnnouncedIdMismatch{"fetched block id is not the announced one"};

inline constexpr size_t kMsgChanSize = 50000;
// Encoded bytes the broadcast queue holds: in all, and per sender (one largest message and a
// quarter, so that a full block always fits).
inline constexpr network::p2p::BudgetLimits kMsgChanBytes{uint64_t{384} << 20, uint64_t{160} << 20};
inline constexpr int kBroadcastWorkers = 8;
// Threads that admit the transactions of BATCHPOSTTX messages beside their broadcast workers,
// and how many take part in one batch (its worker among them).
inline constexpr size_t kBatchAdmitters = 8;
inline constexpr size_t kBatchAdmitLanes = 8;
inline constexpr int kRelayWorkers = 4;
inline constexpr size_t kRelayQueueSize = 10000;
// Admitted transactions waiting for the relay, and the most one BATCHPOSTTX carries.
inline constexpr size_t kRelayBacklog = 100000;
inline constexpr size_t kRelayBatchTxs = 2000;
inline constexpr uint64_t kRelayBatchBytes = uint64_t{2} << 20;
// Most headers one GET_BLOCK_HEADERS answer holds.
inline constexpr int64_t kMaxHeadersPerReply = 10;
// Room left in a reply for the envelope around its body.
inline constexpr uint64_t kEnvelopeReserve = 64 * 1024;
// Block ids claimed recently: for a minute, and at most about 16k of them.
inline constexpr std::chrono::seconds kSeenBlockExpiry{60};
inline constexpr size_t kSeenBlockCapacity = size_t{1} << 14;
// Decoded broadcast bodies being handled, counted twice (the record and its re-encoding): in
// all, and per sender.
inline constexpr network::p2p::BudgetLimits kHandlingBytes{uint64_t{640} << 20,
                                                           uint64_t{288} << 20};
// Blocks announced by NEW_BLOCKID are fetched on a pool of their own, never on the broadcast
// workers: at most kFetchesPerPeer waiting or running per announcing peer and kFetchQueue in
// all, each with a deadline of kFetchDeadline.
inline constexpr int kFetchWorkers = 2;
inline constexpr size_t kFetchQueue = 64;
inline constexpr int kFetchesPerPeer = 4;
inline constexpr std::chrono::seconds kFetchDeadline{3};
// How long a transaction stays unconfirmed before it is sent to the peers again, and how often
// the pools are looked at for such transactions.
inline constexpr std::chrono::seconds kRepostInterval{10};

class NetEvent final : public common::ChainListener {
 public:
  // Subscribes the engine's network; fails with kErrNewNetEventParam or
  // kErrNewNetEventSubscriber.
  static Result<std::unique_ptr<NetEvent>> New(common::Engine* engine);
  ~NetEvent() override;
  NetEvent(const NetEvent&) = delete;
  NetEvent& operator=(const NetEvent&) = delete;

  // Runs the workers on their own threads and returns once Stop was called and they ended.
  // Messages still queued then are not handled.
  void Start() EXCLUDES(mu_);
  void Stop() EXCLUDES(mu_);

  Status Subscriber();

  // A transaction from a peer, checked and admitted by the chain (which announces it, and so
  // has it relayed unless it came in a batch).
  Status PostTx(const qcontext::QContext& ctx, common::Chain& chain,
                std::shared_ptr<qldgpb::Transaction> tx,
                common::TxOrigin origin = common::TxOrigin::kPeer);

  // The relay of an admitted transaction: queued for the batching relay (dropped, and logged,
  // when kRelayBacklog wait already).
  void OnAdmitted(const qcontext::QContext& ctx, const std::string& bc_name,
                  const std::shared_ptr<const qldgpb::Transaction>& tx,
                  common::TxOrigin origin) override;
  // Sends again, in pool order, every transaction of every chain that has been unconfirmed for
  // at least `age`; one job on the relay executor. The count of transactions handed over.
  size_t RepostUnconfirmed(std::chrono::nanoseconds age);
  // A block from a peer: form, ledger verification, then the chain's ProcBlock.
  Status SendBlock(const qcontext::QContext& ctx, common::Chain& chain,
                   const qldgpb::InternalBlock* block);
  // The block announced by a NEW_BLOCKID, asked of the announcing peer when this node knows it
  // as a peer, else of the peers it knows; an address written in the envelope is never
  // dialled. The answer's id is the announced one; the exchange ends within kFetchDeadline.
  Result<qldgpb::InternalBlock> GetBlock(const qcontext::QContext& ctx, const MessagePtr& msg);

  // One broadcast message, as a worker handles it.
  void HandleBroadcast(const MessagePtr& msg);

  HandleResult HandleGetBlock(const std::shared_ptr<qcontext::QContext>& ctx,
                              const MessagePtr& msg);
  HandleResult HandleGetChainStatus(const std::shared_ptr<qcontext::QContext>& ctx,
                                    const MessagePtr& msg);
  HandleResult HandleConfirmChainStatus(const std::shared_ptr<qcontext::QContext>& ctx,
                                        const MessagePtr& msg);
  HandleResult HandleGetBlockHeaders(const std::shared_ptr<qcontext::QContext>& ctx,
                                     const MessagePtr& msg);
  HandleResult HandleGetBlockTxs(const std::shared_ptr<qcontext::QContext>& ctx,
                                 const MessagePtr& msg);

  // Relays handed to the relay executor or the batching relay and not yet sent or dropped
  // (for tests).
  size_t PendingRelays() const { return relays_pending_.load(); }
  // Announced blocks waiting for or being fetched (for tests).
  size_t PendingFetches() EXCLUDES(fetch_mu_);

 private:
  explicit NetEvent(common::Engine* engine);

  void HandleBroadcastBody(const MessagePtr& msg);
  void WarnUnmarshal(const qcontext::QContext& ctx, const MessagePtr& msg, const char* what,
                     const Status& st);
  void HandlePostTx(const std::shared_ptr<qcontext::QContext>& ctx, const MessagePtr& msg);
  // Admits every transaction of the batch it can (a refused one does not keep out those after
  // it) and relays the admitted ones as a new BATCHPOSTTX.
  void HandleBatchPostTx(const std::shared_ptr<qcontext::QContext>& ctx, const MessagePtr& msg);
  void HandleSendBlock(const std::shared_ptr<qcontext::QContext>& ctx, const MessagePtr& msg);
  void HandleNewBlockID(const std::shared_ptr<qcontext::QContext>& ctx, const MessagePtr& msg);
  // The chain of a broadcast message, logging "chain not exist" when absent.
  std::shared_ptr<common::Chain> ChainOf(const qcontext::QContext& ctx, const MessagePtr& msg);
  // Verifies a pushed block, hands it to the chain and relays it once.
  void AcceptBlock(const std::shared_ptr<qcontext::QContext>& ctx, common::Chain& chain,
                   const qldgpb::InternalBlock& block, const MessagePtr& relay_as_is);
  // Fetches an announced block and accepts it, on the fetch pool.
  void FetchAnnounced(const MessagePtr& msg);
  bool TakeFetchQuota(const std::string& peer) EXCLUDES(fetch_mu_);
  void GiveFetchQuota(const std::string& peer) EXCLUDES(fetch_mu_);
  bool SeenBlock(const std::string& bcname, const std::string& id);
  // Claims the id for this handler: false when another one handled it first.
  bool ClaimBlock(const std::string& bcname, const std::string& id) EXCLUDES(seen_mu_);
  void Relay(const std::shared_ptr<qcontext::QContext>& ctx, MessagePtr msg);
  // Queues `job` on the relay executor; false (and logged) when it is full or stopping.
  bool SubmitRelay(const qcontext::QContext& ctx, const char* what, std::function<void()> job);
  void Worker();
  // The batching relay's loop: takes what waits and sends it in order until Stop.
  void BatchRelayLoop(const std::shared_ptr<network::Network>& net) EXCLUDES(batch_mu_);
  network::Network* Net() const;
  uint64_t MaxReplyBytes() const;

  common::Engine* engine_;
  std::shared_ptr<logs::Logger> log_;
  std::shared_ptr<network::p2p::MessageQueue> msg_chan_;
  std::atomic<bool> stopping_{false};

  utils::Mutex mu_;
  utils::CondVar cv_{&mu_};
  bool stop_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;

  utils::Mutex seen_mu_;             // makes ClaimBlock's look-up and insertion one step
  common::ExpiryCache seen_blocks_;  // locks itself

  network::p2p::ByteBudget handling_{kHandlingBytes};
  network::p2p::LogLimiter handling_refusals_{std::chrono::seconds(10)};
  network::p2p::LogLimiter unmarshal_refusals_{std::chrono::seconds(10)};

  utils::Mutex fetch_mu_;
  std::map<std::string, int> fetches_by_peer_ GUARDED_BY(fetch_mu_);  // only peers with some
  size_t fetches_ GUARDED_BY(fetch_mu_) = 0;
  network::p2p::LogLimiter fetch_refusals_{std::chrono::seconds(10)};
  struct Admitted {
    std::string bc_name;
    std::string log_id;
    std::shared_ptr<const qldgpb::Transaction> tx;
  };
  utils::Mutex batch_mu_;
  utils::CondVar batch_cv_{&batch_mu_};
  std::vector<Admitted> batch_ GUARDED_BY(batch_mu_);
  bool batch_stop_ GUARDED_BY(batch_mu_) = false;
  network::p2p::LogLimiter backlog_refusals_{std::chrono::seconds(10)};
  // The executors go first (the fetch pool before the relay ones, whose relays its tasks may
  // queue), joining their threads while the rest is still whole.
  std::atomic<size_t> relays_pending_{0};
  std::stop_source repost_stop_;
  workpool::Pool relays_{"relay", kRelayWorkers, kRelayQueueSize};
  workpool::Pool repost_timer_{"repost", 1, 1};
  std::unique_ptr<workpool::Pool> fetch_pool_;
  workpool::Pool batch_admit_{"batch-admit", kBatchAdmitters, 0};
  workpool::Thread batch_relay_;
};

}  // namespace qchain::qovaros::net
