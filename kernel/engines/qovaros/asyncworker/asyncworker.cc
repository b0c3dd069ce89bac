/*
 * Runs handlers for contract events found in a chain's blocks and remembers how far it got.
 * RegisterHandler fills a handler table and widens a block filter; Start then reloads the stored
 * cursor, subscribes with that filter and launches Loop on a thread of its own. Loop passes the
 * blocks to DoAsyncTasks, which looks up a handler per event, calls it and stores the new position
 * through a CursorStore. The table and the filter are read without a lock once Start runs, so
 * registrations have to be finished by then. Stop closes the subscription and joins the thread,
 * and the destructor calls it too.
 */
#include "kernel/engines/qovaros/asyncworker/asyncworker.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "kernel/engines/qovaros/common/errors.h"
#include "lib/storage/kvdb/table.h"
#include "lib/utils/mutex.h"

namespace qchain::qovaros::asyncworker {

// Three integers need no escaping, so plain concatenation gives valid JSON. The keys must match
// those DecodeCursor looks up, or a reloaded field would stay 0 without an error.
std::string EncodeCursor(const Cursor& c) {
  return "{\"block_height\":" + std::to_string(c.block_height) +
         ",\"tx_index\":" + std::to_string(c.tx_index) +
         ",\"event_index\":" + std::to_string(c.event_index) + "}";
}

Result<Cursor> DecodeCursor(std::string_view text) {
  // With exceptions off, malformed text comes back as a discarded value instead of a throw. The
  // next check also refuses valid JSON that is not an object, such as a list.
  nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) {
    return Status::Error("json: cannot unmarshal cursor: " + std::string(text.substr(0, 64)));
  }
  Cursor c;
  for (auto [key, out] : {std::pair<const char*, int64_t*>{"block_height", &c.block_height},
                          {"tx_index", &c.tx_index},
                          {"event_index", &c.event_index}}) {
    auto it = v.find(key);
    // An absent key and an explicit null are treated alike. For example, {"tx_index":3} decodes to
    // height 0, transaction 3, event 0, and ReloadCursor then refuses it for its height.
    if (it == v.end() || it->is_null()) continue;
    // Text such as "7" is refused here, and so is 7.0, which the library holds as a floating-point
    // number.
    if (!it->is_number_integer()) {
      return Status::Error(std::string("json: cannot unmarshal field ") + key + " of cursor");
    }
    *out = it->get<int64_t>();
  }
  return c;
}

// Writes the output only on success, so a failed parse leaves the handler's value as it was. The
// parser's own message is replaced by a fixed text.
Status TaskContextImpl::ParseArgs(json::Value* out) {
  Result<json::Value> v = json::Parse(buf_);
  if (!v.ok()) return Status::Error("invalid character in task arguments");
  *out = std::move(v).value();
  return Status::OK();
}

namespace {

class ChainStore final : public CursorStore {
 public:
  explicit ChainStore(std::shared_ptr<common::Chain> chain) : chain_(std::move(chain)) {}
  Result<std::string> Get() override {
    // The use is held until the return, so a concurrent stop of the chain cannot close the
    // database in the middle of the call.
    QC_ASSIGN_OR_RETURN(common::ChainUse use, chain_->Use());
    return Table(use)->Get("");
  }
  Status Put(std::string_view text) override {
    QC_ASSIGN_OR_RETURN(common::ChainUse use, chain_->Use());
    return Table(use)->Put("", text);
  }

 private:
  // Made anew for each call from the guarded context, so no table over the chain's database is
  // kept after its ChainUse ends.
  static std::unique_ptr<storage::kvdb::Database> Table(const common::ChainUse& use) {
    return storage::kvdb::NewTable(use->state->GetLDB(), kFinishTablePrefix);
  }
  const std::shared_ptr<common::Chain> chain_;
};

// Unlike ChainStore, it builds the table once and enters no guard.
class DatabaseStore final : public CursorStore {
 public:
  explicit DatabaseStore(storage::kvdb::Database* db)
      : table_(storage::kvdb::NewTable(db, kFinishTablePrefix)) {}
  Result<std::string> Get() override { return table_->Get(""); }
  Status Put(std::string_view text) override { return table_->Put("", text); }

 private:
  const std::unique_ptr<storage::kvdb::Database> table_;
};

}  // namespace

std::unique_ptr<CursorStore> ChainCursorStore(std::shared_ptr<common::Chain> chain) {
  return std::make_unique<ChainStore>(std::move(chain));
}

std::unique_ptr<CursorStore> DatabaseCursorStore(storage::kvdb::Database* db) {
  return std::make_unique<DatabaseStore>(db);
}

