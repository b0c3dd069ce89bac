/*
 * Copies chosen fields of ledger protobuf messages into new messages for contracts, so a field
 * added to the ledger stays hidden until a line here copies it. Binary ids, hashes and signatures
 * pass through one hex helper, while addresses, descriptions and numbers are copied as they are.
 * Neither conversion keeps state or reports errors, and empty bytes simply become an empty string.
 */
#include "kernel/contract/bridge/pb/views.h"

#include <string>
#include <string_view>

#include "lib/bigint/bigint.h"
#include "lib/utils/hex.h"

namespace qchain::contract::sdk {
namespace {

std::string Hex(std::string_view bytes) { return utils::HexEncode(bytes); }

}  // namespace

Transaction ContractTxView(const qldgpb::Transaction& tx) {
  Transaction view;
  view.set_txid(Hex(tx.txid()));
  view.set_blockid(Hex(tx.blockid()));
  for (const auto& in : tx.tx_inputs()) {
    TxInput* v = view.add_tx_inputs();
    v->set_ref_txid(Hex(in.ref_txid()));
    v->set_ref_offset(in.ref_offset());
    v->set_from_addr(in.from_addr());
    // The bytes are read as a big-endian number, so 01 00 becomes "256"; the output loop below
    // would show the same bytes as "0100".
    v->set_amount(bigint::BigInt::FromBytes(in.amount()).ToDecimal());
    v->set_frozen_height(in.frozen_height());
  }
  for (const auto& out : tx.tx_outputs()) {
    TxOutput* v = view.add_tx_outputs();
    v->set_amount(Hex(out.amount()));
    v->set_to_addr(out.to_addr());
    v->set_frozen_height(out.frozen_height());
  }
  view.set_desc(tx.desc());
  view.set_initiator(tx.initiator());
  for (const auto& a : tx.auth_require()) view.add_auth_require(a);
  return view;
}

Block ContractBlockView(const qldgpb::InternalBlock& block) {
  Block view;
  view.set_blockid(Hex(block.blockid()));
  view.set_pre_hash(Hex(block.pre_hash()));
  view.set_proposer(block.proposer());
  view.set_sign(Hex(block.sign()));
  view.set_pubkey(block.pubkey());
  view.set_height(block.height());
  view.set_timestamp(block.timestamp());
  for (const auto& tx : block.transactions()) view.add_txids(Hex(tx.txid()));
  // Has to follow the loop that fills txids.
  view.set_tx_count(view.txids_size());
  view.set_in_trunk(block.in_trunk());
  view.set_next_hash(Hex(block.next_hash()));
  return view;
}

}  // namespace qchain::contract::sdk
