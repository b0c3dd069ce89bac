/*
 * Delivers one chain's trunk blocks to a subscriber in height order, either blocking through Next
 * or without waiting through TryNext and OnReady. The router picks a topic by subscribe type; the
 * topic decodes the filter, resolves the chain to a block store, and wraps a plain height iterator
 * in one that filters its blocks. The chain manager and its block stores share one registry of
 * armed calls, fed by the engine's "connected" announcements. A wait first arms a call there and
 * then checks the height, so no block slips between the two. Wakes run with no lock held here,
 * because they may re-enter the iterator.
 */
#include "kernel/engines/qovaros/event/event.h"

#include <atomic>
#include <charconv>
#include <chrono>

#include "bcs/ledger/qledger/state/engine/state.h"
#include "kernel/engines/qovaros/common/errors.h"
#include "kernel/engines/qovaros/event/filter.h"
#include "lib/utils/mutex.h"

namespace qchain::qovaros::event {
namespace {

constexpr auto kRetryMissingBlock = kRetryPause;

// A call made at most once, whichever of several announcers comes first.
class OnceCall {
 public:
  explicit OnceCall(std::function<void()> fn) : fn_(std::move(fn)) {}
  void operator()() {
    // The exchange is atomic, so when the height announcement and the chain's stop race on two
    // threads, one of them reads false and calls fn_, and the other reads true and does nothing.
    if (!done_.exchange(true)) fn_();
  }

 private:
  std::atomic<bool> done_{false};
  std::function<void()> fn_;
};

// The engine's "connected" announcements, as the block stores wait for them: calls armed per
// chain and target height, made (outside the lock) by the first announcement at or above it.
class ConnectedWatches final : public common::ChainListener {
 public:
  uint64_t Watch(const std::string& chain, int64_t height, std::function<void()> fn)
      EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    // Ids start at 1 and are shared by all chains, so an id is not reused after its call was made
    // or cancelled.
    const uint64_t id = ++last_id_;
    chains_[chain].emplace(id, Armed{height, std::move(fn)});
    return id;
  }
  // Does nothing when the call was already made, since OnConnected removes what it takes. A call
  // that OnConnected has moved out but not yet run can't be recalled here, so an armed function
  // must own what it touches, as the shared OnceCall in ConnectedWatch does.
  void Cancel(const std::string& chain, uint64_t id) EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    auto it = chains_.find(chain);
    if (it == chains_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) chains_.erase(it);
  }
  void OnConnected(const std::string& bc_name, std::string_view, int64_t height) override
      EXCLUDES(mu_) {
    std::vector<std::function<void()>> due;
    {
      utils::MutexLock l(&mu_);
      auto it = chains_.find(bc_name);
      if (it == chains_.end()) return;
      for (auto w = it->second.begin(); w != it->second.end();) {
        // The test is "at or above", since an announcement need not name the exact height armed.
        // With calls armed at 5, 7 and 9, an announcement of 7 takes the first two and leaves 9
        // armed.
        if (w->second.height <= height) {
          due.push_back(std::move(w->second.fn));
          w = it->second.erase(w);
        } else {
          ++w;
        }
      }
      if (it->second.empty()) chains_.erase(it);
    }
    // Runs after the lock is released: a woken subscriber may arm its next height or drop its
    // watch on this same thread, and both take mu_.
    for (auto& fn : due) fn();
  }

 private:
  struct Armed {
    int64_t height;
    std::function<void()> fn;
  };
  utils::Mutex mu_;
  uint64_t last_id_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::map<uint64_t, Armed>, std::less<>> chains_ GUARDED_BY(mu_);
};

// A wait for a "connected" at a height and for the chain's stop.
class ConnectedWatch final : public BlockStore::Watch {
 public:
  // The initializers run in member order, and id_ depends on it: it uses watches_ and name_, which
  // must be set by then. If the chain has already stopped, building on_stop_ runs the wake at
  // once, inside this constructor. The two sources share one OnceCall, so the subscriber is woken
  // once even when both fire.
  ConnectedWatch(std::shared_ptr<common::Chain> chain, std::shared_ptr<ConnectedWatches> watches,
                 std::string name, int64_t height, const std::shared_ptr<OnceCall>& wake)
      : chain_(std::move(chain)),
        watches_(std::move(watches)),
        name_(std::move(name)),
        id_(watches_->Watch(name_, height, [wake] { (*wake)(); })),
        on_stop_(chain_->StopToken(), [wake] { (*wake)(); }) {}
  ~ConnectedWatch() override { watches_->Cancel(name_, id_); }

