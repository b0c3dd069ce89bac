// Display records: how the client (and the node's offline queries) show blocks, transactions,
// chain status and event blocks. Ids and hashes as lower-case hex, amounts as decimal text,
// text-holding byte fields as the text itself, quorum-certificate bytes as Base64.
//
// Each conversion builds a json::Value whose members are in display order; ToText() writes it
// compact or indented by two spaces a level.
#pragma once

#include <string>
#include <string_view>

#include "lib/json/json.h"
#include "service/pb/event.pb.h"
#include "service/pb/qchain.pb.h"

namespace qchain::client {

// Decimal text of big-endian unsigned amount bytes (empty gives "0").
std::string FromAmountBytes(std::string_view bytes);

json::Value FromPBTx(const pb::Transaction& tx);
json::Value FromInternalBlockPB(const pb::InternalBlock& block);
// Never absent: an absent certificate gives {}.
json::Value FromPBJustify(const pb::QuorumCert* qc);
// `chain` "qovar" selects every chain, any other name only that chain.
json::Value FromSystemStatusPB(const pb::SystemsStatus* status, std::string_view chain);
json::Value FromFilteredBlockPB(const pb::FilteredBlock& block);

// The chain-status sub-records the status command prints.
json::Value LedgerMetaOf(const pb::BCStatus& bc);
json::Value UtxoMetaOf(const pb::BCStatus& bc);

// Plain JSON of a node API record: keys as the schema spells them in declaration order, every
// zero/empty field left out, enumerations as numbers, bytes as Base64, 64-bit integers as
// numbers, map keys sorted.
json::Value PlainJson(const google::protobuf::Message& m);

// JSON text of `v`: indented by two spaces a level (empty containers as [] and {}), or compact.
std::string ToText(const json::Value& v, bool indent = true);

// Name of an error code of the node API, or its decimal digits when unknown.
std::string ErrorName(int code);

}  // namespace qchain::client
