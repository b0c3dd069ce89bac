// The asynchronous task worker of the root chain: follows its confirmed blocks through a block
// subscription, runs the handler registered for each (kernel contract, event) pair it finds,
// and keeps a cursor in the chain's state database so that a restart resumes where it stopped.
//
//   QC_ASSIGN_OR_RETURN(auto w, NewAsyncWorkerImpl(root, engine, root_chain));
//   w->RegisterHandler("$parachain", "CreateBlockChain", handler);   // before Start
//   workpool::Thread t("async-start", [&] { (void)w->Start(); });   // waits 10 s, then runs
//   ...; w->Stop(); t.Join();
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "kernel/engines/qovaros/common/context.h"
#include "kernel/engines/qovaros/event/event.h"
#include "lib/logs/logs.h"
#include "lib/storage/kvdb/kvdb.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"
#include "lib/workpool/workpool.h"

namespace qchain::qovaros::asyncworker {

inline constexpr ErrorCode kErrRetry{"retry task"};
inline constexpr ErrorCode kErrCursorEmpty{"Haven't store cursor before"};
inline constexpr ErrorCode kErrCursorInvalid{"DB stored an invalid cursor"};
inline constexpr ErrorCode kErrNoDB{"Haven't get valid db"};
inline constexpr ErrorCode kErrNoRouter{"Haven't get valid router"};

// The cursor's key in the state database: the table prefix alone.
inline constexpr char kFinishTablePrefix[] = "FT";
inline constexpr std::chrono::milliseconds kStartDelay{10000};

// How far the worker got: the block, the position of a transaction among that block's delivered
// transactions, and of an event among that transaction's delivered events.
struct Cursor {
  int64_t block_height = 0;
  int64_t tx_index = 0;
  int64_t event_index = 0;
  bool operator==(const Cursor&) const = default;
};
// {"block_height":120,"tx_index":2,"event_index":0}
std::string EncodeCursor(const Cursor& c);
// Missing keys stay 0; text that is not such an object is the decoder's error.
Result<Cursor> DecodeCursor(std::string_view text);

// Where the worker keeps its cursor. Called from the worker's threads, one call at a time.
class CursorStore {
 public:
  virtual ~CursorStore() = default;
  // The stored text; an error of the category kNotFound when none was stored.
  virtual Result<std::string> Get() = 0;
  virtual Status Put(std::string_view text) = 0;
};

// The cursor under "FT" in the chain's state database, reached through the chain's guard for
// each call: once the chain stopped, calls fail with kErrChainNotExist and touch no database.
std::unique_ptr<CursorStore> ChainCursorStore(std::shared_ptr<common::Chain> chain);
// The cursor under "FT" in `db`, which must outlive the store.
std::unique_ptr<CursorStore> DatabaseCursorStore(storage::kvdb::Database* db);

// One event's arguments for its handler.
class TaskContextImpl final : public common::TaskContext {
 public:
  explicit TaskContextImpl(std::string buf) : buf_(std::move(buf)) {}
  Status ParseArgs(json::Value* out) override;
  int RetryTimes() override { return 0; }

 private:
  std::string buf_;
};

class AsyncWorkerImpl final : public common::AsyncworkerAgent {
 public:
  // Registrations belong before Start; Start and Stop are called once each, from any thread.
  AsyncWorkerImpl(std::string bc_name, std::unique_ptr<event::Router> router,
                  std::unique_ptr<CursorStore> cursor, std::shared_ptr<logs::Logger> log,
                  std::chrono::milliseconds start_delay = kStartDelay);
  ~AsyncWorkerImpl() override;

  void RegisterHandler(std::string_view contract, std::string_view event,
                       common::TaskHandler handler) override EXCLUDES(mutex_);
  // Waits the start delay (a Stop ends it), reloads the cursor and subscribes from its block
  // (from the chain's tip without one); the blocks then run on a thread of the worker's.
  Status Start();
  // Ends the wait or the subscription and waits for the block loop; the database stays open.
  void Stop();

  // The filter patterns as widened by the registrations.
  const protos::BlockFilter& filter() const { return filter_; }

 private:
  Status DoAsyncTasks(const protos::FilteredBlock& block, const Cursor* cursor);
  Result<const common::TaskHandler*> GetAsyncTask(const std::string& contract,
                                                  const std::string& event);
  Status StoreCursor(const Cursor& c);
  Result<Cursor> ReloadCursor();
  void Loop(event::Iterator* iter, std::optional<Cursor> cursor);

  const std::string bc_name_;
  std::unique_ptr<event::Router> router_;
  const std::unique_ptr<CursorStore> finish_table_;
  std::shared_ptr<logs::Logger> log_;
  const std::chrono::milliseconds start_delay_;

  utils::Mutex mutex_;
  // Read by the block loop without the lock: registrations end before Start.
  std::map<std::string, std::map<std::string, common::TaskHandler>> methods_;
  protos::BlockFilter filter_;

  std::stop_source stop_;
  utils::Mutex run_mu_;
  std::unique_ptr<event::Iterator> iter_ GUARDED_BY(run_mu_);
  workpool::Thread loop_ GUARDED_BY(run_mu_);
};

// The worker of the engine's root chain `bc_name`, keeping its cursor in the chain's state
// database (ChainCursorStore); kErrNoDB without a chain. The engine must outlive it.
Result<std::unique_ptr<AsyncWorkerImpl>> NewAsyncWorkerImpl(std::string bc_name,
                                                            common::Engine* engine,
                                                            std::shared_ptr<common::Chain> chain);

}  // namespace qchain::qovaros::asyncworker