 private:
  const std::shared_ptr<common::Chain> chain_;
  const std::shared_ptr<ConnectedWatches> watches_;
  const std::string name_;
  const uint64_t id_;
  // Declared last, so it is destroyed first, while chain_ is still held. Its destructor waits for
  // a stop callback that is running on another thread.
  std::stop_callback<std::function<void()>> on_stop_;
};

// A signed 64-bit decimal, as the texts of a block range hold it.
Result<int64_t> ParseHeight(const std::string& text) {
  std::string_view s = text;
  // std::from_chars does not accept a leading plus sign, so it is dropped here: "+12" gives 12.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "12x" is a syntax error because parsing ends at the x. Out
  // of range is let through to the next test, since from_chars still moves past all the digits
  // then: "9223372036854775808", one above the largest int64_t, reports a range error and not a
  // syntax error.
  if (s.empty() || (s[0] == '-' && s.size() == 1) || end != s.data() + s.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Status::Error("parsing \"" + text + "\": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    return Status::Error("parsing \"" + text + "\": value out of range");
  }
  return v;
}

// Each read takes a use of the chain for its own length; a wait holds none, so a stopping
// chain never waits for its subscribers, and its stop ends their waits. Waits end on the
// engine's "connected" announcements, which `watches` hears.
class BlockStoreImpl final : public BlockStore {
 public:
  BlockStoreImpl(std::shared_ptr<common::Chain> chain, std::string name,
                 std::shared_ptr<ConnectedWatches> watches)
      : chain_(std::move(chain)), name_(std::move(name)), watches_(std::move(watches)) {}

  Result<ledger::BlockPtr> QueryBlockByHeight(int64_t height) override {
    QC_ASSIGN_OR_RETURN(common::ChainUse use, chain_->Use());
    return use->ledger->QueryBlockByHeight(height);
  }
  Result<int64_t> TipBlockHeight() override {
    QC_ASSIGN_OR_RETURN(common::ChainUse use, chain_->Use());
    auto meta = use->ledger->GetMeta();
    // Only the header is asked for, as the height is all that is needed from the tip.
    QC_ASSIGN_OR_RETURN(ledger::BlockPtr tip, use->ledger->QueryBlockHeader(meta->tip_blockid()));
    return tip->height();
  }
  std::optional<int64_t> WaitBlockHeight(int64_t height, std::stop_token stop) override {
    struct Signal {
      utils::Mutex mu;
      utils::CondVar cv{&mu};
      bool woken GUARDED_BY(mu) = false;
      void Wake() EXCLUDES(mu) {
        utils::MutexLock l(&mu);
        woken = true;
        cv.SignalAll();
      }
    };
    // Each round uses a new Signal, because the old one stays woken. The callbacks share ownership
    // of it, so a late wake still finds a live object, and the flag keeps a wake that arrives
    // before the wait begins. For height 10, a tip that reaches 10 and falls back to 9 before the
    // check below leads to another round.
    for (;;) {
      auto sig = std::make_shared<Signal>();
      std::stop_callback on_caller(stop, [sig] { sig->Wake(); });
      std::unique_ptr<Watch> w = OnHeight(height, [sig] { sig->Wake(); });
      {
        utils::MutexLock l(&sig->mu);
        while (!sig->woken) sig->cv.Wait();
      }
      // Tested before the height, so a round in which the stop and the block both arrive ends
      // without a height.
      if (stop.stop_requested() || Stopped()) return std::nullopt;
      if (ReachedHeight(height)) return height;
      // A walk back moved the tip below the height again before it was read.
    }
  }
  bool Stopped() override { return chain_->StopToken().stop_requested(); }
  bool ReachedHeight(int64_t height) override {
    auto use = chain_->Use();
    if (!use.ok()) return false;
    // The state is asked with a stop already requested, which turns its waiting call into a plain
    // test of the present height. A chain that can't be used any more counts as not reached;
    // callers tell that case apart with Stopped.
    std::stop_source now;
    now.request_stop();
    return (*use)->state->WaitBlockHeight(height, now.get_token()).has_value();
  }
  std::unique_ptr<Watch> OnHeight(int64_t height, std::function<void()> wake) override {
    auto once = std::make_shared<OnceCall>(std::move(wake));
    auto w = std::make_unique<ConnectedWatch>(chain_, watches_, name_, height, once);
    // Armed first, then looked at: a block connected in between is seen by one or the other.
    if (Stopped() || ReachedHeight(height)) (*once)();
    return w;
  }

 private:
  const std::shared_ptr<common::Chain> chain_;
  const std::string name_;
  const std::shared_ptr<ConnectedWatches> watches_;
};