// The logger is used without a null check, so it must be present. The router may be null: Start
// reports that.
AsyncWorkerImpl::AsyncWorkerImpl(std::string bc_name, std::unique_ptr<event::Router> router,
                                 std::unique_ptr<CursorStore> cursor,
                                 std::shared_ptr<logs::Logger> log,
                                 std::chrono::milliseconds start_delay)
    : bc_name_(std::move(bc_name)),
      router_(std::move(router)),
      finish_table_(std::move(cursor)),
      log_(std::move(log)),
      start_delay_(start_delay) {
  filter_.set_bcname(bc_name_);
  filter_.set_contract("^\\$");
}

AsyncWorkerImpl::~AsyncWorkerImpl() { Stop(); }

// Refusals are only logged, so the caller gets no sign that a handler was not taken. For a
// repeated pair the first handler stays.
void AsyncWorkerImpl::RegisterHandler(std::string_view contract, std::string_view event,
                                      common::TaskHandler handler) {
  if (contract.empty() || event.empty()) {
    log_->Warn("RegisterHandler require contract and event as parameters.");
    return;
  }
  if (contract[0] != '$') {
    log_->Error("RegisterHandler require contract has prefix $, refuse register.");
    return;
  }
  utils::MutexLock l(&mutex_);
  auto& events = methods_[std::string(contract)];
  // Checked before the filter is touched, so a repeated pair does not append its names to the
  // patterns a second time.
  if (events.count(std::string(event)) != 0) {
    log_->Warn("async task method exists", "contract", std::string(contract), "event",
               std::string(event));
    return;
  }
  events.emplace(std::string(event), std::move(handler));
  // Plain concatenation: "$" in a name anchors the end, so the filter passes every
  // "$"-contract and every event name; the handler table selects what runs.
  filter_.set_contract(filter_.contract() + "|" + std::string(contract));
  filter_.set_event_name(filter_.event_name() + "|" + std::string(event));
}

Status AsyncWorkerImpl::Start() {
  // True means Stop ended the wait. That is a normal end, not an error, and nothing has been read
  // or subscribed yet.
  if (utils::SleepUnlessStopped(start_delay_, stop_.get_token())) {
    return Status::OK();  // stopped while waiting
  }
  std::optional<Cursor> cursor;
  auto reloaded = ReloadCursor();
  // An empty store is the one failure that lets the start go on, as on a first run. With another
  // error the position is unknown, and subscribing from the tip could pass over events not yet
  // handled.
  if (reloaded.ok()) {
    cursor = *reloaded;
  } else if (!reloaded.status().Is(kErrCursorEmpty)) {
    log_->Error("couldn't do async task because of a reload cursor error");
    return reloaded.status();
  }
  // The range goes into a copy, so filter() keeps showing just what the constructor and the
  // registrations set.
  protos::BlockFilter filter = filter_;
  // Starts at the cursor's own block, not the one after it, because that block may be half done.
  // Cursor {120,2,0} asks for block 120 again, and DoAsyncTasks skips the finished part.
  if (cursor) filter.mutable_range()->set_start(std::to_string(cursor->block_height));
  std::string bytes;
  if (!filter.SerializeToString(&bytes)) {
    log_->Error("couldn't do async task because of a filter marshal error", "err",
                "cannot encode the filter");
    return Status::Error("cannot encode the filter");
  }
  if (!router_) return Status(kErrNoRouter);
  auto sub = router_->Subscribe(protos::BLOCK, bytes);
  if (!sub.ok()) {
    log_->Error("couldn't do async task because of a subscribe error", "err",
                sub.status().message());
    return sub.status();
  }
  // The stop check and the handover of iterator and thread share one lock with Stop. Either Stop
  // came first and no loop is started, or Stop finds both and can end them.
  utils::MutexLock l(&run_mu_);
  if (stop_.stop_requested()) return Status::OK();
  iter_ = std::move(sub->iter);
  // The loop gets a plain pointer because iter_ keeps ownership. It stays valid since the
  // destructor joins the thread before the members go away.
  loop_ = workpool::Thread("async-tasks", [this, it = iter_.get(), cursor] { Loop(it, cursor); });
  return Status::OK();
}

void AsyncWorkerImpl::Loop(event::Iterator* iter, std::optional<Cursor> cursor) {
  while (iter->Next()) {
    const auto* block = dynamic_cast<const protos::FilteredBlock*>(iter->Data());
    // An item of another type ends the loop for good; it is not skipped.
    if (block == nullptr) {
      log_->Error("couldn't do async task because of a transfer error");
      return;
    }
    // The cursor matters only for the block it names; the blocks after it run from their first
    // event.
    const bool resume = cursor && block->block_height() == cursor->block_height;
    (void)DoAsyncTasks(*block, resume ? &*cursor : nullptr);
  }
}

void AsyncWorkerImpl::Stop() {
  workpool::Thread loop;
  {
    utils::MutexLock l(&run_mu_);
    stop_.request_stop();
    if (iter_) iter_->Close();
    // The swap leaves loop_ empty, so a second call, such as the destructor's after an explicit
    // Stop, has nothing to join. Joining happens after the lock is released and waits for the
    // block in progress, since DoAsyncTasks does not look at the stop token.
    std::swap(loop, loop_);
  }
  if (loop.joinable()) {
    loop.Join();
    log_->Warn("async task loop shut down.");
  }
}

