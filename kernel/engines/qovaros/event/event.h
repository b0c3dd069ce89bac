// Block events: a subscriber follows the trunk blocks of one chain, height after height, each
// reduced by its filter to the transactions and contract events it asked for.
//
//   auto router = event::NewRouter(engine);
//   QC_ASSIGN_OR_RETURN(event::Subscription sub,
//                       router->Subscribe(protos::BLOCK, filter.SerializeAsString()));
//   while (sub.iter->Next()) send(*sub.encode(*sub.iter->Data()));
//   sub.iter->Close();
//   return sub.iter->Error();
//
// An iterator belongs to one task; only Close may come from another. Close ends a wait for the
// next height at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "bcs/ledger/qledger/ledger/ledger.h"
#include "google/protobuf/message.h"
#include "kernel/engines/qovaros/common/context.h"
#include "lib/utils/status.h"
#include "protos/event.pb.h"

namespace qchain::qovaros::event {

inline constexpr ErrorCode kErrBadFilterType{"bad filter type for block event"};
inline constexpr ErrorCode kErrFetchClosed{"fetchBlock: code unreachable"};
// Carried by the texts "subscribe type %s unsupported", "parse filter error: %s",
// "error %s when parse start block number" and "error %s when parse end block number"; the
// text "chain %s not found" carries the engine's kErrChainNotExist.
inline constexpr ErrorCode kErrSubscribeType{"subscribe type unsupported"};
inline constexpr ErrorCode kErrParseFilter{"parse filter error"};
inline constexpr ErrorCode kErrParseStart{"parse start block number"};
inline constexpr ErrorCode kErrParseEnd{"parse end block number"};

// How long an iterator waits before reading again a block the state reached and the ledger
// does not show yet.
inline constexpr auto kRetryPause = std::chrono::seconds(1);

class Iterator {
 public:
  virtual ~Iterator() = default;
  // Ends the iteration; a Next waiting for a height returns false at once. Any thread.
  virtual void Close() = 0;
  // The current item (a protos::FilteredBlock for block events); null before the first Next
  // and after the end.
  virtual const google::protobuf::Message* Data() = 0;
  // What ended the iteration; OK for a normal end.
  virtual Status Error() = 0;
  // Blocks until the next item is ready (true) or the iteration ends (false).
  virtual bool Next() = 0;

  enum class Step { kItem, kEnd, kWait, kRetryLater };
  // Next without waiting: kItem with Data() set, kEnd once Next would return false (Error()
  // says why), kWait while the next item is not there yet (see OnReady), kRetryLater when it is
  // due but not readable yet (ask again after kRetryPause). Not concurrently with Next.
  virtual Step TryNext() = 0;
  // After TryNext answered kWait: calls `wake` once, when TryNext may answer otherwise (the
  // chain reached the next height or stopped, or Close was called). `wake` runs on the
  // announcing thread (or on this one, at once) and must not block; it may outlive the
  // iterator's Close but not its destruction's end.
  virtual void OnReady(std::function<void()> wake) = 0;
};

// Encodes one delivered item to its wire bytes.
using EncodeFunc = std::function<Result<std::string>(const google::protobuf::Message&)>;

class Topic {
 public:
  virtual ~Topic() = default;
  virtual Result<std::string> MarshalEvent(const google::protobuf::Message& event) = 0;
  // `filter` must be the record ParseFilter gives.
  virtual Result<std::unique_ptr<Iterator>> NewIterator(
      const google::protobuf::Message& filter) = 0;
  virtual Result<std::unique_ptr<google::protobuf::Message>> ParseFilter(
      std::string_view bytes) = 0;
};

// One chain's blocks as the iterators read them. Safe for concurrent use.
class BlockStore {
 public:
  virtual ~BlockStore() = default;
  // The trunk block at `height`; the ledger's kErrBlockNotExist while it has none.
  virtual Result<ledger::BlockPtr> QueryBlockByHeight(int64_t height) = 0;
  virtual Result<int64_t> TipBlockHeight() = 0;
  // Waits until the chain's state reports at least `height`; no height once `stop` is
  // requested or the chain stops.
  virtual std::optional<int64_t> WaitBlockHeight(int64_t height, std::stop_token stop) = 0;
  // True once the chain began to stop: its reads fail with kErrChainNotExist from then on.
  virtual bool Stopped() = 0;
  // Whether the chain's state reached `height` already; never waits.
  virtual bool ReachedHeight(int64_t height) = 0;

  // A pending call of OnHeight; destroying it drops the call if not made yet.
  class Watch {
   public:
    virtual ~Watch() = default;
  };
  // Calls `wake` once, when the chain's state reaches `height` or the chain stops: at once on
  // this thread when either holds, else on the announcing thread. `wake` must not block.
  virtual std::unique_ptr<Watch> OnHeight(int64_t height, std::function<void()> wake) = 0;
};

class ChainManager {
 public:
  virtual ~ChainManager() = default;
  // Fails with "chain <name> not found" (common::kErrChainNotExist).
  virtual Result<std::shared_ptr<BlockStore>> GetBlockStore(std::string_view name) = 0;
};

// The chains of a running engine, which must outlive the manager. Its block stores' waits end
// on the chains' "connected" announcements (the manager listens from creation to its end).
std::shared_ptr<ChainManager> NewChainManager(common::Engine* engine);

class BlockTopic final : public Topic {
 public:
  explicit BlockTopic(std::shared_ptr<ChainManager> chainmg) : chainmg_(std::move(chainmg)) {}

  Result<std::string> MarshalEvent(const google::protobuf::Message& event) override;
  Result<std::unique_ptr<Iterator>> NewIterator(const google::protobuf::Message& filter) override;
  Result<std::unique_ptr<google::protobuf::Message>> ParseFilter(std::string_view bytes) override;
  // NewIterator without the type test.
  Result<std::unique_ptr<Iterator>> NewFilterIterator(const protos::BlockFilter& filter);

 private:
  std::shared_ptr<ChainManager> chainmg_;
};

struct Subscription {
  EncodeFunc encode;
  std::unique_ptr<Iterator> iter;
};

// Maps a subscribe type to its topic; BLOCK is the only one. Safe for concurrent use.
class Router {
 public:
  explicit Router(std::map<protos::SubscribeType, std::shared_ptr<Topic>> topics)
      : topics_(std::move(topics)) {}

  // Decodes `filter` with the topic and opens an iterator over it.
  Result<Subscription> Subscribe(protos::SubscribeType type, std::string_view filter);
  // The same for a caller holding the filter record.
  Result<std::unique_ptr<Iterator>> RawSubscribe(protos::SubscribeType type,
                                                 const google::protobuf::Message& filter);

 private:
  Result<std::shared_ptr<Topic>> Find(protos::SubscribeType type);

  const std::map<protos::SubscribeType, std::shared_ptr<Topic>> topics_;
};

// A router with the BLOCK topic over the engine's chains; the engine must outlive it.
std::unique_ptr<Router> NewRouter(common::Engine* engine);
std::unique_ptr<Router> NewRouterFromChainMG(std::shared_ptr<ChainManager> chainmg);

}  // namespace qchain::qovaros::event
