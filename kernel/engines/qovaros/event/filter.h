// The block filter compiled once per subscription, and the reduction of a block by it.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string_view>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "lib/utils/status.h"
#include "protos/event.pb.h"

namespace qchain::qovaros::event {

// Patterns are RE2 (Perl syntax, leftmost-first) searched anywhere in the text: a pattern
// restricts the whole text only through its own "^" and "$". An empty pattern text sets no
// condition. Read-only after construction, so any number of threads may use it.
class BlockFilter {
 public:
  // The compiler's error for the first pattern that does not compile, in field order
  // (contract, event_name, initiator, auth_require, from_addr, to_addr).
  static Result<std::unique_ptr<BlockFilter>> Compile(const protos::BlockFilter& filter);

  const protos::BlockFilter& record() const { return record_; }

  // Every transaction test passes: contract, initiator, auth_require, from_addr, to_addr.
  bool MatchTx(const qldgpb::Transaction& tx) const;
  bool MatchEventName(std::string_view name) const;

  // The block as delivered: every block yields one, possibly without transactions.
  protos::FilteredBlock ToFilteredBlock(const qldgpb::InternalBlock& block) const;

 private:
  BlockFilter() = default;

  protos::BlockFilter record_;
  std::unique_ptr<RE2> contract_, event_name_, initiator_, auth_require_, from_addr_, to_addr_;
};

}  // namespace qchain::qovaros::event
