// The serving side of the sync protocol. Every request is answered with its paired reply
// type, the request's chain name and log id, and the outcome in the header's error type.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bcs/ledger/qledger/ledger/ledger.h"
#include "kernel/engines/qovaros/common/errors.h"
#include "kernel/engines/qovaros/net/net_event.h"
#include "kernel/engines/qovaros/qpb/qpb.pb.h"
#include "lib/metrics/metrics.h"
#include "lib/utils/hex.h"

namespace qchain::qovaros::net {
namespace {

namespace p2p = network::p2p;
using protos::QovarMessage;
using Clock = std::chrono::steady_clock;

std::string Hex(const std::string& s) { return utils::HexEncode(s); }

bool Exactly(const Status& st, const ErrorCode& code) {
  return st.Is(code) && st.message() == code.text;
}

// Only the shared engine values themselves have entries; anything derived from them, and
// every other error, is UNKNOW_ERROR.
QovarMessage::ErrorType ErrorTypeOf(const Status& st) {
  if (st.ok()) return QovarMessage::SUCCESS;
  if (Exactly(st, common::kErrChainNotExist)) return QovarMessage::BLOCKCHAIN_NOTEXIST;
  if (Exactly(st, common::kErrBlockNotExist)) return QovarMessage::GET_BLOCK_ERROR;
  if (Exactly(st, common::kErrParameter)) return QovarMessage::UNMARSHAL_MSG_BODY_ERROR;
  return QovarMessage::UNKNOW_ERROR;
}

// The reply's envelope: the request's chain and log id, the outcome as its error type.
std::vector<p2p::MessageOption> ReplyOptions(const MessagePtr& req, const Status& st) {
  const auto& h = req->header();
  return {p2p::WithBCName(h.bcname()), p2p::WithErrorType(ErrorTypeOf(st)),
          p2p::WithLogId(h.logid())};
}

HandleResult Reply(const MessagePtr& req, const google::protobuf::Message* body, const Status& st) {
  return {
      p2p::NewMessage(p2p::GetRespMessageType(req->header().type()), body, ReplyOptions(req, st)),
      Status::OK()};
}

// Appends one element of a repeated message field, already encoded, to a message's encoding.
void AppendElement(int field, std::string_view encoded, std::string* out) {
  using google::protobuf::internal::WireFormatLite;
  uint8_t head[16];
  uint8_t* end =
      WireFormatLite::WriteTagToArray(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, head);
  end = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(
      static_cast<uint32_t>(encoded.size()), end);
  out->append(reinterpret_cast<const char*>(head), static_cast<size_t>(end - head));
  out->append(encoded);
}

// What a handler reads of a chain: its ledger and state, open while the use is held.
struct SyncChain {
  explicit SyncChain(common::ChainUse u)
      : use(std::move(u)), ledger(use->ledger.get()), state(use->state) {}
  common::ChainUse use;
  ledger::Ledger* ledger;
  state::State* state;
};

// Decodes the request's body into `req` (none for a null `req`) and takes a use of the
// request's chain for the handler. When either fails the answer is returned, with `out` as its
// body: kErrParameter for a body that does not decode, kErrChainNotExist for an unknown or
// stopping chain.
std::optional<HandleResult> Open(common::Engine& engine, const MessagePtr& msg, logs::Logger& log,
                                 google::protobuf::Message* req,
                                 const google::protobuf::Message* out,
                                 std::optional<SyncChain>* chain) {
  const std::string& bc = msg->header().bcname();
  if (req != nullptr) {
    if (Status st = p2p::Unmarshal(*msg, req); !st.ok()) {
      log.Error("unmarshal error", "bcName", bc, "error", st.message());
      return Reply(msg, out, Status(common::kErrParameter));
    }
  }
  auto found = engine.Get(bc);
  if (!found.ok()) {
    log.Warn("chain not exist", "error", found.status().message(), "bcName", bc);
    return Reply(msg, out, found.status());
  }
  auto use = (*found)->Use();
  if (!use.ok()) {
    log.Warn("chain not exist", "error", use.status().message(), "bcName", bc);
    return Reply(msg, out, use.status());
  }
  chain->emplace(std::move(*use));
  return std::nullopt;
}

// Observes the handler's time under ("sync", method) on every way out.
class Timed {
 public:
  explicit Timed(const char* method) : method_(method) {}
  ~Timed() {
    metrics::CallMethodHistogram()
        .WithLabelValues({"sync", method_})
        .Observe(metrics::Seconds(Clock::now() - start_));
  }