// Listens to the engine's announcements from construction to destruction.
class EngineChains final : public ChainManager {
 public:
  explicit EngineChains(common::Engine* engine) : engine_(engine) {
    // The registry is passed as a raw pointer, so the destructor has to remove it again, and the
    // engine must still exist at that point. watches_ is already built here, as default member
    // initializers run before the constructor body.
    if (Events() != nullptr) Events()->Add(watches_.get());
  }
  ~EngineChains() override {
    if (Events() != nullptr) Events()->Remove(watches_.get());
  }
  Result<std::shared_ptr<BlockStore>> GetBlockStore(std::string_view name) override {
    auto chain = engine_ == nullptr
                     ? Result<std::shared_ptr<common::Chain>>(Status::Error("no engine"))
                     : engine_->Get(name);
    // A missing engine, a failed lookup and a null chain all give the same coded error, so callers
    // have one case to handle.
    if (!chain.ok() || !*chain) {
      return Status::Coded(common::kErrChainNotExist, "chain " + std::string(name) + " not found");
    }
    return std::shared_ptr<BlockStore>(
        std::make_shared<BlockStoreImpl>(*chain, std::string(name), watches_));
  }

 private:
  common::ChainEvents* Events() const {
    if (engine_ == nullptr || engine_->Context() == nullptr) return nullptr;
    return engine_->Context()->events.get();
  }

  common::Engine* engine_;
  const std::shared_ptr<ConnectedWatches> watches_ = std::make_shared<ConnectedWatches>();
};

// The trunk blocks from a start height to an exclusive end (-1: none), one per Next.
class BlockIterator {
 public:
  BlockIterator(int64_t start, int64_t end, std::shared_ptr<BlockStore> store)
      : curr_(start), end_(end), store_(std::move(store)) {}

  bool Next() {
    if (closed_.load() && !err_.ok()) return false;
    // The end is exclusive: start 5 and end 8 give 5, 6 and 7, then false with err_ still OK. A
    // start at or past the end yields nothing and does not wait.
    if (end_ != -1 && curr_ >= end_) return false;
    auto b = Fetch(curr_);
    if (!b.ok()) {
      err_ = b.status();
      return false;
    }
    block_ = std::move(*b);
    ++curr_;
    return true;
  }
  void Close() {
    // Set before the stop is requested, so that a Fetch woken by the stop sees the close and
    // leaves its loop. It is also set before wake_ is taken: an OnReady that stores its wake too
    // late for this call to find it will see closed_ and fire by itself.
    closed_.store(true);
    stop_.request_stop();
    std::function<void()> wake;
    {
      utils::MutexLock l(&wake_mu_);
      wake = std::move(wake_);
      wake_ = nullptr;
    }
    if (wake) wake();
  }
  Iterator::Step TryNext() {
    using Step = Iterator::Step;
    if (closed_.load()) {
      err_ = Status(kErrFetchClosed);
      return Step::kEnd;
    }
    if (end_ != -1 && curr_ >= end_) return Step::kEnd;
    // False also covers a chain that has stopped, hence the second question. Only a chain still
    // running answers kWait; a stopped one ends the iteration with an error.
    if (!store_->ReachedHeight(curr_)) {
      if (!store_->Stopped()) return Step::kWait;
      err_ = Status(common::kErrChainNotExist);
      return Step::kEnd;
    }
    auto b = store_->QueryBlockByHeight(curr_);
    if (!b.ok()) {
      // The state reached the height before the ledger holds its trunk block.
      if (b.status().Is(ledger::kErrBlockNotExist)) return Step::kRetryLater;
      err_ = b.status();
      return Step::kEnd;
    }
    block_ = std::move(*b);
    ++curr_;
    return Step::kItem;
  }
  void OnReady(std::function<void()> wake) {
    // One pending wake at a time: the store's (height or stop) or Close's, whichever is first.
    // The wake may run the next TryNext and OnReady at once on another thread; a later
    // OnReady's watch is never replaced by this one's.
    auto fire = std::make_shared<OnceCall>(std::move(wake));
    uint64_t gen = 0;
    {
      utils::MutexLock l(&wake_mu_);
      gen = ++wake_gen_;
      wake_ = [fire] { (*fire)(); };
    }
    // Read after wake_ is stored, the reverse of the order in Close. Whichever side comes second
    // sees the other, so a close can't leave the caller without its wake.
    if (closed_.load()) {
      (*fire)();
      return;
    }
    std::unique_ptr<BlockStore::Watch> w = store_->OnHeight(curr_, [fire] { (*fire)(); });
    {
      utils::MutexLock l(&wake_mu_);
      // OnHeight may have fired already and let another thread run the next OnReady. If this call
      // took generation 1 and that one 2, the test fails here and generation 2 keeps its watch.
      // The dropped watch must be destroyed outside the lock: its destructor can wait for a stop
      // callback on another thread, which may itself be inside OnReady waiting for wake_mu_.
      if (gen == wake_gen_) std::swap(w, watch_);
    }
    // `w` now holds what is dropped, outside the lock.
  }
  const ledger::BlockPtr& block() const { return block_; }
  const Status& error() const { return err_; }