// With cursor {120,2,0} on block 120, transactions 0 and 1 are passed over, event 0 of transaction
// 2 is skipped, and work resumes at event 1 of transaction 2. A null cursor runs the whole block.
Status AsyncWorkerImpl::DoAsyncTasks(const protos::FilteredBlock& block, const Cursor* cursor) {
  const int64_t height = block.block_height();
  int64_t last_t = 0, last_e = 0;
  for (int t = 0; t < block.txs_size(); ++t) {
    // Advanced before the skips below, so the cursor stored at the end covers transactions that
    // had nothing to run.
    last_t = t;
    const protos::FilteredTransaction& tx = block.txs(t);
    if (tx.events_size() == 0) continue;
    if (cursor != nullptr && t < cursor->tx_index) continue;
    for (int e = 0; e < tx.events_size(); ++e) {
      last_e = e;
      // Done before the restart.
      if (cursor != nullptr && t == cursor->tx_index && e <= cursor->event_index) continue;
      const protos::ContractEvent& ev = tx.events(e);
      auto handler = GetAsyncTask(ev.contract(), ev.name());
      if (!handler.ok()) {
        log_->Error("getAsyncTask meets error", "err", handler.status().message());
        continue;
      }
      TaskContextImpl ctx(ev.body());
      Status st = (**handler)(ctx);
      // A failed task does not hold up the ones behind it, and it is not tried again: the next
      // stored cursor lies past it.
      if (!st.ok()) {
        log_->Error("do async task error", "err", st.message(), "contract", ev.contract(), "event",
                    ev.name());
        continue;
      }
      // Storing after each success keeps a restart from repeating finished events. A crash between
      // the handler's return and this store makes that one event run again.
      log_->Info("do async task success", "contract", ev.contract(), "event", ev.name(), "txIndex",
                 t, "eventIndex", e);
      (void)StoreCursor({height, t, e});
    }
  }
  // Moves the cursor past trailing events that failed or had no handler. A block without
  // transactions is stored as {height,0,0}.
  return StoreCursor({height, last_t, last_e});
}

Result<const common::TaskHandler*> AsyncWorkerImpl::GetAsyncTask(const std::string& contract,
                                                                 const std::string& event) {
  if (contract.empty()) return Status::Error("contract cannot be empty");
  auto c = methods_.find(contract);
  if (c == methods_.end()) return Status::Error("async contract '" + contract + "' not found");
  auto e = c->second.find(event);
  if (e == c->second.end()) {
    return Status::Error("kernel method '" + event + "' for '" + contract + "' not exists");
  }
  // The pointer leads into methods_; map nodes do not move and no entry is removed, so it holds as
  // long as the worker.
  return &e->second;
}

// Overwrites the single stored position. A failure is logged here, which lets the callers drop the
// status.
Status AsyncWorkerImpl::StoreCursor(const Cursor& c) {
  const std::string text = EncodeCursor(c);
  Status st = finish_table_->Put(text);
  if (!st.ok()) {
    log_->Warn("finishTable put data error when storeCursor", "err", st.message(), "bcname", "",
               "cursor", text);
  }
  return st;
}

Result<Cursor> AsyncWorkerImpl::ReloadCursor() {
  auto raw = finish_table_->Get();
  if (!raw.ok()) {
    // A stopped chain is absent too, but it has a cursor nobody can read now.
    if (raw.status().Is(common::kErrChainNotExist)) return raw.status();
    if (storage::kvdb::ErrNotFound(raw.status())) return Status(kErrCursorEmpty);
    log_->Error("get cursor failed when reloadCursor", "err", raw.status().message());
    return raw.status();
  }
  QC_ASSIGN_OR_RETURN(Cursor c, DecodeCursor(*raw));
  // Catches a stored height of 0 or below as well as a missing height, which DecodeCursor leaves
  // at 0.
  if (c.block_height <= 0) return Status(kErrCursorInvalid);
  return c;
}

Result<std::unique_ptr<AsyncWorkerImpl>> NewAsyncWorkerImpl(std::string bc_name,
                                                            common::Engine* engine,
                                                            std::shared_ptr<common::Chain> chain) {
  // The engine or its context may be null; a default logger then steps in, so the worker has one
  // in either case.
  std::shared_ptr<logs::Logger> log =
      engine != nullptr && engine->Context() != nullptr ? engine->Context()->GetLog() : nullptr;
  if (!log) log = std::make_shared<logs::LogFitter>();
  if (chain == nullptr) {
    log->Error("NewAsyncWorkerImpl error, baseDB empty");
    return Status(kErrNoDB);
  }
  return std::make_unique<AsyncWorkerImpl>(std::move(bc_name), event::NewRouter(engine),
                                           ChainCursorStore(std::move(chain)), std::move(log));
}

}  // namespace qchain::qovaros::asyncworker
