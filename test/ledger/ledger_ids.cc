// Computes transaction ids and digests (with their streams), block ids and Merkle trees for a
// fixture file, printing one JSON object. Bytes are hexadecimal in and out.
//   ledger_ids <fixtures.json>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/ledger/blockid.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "lib/json/json.h"

using namespace qchain;

namespace {

// A missing key or a value of another JSON type reads as the empty string, so a fixture may leave
// a field out. Bytes builds on this, and Int, Bool and List fall back in the same way to 0, false
// and an empty list.
std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m && m->is_string() ? m->text() : "";
}
std::string Bytes(const json::Value& v, std::string_view key) {
  return def::UnhexPrefix(Str(v, key));
}
// A number that does not convert to a 64-bit integer also reads as 0, the same as a missing one.
int64_t Int(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m && m->is_number() ? m->AsInt64().value_or(0) : 0;
}
bool Bool(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m && m->is_bool() && m->bool_value();
}
// Returns a reference, not a copy, so the parsed document must outlive its use. The static empty
// vector gives the missing case something to refer to that outlives the call.
const std::vector<json::Value>& List(const json::Value& v, std::string_view key) {
  static const std::vector<json::Value> kNone;
  const json::Value* m = v.Find(key);
  return m && m->is_array() ? m->elements() : kNone;
}

// Fills a transaction from its fixture but leaves the txid unset, since main computes the id from
// the result. The accessor fixes each field's encoding: Bytes for hexadecimal, Str for plain text.
// Changing one changes the hashed bytes, so the fixtures must follow.
qldgpb::Transaction BuildTx(const json::Value& f) {
  qldgpb::Transaction tx;
  for (const auto& i : List(f, "tx_inputs")) {
    auto* in = tx.add_tx_inputs();
    in->set_ref_txid(Bytes(i, "ref_txid"));
    in->set_ref_offset(static_cast<int32_t>(Int(i, "ref_offset")));
    in->set_from_addr(Bytes(i, "from_addr"));
    in->set_amount(Bytes(i, "amount"));
    in->set_frozen_height(Int(i, "frozen_height"));
  }
  for (const auto& o : List(f, "tx_outputs")) {
    auto* out = tx.add_tx_outputs();
    out->set_amount(Bytes(o, "amount"));
    out->set_to_addr(Bytes(o, "to_addr"));
    out->set_frozen_height(Int(o, "frozen_height"));
  }
  tx.set_desc(Bytes(f, "desc"));
  tx.set_coinbase(Bool(f, "coinbase"));
  tx.set_nonce(Str(f, "nonce"));
  tx.set_timestamp(Int(f, "timestamp"));
  tx.set_version(static_cast<int32_t>(Int(f, "version")));
  tx.set_autogen(Bool(f, "autogen"));
  for (const auto& i : List(f, "tx_inputs_ext")) {
    auto* in = tx.add_tx_inputs_ext();
    in->set_bucket(Str(i, "bucket"));
    in->set_key(Bytes(i, "key"));
    in->set_ref_txid(Bytes(i, "ref_txid"));
    in->set_ref_offset(static_cast<int32_t>(Int(i, "ref_offset")));
  }
  for (const auto& o : List(f, "tx_outputs_ext")) {
    auto* out = tx.add_tx_outputs_ext();
    out->set_bucket(Str(o, "bucket"));
    out->set_key(Bytes(o, "key"));
    out->set_value(Bytes(o, "value"));
  }
  for (const auto& r : List(f, "contract_requests")) {
    auto* req = tx.add_contract_requests();
    req->set_module_name(Str(r, "module_name"));
    req->set_contract_name(Str(r, "contract_name"));
    req->set_method_name(Str(r, "method_name"));
    // Argument names are used as they stand, while their values are hexadecimal. A request without
    // "args" keeps an empty map.
    if (const json::Value* args = r.Find("args")) {
      for (const auto& [k, v] : args->members()) {
        (*req->mutable_args())[k] = def::UnhexPrefix(v.text());
      }
    }
    for (const auto& l : List(r, "resource_limits")) {
      auto* lim = req->add_resource_limits();
      lim->set_type(static_cast<protos::ResourceType>(Int(l, "type")));
      lim->set_limit(Int(l, "limit"));
    }
    req->set_amount(Str(r, "amount"));
  }
  tx.set_initiator(Str(f, "initiator"));
  for (const auto& a : List(f, "auth_require")) tx.add_auth_require(a.text());
  for (const auto& s : List(f, "initiator_signs")) {
    auto* si = tx.add_initiator_signs();
    si->set_publickey(Str(s, "PublicKey"));
    si->set_sign(Bytes(s, "Sign"));
  }
  for (const auto& s : List(f, "auth_require_signs")) {
    auto* si = tx.add_auth_require_signs();
    si->set_publickey(Str(s, "PublicKey"));
    si->set_sign(Bytes(s, "Sign"));
  }
  // The sub-message is touched only when the fixture holds an object, so a transaction without
  // this signature keeps the field unset rather than present and empty.
  if (const json::Value* q = f.Find("qovar_sign"); q && q->is_object()) {
    auto* qs = tx.mutable_qovar_sign();
    for (const auto& k : List(*q, "public_keys")) qs->add_public_keys(def::UnhexPrefix(k.text()));
    qs->set_signature(Bytes(*q, "signature"));
  }
  // Guarded like the signature above: mutable_hd_info is not called for a missing or non-object
  // value.
  if (const json::Value* h = f.Find("HD_info"); h && h->is_object()) {
    tx.mutable_hd_info()->set_hd_public_key(Bytes(*h, "hd_public_key"));
    tx.mutable_hd_info()->set_original_hash(Bytes(*h, "original_hash"));
  }
  return tx;
}

