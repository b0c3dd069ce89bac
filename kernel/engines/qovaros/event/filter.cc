/*
 * Reduces a block to what a subscriber asked for, using regular expressions compiled once per
 * subscription. Compile turns the filter record into patterns and keeps the record for its flags;
 * ToFilteredBlock then tests each transaction with MatchTx and its events by name. An empty
 * pattern is stored as null, which the matching helpers treat as "accept".
 */
#include "kernel/engines/qovaros/event/filter.h"

#include "kernel/contract/sandbox/sandbox.h"
#include "lib/utils/hex.h"

namespace qchain::qovaros::event {
namespace {

Status CompileOne(const std::string& text, std::unique_ptr<RE2>* out) {
  if (text.empty()) return Status::OK();
  RE2::Options opts;
  // A bad pattern is the subscriber's input and is returned as an error, so RE2 need not log it
  // too.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(text, opts);
  if (!re->ok()) return Status::Error("error parsing regexp: " + re->error() + ": `" + text + "`");
  *out = std::move(re);
  return Status::OK();
}

bool Search(const RE2* re, std::string_view text) {
  // The match is unanchored: "bob" also accepts "bobby", and "^bob$" is needed for the exact name.
  return re == nullptr || RE2::PartialMatch(text, *re);
}

// With a pattern, at least one of the texts must match; without one, everything passes.
template <typename Range, typename Get>
bool AnyMatches(const RE2* re, const Range& items, Get get) {
  if (re == nullptr) return true;
  for (const auto& item : items) {
    if (RE2::PartialMatch(get(item), *re)) return true;
  }
  // An empty list ends here too, so a transaction without contract requests fails any contract
  // pattern.
  return false;
}

}  // namespace

Result<std::unique_ptr<BlockFilter>> BlockFilter::Compile(const protos::BlockFilter& filter) {
  std::unique_ptr<BlockFilter> f(new BlockFilter());
  f->record_ = filter;
  QC_RETURN_IF_ERROR(CompileOne(filter.contract(), &f->contract_));
  QC_RETURN_IF_ERROR(CompileOne(filter.event_name(), &f->event_name_));
  QC_RETURN_IF_ERROR(CompileOne(filter.initiator(), &f->initiator_));
  QC_RETURN_IF_ERROR(CompileOne(filter.auth_require(), &f->auth_require_));
  QC_RETURN_IF_ERROR(CompileOne(filter.from_addr(), &f->from_addr_));
  QC_RETURN_IF_ERROR(CompileOne(filter.to_addr(), &f->to_addr_));
  return f;
}

// All the fields must pass, but within a repeated field one match is enough: the matching input
// and the matching output need not be related.
bool BlockFilter::MatchTx(const qldgpb::Transaction& tx) const {
  return AnyMatches(contract_.get(), tx.contract_requests(),
                    [](const auto& r) -> const std::string& { return r.contract_name(); }) &&
         Search(initiator_.get(), tx.initiator()) &&
         AnyMatches(auth_require_.get(), tx.auth_require(),
                    [](const std::string& a) -> const std::string& { return a; }) &&
         AnyMatches(from_addr_.get(), tx.tx_inputs(),
                    [](const auto& in) -> const std::string& { return in.from_addr(); }) &&
         AnyMatches(to_addr_.get(), tx.tx_outputs(),
                    [](const auto& out) -> const std::string& { return out.to_addr(); });
}

bool BlockFilter::MatchEventName(std::string_view name) const {
  return Search(event_name_.get(), name);
}

protos::FilteredBlock BlockFilter::ToFilteredBlock(const qldgpb::InternalBlock& block) const {
  protos::FilteredBlock out;
  out.set_bcname(record_.bcname());
  out.set_blockid(utils::HexEncode(block.blockid()));
  out.set_block_height(block.height());
  // The id, height and chain name are already set, so the subscriber still gets one record per
  // block, as it does when no transaction matches.
  if (record_.exclude_tx()) return out;
  const bool has_event_filter = !record_.event_name().empty();
  for (const auto& tx : block.transactions()) {
    if (!MatchTx(tx)) continue;
    protos::FilteredTransaction ftx;
    if (!record_.exclude_tx_event()) {
      // Events that do not decode count as none.
      auto events = contract::sandbox::ParseContractEvents(&tx);
      if (events.ok()) {
        for (auto& ev : *events) {
          if (MatchEventName(ev.name())) *ftx.add_events() = std::move(ev);
        }
      }
    }
    // With an event pattern, a transaction that keeps no event is dropped. As exclude_tx_event
    // leaves the list empty, setting both yields no transactions.
    if (ftx.events_size() == 0 && has_event_filter) continue;
    ftx.set_txid(utils::HexEncode(tx.txid()));
    *out.add_txs() = std::move(ftx);
  }
  return out;
}

}  // namespace qchain::qovaros::event