 private:
  const char* method_;
  Clock::time_point start_ = Clock::now();
};

// The ledger's meta, the state's meta, the tip block and the branch tips.
Result<protos::ChainStatus> ChainStatusOf(const SyncChain& cc, logs::Logger& log) {
  protos::ChainStatus out;
  auto meta = cc.ledger->GetMeta();
  *out.mutable_ledger_meta() = *meta;
  *out.mutable_utxo_meta() = cc.state->GetMeta();
  auto branches = cc.ledger->GetBranchInfo(std::string(1, '0'), 0);
  if (!branches.ok()) {
    log.Warn("get branch info error", "err", branches.status().message());
    return Status(common::kErrChainStatus);
  }
  auto tip = cc.ledger->QueryBlock(meta->tip_blockid());
  if (!tip.ok()) {
    log.Warn("query block error", "err", tip.status().message(), "blockId",
             Hex(meta->tip_blockid()));
    return Status(common::kErrBlockNotExist);
  }
  *out.mutable_block() = **tip;
  for (const auto& id : *branches) out.add_branch_ids(Hex(id));
  return out;
}

}  // namespace

HandleResult NetEvent::HandleGetBlock(const std::shared_ptr<qcontext::QContext>& ctx,
                                      const MessagePtr& msg) {
  Timed timed("p2pGetBlock");
  auto log = ctx->GetLog();
  protos::BlockID req;
  protos::BlockInfo out;
  std::optional<SyncChain> chain;
  if (auto refused = Open(*engine_, msg, *log, &req, &out, &chain)) return *refused;
  if (req.blockid().empty()) return Reply(msg, &out, Status::OK());
  auto block = chain->ledger->QueryBlock(req.blockid());
  if (!block.ok()) {
    if (block.status().Is(ledger::kErrBlockNotExist)) out.set_status(qldgpb::BLOCK_NOEXIST);
    log->Error("ledger reader query block error", "error", block.status().message());
    return Reply(msg, &out, Status(common::kErrBlockNotExist));
  }
  out.set_status((*block)->in_trunk() ? qldgpb::BLOCK_TRUNK : qldgpb::BLOCK_BRANCH);
  if (req.need_content()) *out.mutable_block() = **block;
  log->SetInfoField("height", (*block)->height());
  log->SetInfoField("blockId", Hex((*block)->blockid()));
  log->SetInfoField("status", qldgpb::BlockStatus_Name(out.status()));
  return Reply(msg, &out, Status::OK());
}

HandleResult NetEvent::HandleGetChainStatus(const std::shared_ptr<qcontext::QContext>& ctx,
                                            const MessagePtr& msg) {
  auto log = ctx->GetLog();
  std::optional<SyncChain> chain;
  if (auto refused = Open(*engine_, msg, *log, nullptr, nullptr, &chain)) return *refused;
  auto status = ChainStatusOf(*chain, *log);
  if (!status.ok()) {
    log->Error("handleGetChainStatus error", "error", status.status().message());
    return Reply(msg, nullptr, status.status());
  }
  return Reply(msg, &*status, Status::OK());
}

HandleResult NetEvent::HandleConfirmChainStatus(const std::shared_ptr<qcontext::QContext>& ctx,
                                                const MessagePtr& msg) {
  auto log = ctx->GetLog();
  qldgpb::InternalBlock req;
  std::optional<SyncChain> chain;
  if (auto refused = Open(*engine_, msg, *log, &req, nullptr, &chain)) return *refused;
  auto status = ChainStatusOf(*chain, *log);
  if (!status.ok()) {
    log->Error("handleConfirmChainStatus error", "bcName", msg->header().bcname(), "error",
               status.status().message());
    return Reply(msg, nullptr, status.status());
  }
  protos::TipStatus out;
  out.set_is_trunk_tip(req.blockid() == status->ledger_meta().tip_blockid());
  return Reply(msg, &out, Status::OK());
}

HandleResult NetEvent::HandleGetBlockHeaders(const std::shared_ptr<qcontext::QContext>& ctx,
                                             const MessagePtr& msg) {
  Timed timed("p2pGetBlockHeaders");
  auto log = ctx->GetLog();
  protos::GetBlockHeaderRequest req;
  protos::GetBlockHeaderResponse out;
  std::optional<SyncChain> chain;
  if (auto refused = Open(*engine_, msg, *log, &req, &out, &chain)) return *refused;
  if (req.height() < 0) return Reply(msg, &out, Status(kErrBadInputHeight));
  ledger::Ledger& led = *chain->ledger;
  // The peer's size is bounded before anything is made for it: at most ten heights, none past
  // the tip, none at all for a size of zero or less.
  const int64_t tip = led.GetMeta()->trunk_height();
  int64_t size = std::min(req.size(), kMaxHeadersPerReply);
  if (req.height() > tip) size = 0;
  size = std::min(size, tip - req.height() + 1);
  if (size <= 0) return Reply(msg, &out, Status::OK());

  std::vector<std::optional<qldgpb::InternalBlock>> slots(static_cast<size_t>(size));
  int64_t highest = -1;
  for (int64_t i = 0; i < size; ++i) {
    const int64_t h = req.height() + i;
    auto header = led.QueryBlockHeaderByHeight(h);
    if (!header.ok()) {
      if (header.status().Is(ledger::kErrBlockNotExist)) {
        log->Debug("query block header error", "error", "not exist", "height", h);
        continue;
      }
      log->Debug("query block header error", "error", header.status().message(), "height", h);
      out.clear_blocks();
      return Reply(msg, &out, Status(common::kErrBlockNotExist));
    }
    // The reader's record is shared with the ledger's cache: work on a copy.
    qldgpb::InternalBlock copy = **header;
    copy.clear_transactions();
    if (copy.tx_count() > 0 && copy.merkle_tree_size() > 0) {
      if (auto first = led.QueryTransaction(copy.merkle_tree(0)); first.ok()) {
        *copy.add_transactions() = **first;
      }
    }
    log->Debug("query block header", "height", h, "size",
               static_cast<int64_t>(copy.ByteSizeLong()));
    slots[static_cast<size_t>(i)] = std::move(copy);
    highest = i;
  }
  for (int64_t i = 0; i <= highest; ++i) {
    auto& s = slots[static_cast<size_t>(i)];
    if (s) {
      *out.add_blocks() = std::move(*s);
    } else {
      out.add_blocks();
    }
  }
  return Reply(msg, &out, Status::OK());
}

HandleResult NetEvent::HandleGetBlockTxs(const std::shared_ptr<qcontext::QContext>& ctx,
                                         const MessagePtr& msg) {
  Timed timed("p2pGetBlockTxs");
  auto log = ctx->GetLog();
  protos::GetBlockTxsRequest req;
  protos::GetBlockTxsResponse out;
  std::optional<SyncChain> chain;
  if (auto refused = Open(*engine_, msg, *log, &req, &out, &chain)) return *refused;
  if (req.blockid().empty() || req.txs_size() == 0) return Reply(msg, &out, Status::OK());
  ledger::Ledger& led = *chain->ledger;
  auto header = led.QueryBlockHeader(req.blockid());
  if (!header.ok()) return Reply(msg, &out, header.status());
  const int32_t count = (*header)->tx_count();
  // A block has no more transactions to give than it holds, and no answer may outgrow what a
  // message can carry.
  if (req.txs_size() > count) return Reply(msg, &out, Status(kErrTooManyTxIndexes));
  const uint64_t budget = MaxReplyBytes();
  uint64_t used = 0;
  // The reply's encoding is made of the stored records themselves, each as one element of
  // `txs`: nothing is decoded and encoded again, nor pushed through the transaction cache.
  std::string body;
  for (int32_t idx : req.txs()) {
    if (idx < 0 || idx >= count || idx >= (*header)->merkle_tree_size()) {
      return Reply(msg, &out,
                   Status::Coded(kErrBadTxIndex, "bad tx index, got:" + std::to_string(idx) +
                                                     ", max:" + std::to_string(count - 1) +
                                                     ", count:" + std::to_string(count)));
    }
    auto record = led.ReadTransactionRecord((*header)->merkle_tree(idx));
    if (!record.ok()) return Reply(msg, &out, record.status());
    const uint64_t size = record->size() + 8;
    if (used + size > budget) return Reply(msg, &out, Status(kErrReplyTooLarge));
    used += size;
    AppendElement(protos::GetBlockTxsResponse::kTxsFieldNumber, *record, &body);
  }
  return {p2p::NewMessageWithBody(p2p::GetRespMessageType(msg->header().type()), std::move(body),
                                  ReplyOptions(msg, Status::OK())),
          Status::OK()};
}

}  // namespace qchain::qovaros::net