 private:
  Result<ledger::BlockPtr> Fetch(int64_t height) {
    while (!closed_.load()) {
      if (!store_->WaitBlockHeight(height, stop_.get_token())) {
        // No height means a close, a stopped chain or neither, tested in that order, so a close
        // during shutdown is reported as a close. In the last case the wait is simply repeated.
        if (closed_.load()) break;
        if (store_->Stopped()) return Status(common::kErrChainNotExist);
        continue;
      }
      auto b = store_->QueryBlockByHeight(height);
      if (b.ok()) return b;
      if (!b.status().Is(ledger::kErrBlockNotExist)) return b.status();
      // The state reached the height before the ledger holds its trunk block.
      utils::SleepUnlessStopped(kRetryMissingBlock, stop_.get_token());
    }
    return Status(kErrFetchClosed);
  }

  // The position, the block and the error have no lock: they belong to the task that iterates, and
  // Close, which may run on another thread, touches none of them.
  int64_t curr_;
  const int64_t end_;
  std::shared_ptr<BlockStore> store_;
  ledger::BlockPtr block_;
  std::atomic<bool> closed_{false};
  std::stop_source stop_;
  Status err_;
  utils::Mutex wake_mu_;
  std::function<void()> wake_ GUARDED_BY(wake_mu_);  // Close's way to the pending wake
  std::unique_ptr<BlockStore::Watch> watch_ GUARDED_BY(wake_mu_);
  uint64_t wake_gen_ GUARDED_BY(wake_mu_) = 0;
};

class FilteredBlockIterator final : public Iterator {
 public:
  FilteredBlockIterator(std::unique_ptr<BlockIterator> biter, std::unique_ptr<BlockFilter> filter)
      : biter_(std::move(biter)), filter_(std::move(filter)) {}

  void Close() override {
    // Set before the inner close, which may run the pending wake on this thread. A TryNext called
    // from that wake then finds the iterator closed and ends without an error.
    closed_.store(true);
    biter_->Close();
  }
  // Points into this iterator, so the next item overwrites it; a caller that needs it longer must
  // copy it. After kWait or kRetryLater it still shows the previous item.
  const google::protobuf::Message* Data() override { return has_block_ ? &block_ : nullptr; }
  Status Error() override { return err_; }
  bool Next() override {
    // A failure is final: once err_ is set, later calls return false without asking the inner
    // iterator again.
    if (closed_.load() || !err_.ok()) return false;
    if (biter_->Next()) {
      block_ = filter_->ToFilteredBlock(*biter_->block());
      has_block_ = true;
      return true;
    }
    err_ = biter_->error();
    block_.Clear();
    has_block_ = false;
    return false;
  }
  Step TryNext() override {
    if (closed_.load() || !err_.ok()) return Step::kEnd;
    const Step s = biter_->TryNext();
    if (s == Step::kItem) {
      block_ = filter_->ToFilteredBlock(*biter_->block());
      has_block_ = true;
    } else if (s == Step::kEnd) {
      // Closed by our own Close: an end, not a failure (as Next answers).
      err_ = closed_.load() ? Status() : biter_->error();
      block_.Clear();
      has_block_ = false;
    }
    return s;
  }
  void OnReady(std::function<void()> wake) override { biter_->OnReady(std::move(wake)); }

 private:
  std::unique_ptr<BlockIterator> biter_;
  std::unique_ptr<BlockFilter> filter_;
  protos::FilteredBlock block_;
  bool has_block_ = false;
  std::atomic<bool> closed_{false};
  Status err_;
};

}  // namespace

std::shared_ptr<ChainManager> NewChainManager(common::Engine* engine) {
  return std::make_shared<EngineChains>(engine);
}

Result<std::string> BlockTopic::MarshalEvent(const google::protobuf::Message& event) {
  std::string out;
  if (!event.SerializeToString(&out)) return Status::Error("proto: cannot encode the event");
  return out;
}