// Chooses the encoder by version: 3 and above take EncodeTxBinary, 2 and below take EncodeTxData.
// A fixture without a version reads as 0 and so takes the latter. main passes true for the id's
// stream and false for the digest's.
Result<std::string> Stream(const qldgpb::Transaction& tx, bool signs) {
  if (tx.version() > 2) return txhash::EncodeTxBinary(tx, signs);
  return txhash::EncodeTxData(tx, signs);
}

}  // namespace

// Exits with 2 on wrong usage and 1 when parsing, hashing or encoding fails. The JSON gathers in
// the writer and is printed at the very end, so a failed run leaves standard output empty instead
// of cut short.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ledger_ids <fixtures.json>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::Parse(text.str());
  if (!doc.ok()) {
    std::cerr << doc.status().message() << "\n";
    return 1;
  }
  // Transactions are kept by name because the blocks, handled in the second loop, refer to them
  // that way; this loop must therefore come first.
  std::map<std::string, qldgpb::Transaction> by_name;
  json::Writer w;
  w.BeginObject().Key("transactions").BeginArray();
  for (const auto& f : List(*doc, "transactions")) {
    qldgpb::Transaction tx = BuildTx(f);
    auto id = txhash::MakeTransactionID(tx);
    auto digest = txhash::MakeTxDigestHash(tx);
    auto id_stream = Stream(tx, true);
    auto digest_stream = Stream(tx, false);
    // Id, digest and both streams must all succeed, since the object written below dereferences
    // each of them.
    if (!id.ok() || !digest.ok() || !id_stream.ok() || !digest_stream.ok()) {
      std::cerr << "cannot hash " << Str(f, "name") << "\n";
      return 1;
    }
    w.BeginObject()
        .Key("name")
        .String(Str(f, "name"))
        .Key("id_stream")
        .String(def::Hex(*id_stream))
        .Key("digest_stream")
        .String(def::Hex(*digest_stream))
        .Key("txid")
        .String(def::Hex(*id))
        .Key("digest")
        .String(def::Hex(*digest))
        .EndObject();
    // The txid is stored only after the hashes and streams are taken, so those come from a
    // transaction whose txid is still unset. The copies placed in blocks below do carry it.
    tx.set_txid(*id);
    by_name[Str(f, "name")] = std::move(tx);
  }
  w.EndArray().Key("blocks").BeginArray();
  for (const auto& f : List(*doc, "blocks")) {
    qldgpb::InternalBlock b;
    b.set_version(static_cast<int32_t>(Int(f, "version")));
    b.set_nonce(static_cast<int32_t>(Int(f, "nonce")));
    b.set_proposer(Bytes(f, "proposer"));
    b.set_timestamp(Int(f, "timestamp"));
    b.set_pubkey(Bytes(f, "pubkey"));
    b.set_pre_hash(Bytes(f, "pre_hash"));
    // Copies each transaction in the order the fixture names them, which fixes the order of the
    // Merkle leaves. Copying lets several blocks share one transaction.
    for (const auto& n : List(f, "txs")) *b.add_transactions() = by_name[n.text()];
    // The count comes from the transactions just added, not from the fixture, so the two cannot
    // disagree.
    b.set_tx_count(b.transactions_size());
    auto tree = ledger::MakeMerkleTree(b.transactions());
    // The root is the last element of the tree. With an empty tree, back() would be undefined, so
    // the block's root stays unset.
    if (!tree.empty()) b.set_merkle_root(tree.back());
    if (const json::Value* ft = f.Find("failed_txs")) {
      // Unlike contract arguments, both key and value are stored as plain text here, without
      // hexadecimal decoding.
      for (const auto& [k, v] : ft->members()) (*b.mutable_failed_txs())[k] = v.text();
    }
    b.set_curterm(Int(f, "curTerm"));
    b.set_curblocknum(Int(f, "curBlockNum"));
    b.set_targetbits(static_cast<int32_t>(Int(f, "targetBits")));
    if (const json::Value* j = f.Find("Justify"); j && j->is_object()) {
      auto* qc = b.mutable_justify();
      qc->set_proposalid(Bytes(*j, "ProposalId"));
      qc->set_proposalmsg(Bytes(*j, "ProposalMsg"));
      qc->set_type(static_cast<qldgpb::QCState>(Int(*j, "Type")));
      qc->set_viewnumber(Int(*j, "ViewNumber"));
      // An array that is present but empty still creates the signature container; a missing one
      // leaves it unset.
      if (const json::Value* s = j->Find("SignInfos"); s && s->is_array()) {
        auto* infos = qc->mutable_signinfos();
        for (const auto& e : s->elements()) {
          auto* si = infos->add_qcsigninfos();
          si->set_address(Str(e, "Address"));
          si->set_publickey(Str(e, "PublicKey"));
          si->set_sign(Bytes(e, "Sign"));
        }
      }
    }
    // All block fields must be set by this point, as both calls read the finished block. The
    // stream is printed beside the id so that a mismatch can be traced to the encoding or to the
    // hashing.
    auto stream = ledger::EncodeBlockIDStream(b);
    auto id = ledger::MakeBlockID(b);
    if (!stream.ok() || !id.ok()) return 1;
    w.BeginObject()
        .Key("name")
        .String(Str(f, "name"))
        .Key("stream")
        .String(def::Hex(*stream))
        .Key("blockid")
        .String(def::Hex(*id))
        .Key("merkle_tree")
        .BeginArray();
    // Nodes are printed in the tree's own order, so the root comes last.
    for (const auto& e : tree) w.String(def::Hex(e));
    w.EndArray().EndObject();
  }
  w.EndArray().EndObject();
  std::cout << w.Take() << "\n";
  return 0;
}