Result<std::unique_ptr<google::protobuf::Message>> BlockTopic::ParseFilter(std::string_view bytes) {
  auto f = std::make_unique<protos::BlockFilter>();
  if (!f->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Status::Error("proto: cannot parse invalid wire-format data");
  }
  return std::unique_ptr<google::protobuf::Message>(std::move(f));
}

Result<std::unique_ptr<Iterator>> BlockTopic::NewIterator(const google::protobuf::Message& filter) {
  // The topic interface takes any message, so the type is tested at run time and a foreign record
  // is refused before any field is read.
  const auto* f = dynamic_cast<const protos::BlockFilter*>(&filter);
  if (f == nullptr) return Status(kErrBadFilterType);
  return NewFilterIterator(*f);
}

Result<std::unique_ptr<Iterator>> BlockTopic::NewFilterIterator(const protos::BlockFilter& filter) {
  // Patterns are compiled first, so a bad expression is reported before the chain is looked up or
  // its tip read.
  QC_ASSIGN_OR_RETURN(std::unique_ptr<BlockFilter> compiled, BlockFilter::Compile(filter));
  if (!chainmg_)
    return Status::Coded(common::kErrChainNotExist, "chain " + filter.bcname() + " not found");
  QC_ASSIGN_OR_RETURN(std::shared_ptr<BlockStore> store, chainmg_->GetBlockStore(filter.bcname()));
  int64_t start = 0;
  if (!filter.range().start().empty()) {
    auto s = ParseHeight(filter.range().start());
    if (!s.ok()) {
      return Status::Coded(kErrParseStart,
                           "error " + s.status().message() + " when parse start block number");
    }
    start = *s;
  } else {
    // Without a start, the current tip is the first block delivered, not the one after it. With
    // the tip at 120 and an end of 123, the subscriber gets 120, 121 and 122.
    QC_ASSIGN_OR_RETURN(start, store->TipBlockHeight());
  }
  int64_t end = -1;
  if (!filter.range().end().empty()) {
    auto e = ParseHeight(filter.range().end());
    if (!e.ok()) {
      return Status::Coded(kErrParseEnd,
                           "error " + e.status().message() + " when parse end block number");
    }
    end = *e;
  }
  return std::unique_ptr<Iterator>(std::make_unique<FilteredBlockIterator>(
      std::make_unique<BlockIterator>(start, end, std::move(store)), std::move(compiled)));
}

Result<std::shared_ptr<Topic>> Router::Find(protos::SubscribeType type) {
  auto it = topics_.find(type);
  if (it == topics_.end() || !it->second) {
    std::string name = protos::SubscribeType_Name(type);
    // Protobuf has no name for an enum number it does not know, so the number itself goes into the
    // error text.
    if (name.empty()) name = std::to_string(static_cast<int>(type));
    return Status::Coded(kErrSubscribeType, "subscribe type " + name + " unsupported");
  }
  return it->second;
}

Result<Subscription> Router::Subscribe(protos::SubscribeType type, std::string_view filter) {
  QC_ASSIGN_OR_RETURN(std::shared_ptr<Topic> topic, Find(type));
  auto parsed = topic->ParseFilter(filter);
  if (!parsed.ok()) {
    return Status::Coded(kErrParseFilter, "parse filter error: " + parsed.status().message());
  }
  QC_ASSIGN_OR_RETURN(std::unique_ptr<Iterator> iter, topic->NewIterator(**parsed));
  Subscription sub;
  // The closure shares ownership of the topic, and through it of the chain manager, so encoding
  // works after the router is gone and the manager goes on listening while the subscription is
  // held.
  sub.encode = [topic](const google::protobuf::Message& m) { return topic->MarshalEvent(m); };
  sub.iter = std::move(iter);
  return sub;
}

Result<std::unique_ptr<Iterator>> Router::RawSubscribe(protos::SubscribeType type,
                                                       const google::protobuf::Message& filter) {
  QC_ASSIGN_OR_RETURN(std::shared_ptr<Topic> topic, Find(type));
  return topic->NewIterator(filter);
}

std::unique_ptr<Router> NewRouterFromChainMG(std::shared_ptr<ChainManager> chainmg) {
  std::map<protos::SubscribeType, std::shared_ptr<Topic>> topics;
  topics[protos::BLOCK] = std::make_shared<BlockTopic>(std::move(chainmg));
  return std::make_unique<Router>(std::move(topics));
}

std::unique_ptr<Router> NewRouter(common::Engine* engine) {
  return NewRouterFromChainMG(NewChainManager(engine));
}

}  // namespace qchain::qovaros::event
