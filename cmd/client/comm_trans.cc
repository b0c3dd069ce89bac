/*
 * Builds, signs and posts transactions from the fields of one CommTrans. GenerateTx has the node
 * pre-execute the contract call, turns the transfer and the fee into outputs, asks the node for
 * unspent outputs to cover their sum, and returns an unsigned transaction. Transfer then prints it
 * or passes it to SendTx, which signs it, sets its id and posts it; the multisig path adds the
 * listed signers and writes it to a file instead. Keys and the default address are read from files
 * under `keys` by the steps that need them.
 */
#include "cmd/client/comm_trans.h"

#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>

#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "cmd/client/display.h"
#include "cmd/client/rpc.h"
#include "cmd/client/transfer.h"
#include "lib/bigint/bigint.h"
#include "lib/crypto/client/registry.h"
#include "lib/json/json.h"
#include "lib/utils/hex.h"
#include "lib/utils/utils.h"

namespace qchain::client {

// Text that is no number and a negative number get different errors; zero passes.
Result<std::string> AmountBytes(std::string_view decimal) {
  auto v = bigint::BigInt::ParseDecimal(decimal);
  if (!v) return Status(kErrInvalidAmount);
  if (v->IsNegative()) return Status(kErrNegativeAmount);
  return v->ToBytes();
}

// Never fails: text that is no number gives 0 and a value beyond 64 bits is clamped, so
// "99999999999999999999" gives 9223372036854775807. GenTxOutputs relies on this: an unreadable fee
// counts as 0 and is refused when gas was used.
int64_t LenientInt64(std::string_view decimal) {
  auto v = bigint::BigInt::ParseDecimal(decimal);
  if (!v) return 0;
  if (auto i = v->ToInt64()) return *i;
  return v->IsNegative() ? std::numeric_limits<int64_t>::min()
                         : std::numeric_limits<int64_t>::max();
}

Result<std::string> ComputeSelectUtxoSign(const std::string& chain, const std::string& account,
                                          const std::string& amount,
                                          const std::string& private_key_json,
                                          const std::string& lock,
                                          crypto::base::CryptoClient& crypto) {
  // The signed text is the plain concatenation in this order: chain "qovar", account "A", amount
  // "0" and lock "true" give "qovarA0true". Another order or spelling of `lock` changes the
  // digest.
  std::string digest = txhash::DoubleSha256(chain + account + amount + lock);
  QC_ASSIGN_OR_RETURN(auto key, crypto.GetEcdsaPrivateKeyFromJsonStr(private_key_json));
  return crypto.SignECDSA(key, digest);
}

Result<std::pair<std::string, std::string>> SignForLockUtxo(const std::string& chain,
                                                            const std::string& account,
                                                            const std::string& key_dir,
                                                            const std::string& crypto_type,
                                                            const std::string& amount) {
  QC_ASSIGN_OR_RETURN(std::string pub, ReadKeyFile(key_dir, "public.key"));
  QC_ASSIGN_OR_RETURN(std::string priv, ReadKeyFile(key_dir, "private.key"));
  auto crypto = crypto::client::CreateCryptoClient(crypto_type);
  if (!crypto.ok()) return Status::Error("Create crypto client error");
  QC_ASSIGN_OR_RETURN(std::string sig,
                      ComputeSelectUtxoSign(chain, account, amount, priv, "true", **crypto));
  return std::make_pair(std::move(pub), std::move(sig));
}

// `client` is borrowed from `cli`, which must outlive its use and already be connected. Without
// `with_root` the loaded options are not copied, so Transfer does not see the file's compliance
// setting.
CommTrans NewCommTrans(Cli& cli, bool with_root) {
  CommTrans ct;
  ct.version = 3;
  ct.chain_name = cli.options().name;
  ct.keys = cli.options().keys;
  ct.crypto_type = cli.options().crypto;
  ct.client = &cli.node();
  if (with_root) ct.root_options = cli.options();
  return ct;
}

void PrintTx(const pb::Transaction& tx) { Print(ToText(FromPBTx(tx)) + "\n"); }

// Decides whether a description is a contract call. std::nullopt means it is not, rather than an
// error, and covers plain text, JSON without a module_name, and some malformed members:
// {"module_name":"wasm","args":{"n":1}} is refused because 1 is not a string, while "1" would
// pass.
std::optional<pb::InvokeRequest> ReadPreExeReq(std::string_view desc) {
  auto parsed = json::Parse(desc);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const json::Value& v = *parsed;
  auto text = [&](const char* key) -> std::string {
    const json::Value* m = v.FindFold(key);
    return m && m->is_string() ? m->text() : std::string();
  };
  pb::InvokeRequest req;
  req.set_module_name(text("module_name"));
  if (req.module_name().empty()) return std::nullopt;
  req.set_contract_name(text("contract_name"));
  req.set_method_name(text("method_name"));
  req.set_amount(text("amount"));
  if (const json::Value* args = v.FindFold("args"); args && args->is_object()) {
    for (const auto& [k, a] : args->members()) {
      if (!a.is_string()) return std::nullopt;
      (*req.mutable_args())[k] = a.text();
    }
  }
  if (const json::Value* lims = v.FindFold("resource_limits"); lims && lims->is_array()) {
    for (const auto& l : lims->elements()) {
      pb::ResourceLimit* rl = req.add_resource_limits();
      if (const json::Value* t = l.FindFold("type")) {
        auto n = t->AsInt64();
        // Checked before the cast so that just the values 0 to 3 become a ResourceType; a type of
        // 4 drops the whole request, not this entry alone.
        if (!n.ok() || *n < 0 || *n > 3) return std::nullopt;
        rl->set_type(static_cast<pb::ResourceType>(*n));
      }
      if (const json::Value* t = l.FindFold("limit")) {
        auto n = t->AsInt64();
        if (!n.ok()) return std::nullopt;
        rl->set_limit(*n);
      }
    }
  }
  return req;
}

// One entry per line, in file order and with duplicates kept: "a\r\n\nb" gives "a" and "b". An
// empty file gives an empty list, not an error.
Result<std::vector<std::string>> GenAuthRequire(const std::string& file) {
  std::ifstream in(file);
  if (!in) return Status::Error("open " + file + ": " + std::strerror(errno));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.size() > 65536) return Status::Error("bufio.Scanner: token too long");
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The fallback text is not JSON, so ReadPreExeReq finds no contract call in it and a plain
// transfer is pre-executed with an empty request list. File content is returned untrimmed.
Result<std::string> CommTrans::GetDesc() {
  if (descfile.empty()) return std::string("Maybe common transfer transaction");
  std::ifstream in(descfile, std::ios::binary);
  if (!in) return Status::Error("open " + descfile + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<std::optional<pb::InvokeRequest>> CommTrans::GetInvokeRequestFromDesc() {
  auto desc = GetDesc();
  if (!desc.ok()) return Status::Error("get desc error:" + desc.status().message());
  return ReadPreExeReq(*desc);
}

Result<std::string> CommTrans::GenInitiator() {
  if (!from.empty()) return from;
  return ReadKeyFile(keys, "address");
}

// With `from` "acc" and address "X" the entry is "acc/X", otherwise "X". SendTx builds its entry
// the same way; keep the two alike so that pre-execution and the posted transaction name the same
// signer.
Result<std::vector<std::string>> CommTrans::GenAuthRequireQuick() {
  QC_ASSIGN_OR_RETURN(std::string addr, ReadKeyFile(keys, "address"));
  if (!from.empty()) return std::vector<std::string>{from + "/" + addr};
  return std::vector<std::string>{addr};
}

// The call comes from the fields when module_name is set and from the description otherwise; a
// description that is no call leaves the request list empty without an error.
Status CommTrans::BuildPreExecRequest(pb::InvokeRPCRequest* out) {
  std::vector<pb::InvokeRequest> reqs;
  if (module_name.empty()) {
    auto r = GetInvokeRequestFromDesc();
    if (!r.ok()) return Status::Error("Get pb.InvokeRPCRequest error:" + r.status().message());
    if (r->has_value()) reqs.push_back(**r);
  } else {
    pb::InvokeRequest r;
    r.set_module_name(module_name);
    r.set_contract_name(contract_name);
    r.set_method_name(method_name);
    for (const auto& [k, v] : args) (*r.mutable_args())[k] = v;
    // The amount goes along when the transfer's target is the contract itself; a call that pays
    // another address, or one to qkernel, carries none.
    if (module_name != "qkernel" && to == contract_name) r.set_amount(amount);
    reqs.push_back(std::move(r));
  }
  pb::InvokeRPCRequest& req = *out;
  *req.mutable_header() = NewHeader();
  req.set_bcname(chain_name);
  for (auto& r : reqs) *req.add_requests() = r;
  auto initiator = GenInitiator();
  if (!initiator.ok()) return Status::Error("Get initiator error: " + initiator.status().message());
  req.set_initiator(*initiator);
  // With is_quick the signers come from the multi_addrs file, the list GenerateMultisigGenRawTx
  // also uses; otherwise there is the single entry for the key in `keys`.
  if (is_quick) {
    auto ar = GenAuthRequire(multi_addrs);
    if (!ar.ok()) return Status::Error("Get auth require error: " + ar.status().message());
    for (auto& a : *ar) req.add_auth_require(a);
  } else {
    auto ar = GenAuthRequireQuick();
    if (!ar.ok()) return Status::Error("Get auth require quick error: " + ar.status().message());
    for (auto& a : *ar) req.add_auth_require(a);
  }
  return Status();
}

Status CommTrans::GenPreExeRes(pb::InvokeRPCResponse* reply,
                               std::vector<pb::InvokeRequest>* requests) {
  pb::InvokeRPCRequest req;
  QC_RETURN_IF_ERROR(BuildPreExecRequest(&req));
  grpc::ClientContext ctx;
  grpc::Status gs = client->PreExec(&ctx, req, reply);
  if (!gs.ok()) {
    return Status::Error("PreExe contract response : " + RpcErrorText(gs) +
                         ", logid:" + req.header().logid());
  }
  for (const auto& cr : reply->response().responses()) {
    // A contract failure arrives inside a successful RPC, so the responses are checked one by one;
    // 400 and above stops here, after earlier responses have been printed.
    if (cr.status() >= 400) {
      return Status::Error("contract error status:" + std::to_string(cr.status()) +
                           " message:" + cr.message());
    }
    Print("contract response: " + cr.body() + "\n");
  }
  // Takes the requests as the node returned them, not as sent; GenRawTx stores these in the
  // transaction.
  requests->assign(reply->response().requests().begin(), reply->response().requests().end());
  return Status();
}

// Lists the payment and the fee as outputs and returns their sum in decimal. Amount "10", fee "3"
// and gas 2 give 10 to `to`, 3 to "$" and a total of "13": the fee is paid in full, not cut to the
// gas used.
Status CommTrans::GenTxOutputs(int64_t gas_used, std::vector<pb::TxOutput>* outputs,
                               std::string* total_out) {
  struct Candidate {
    std::string to, amount;
    int64_t frozen;
  };
  std::vector<Candidate> cands;
  if (!to.empty()) cands.push_back({to, amount, frozen_height});
  if (gas_used < 1) {
    if (!fee.empty() && fee != "0") {
      Print("The fee you pay is: " + fee + "\n");
      cands.push_back({"$", fee, 0});
    }
  } else {
    if (fee.empty() || fee == "0") return Status::Error("You need add fee");
    if (LenientInt64(fee) < gas_used) return Status::Error("Fee not enough");
    Print("The fee you pay is: " + fee + "\n");
    cands.push_back({"$", fee, 0});
  }
  bigint::BigInt total;
  for (const auto& c : cands) {
    auto v = bigint::BigInt::ParseDecimal(c.amount);
    if (!v) return Status(kErrInvalidAmount);
    if (v->IsNegative()) return Status(kErrNegativeAmount);
    // Zero amounts are dropped after the checks, so a malformed or negative amount still fails.
    if (v->IsZero()) continue;
    total += *v;
    pb::TxOutput o;
    o.set_amount(v->ToBytes());
    o.set_to_addr(c.to);
    o.set_frozen_height(c.frozen);
    outputs->push_back(std::move(o));
  }
  *total_out = total.ToDecimal();
  return Status();
}

// Asks the node for outputs of the paying address to cover `total`. When it selects more, the rest
// goes back to that address: need 13, selected 20, change 7. An exact match leaves `change` unset.
Status CommTrans::GenTxInputs(const std::string& total, std::vector<pb::TxInput>* inputs,
                              std::optional<pb::TxOutput>* change) {
  // The same choice as in GenInitiator, so the outputs asked for are the initiator's.
  std::string addr = from;
  if (addr.empty()) {
    QC_ASSIGN_OR_RETURN(addr, ReadKeyFile(keys, "address"));
  }
  pb::UtxoInput req;
  *req.mutable_header() = NewHeader();
  req.set_bcname(chain_name);
  req.set_address(addr);
  req.set_totalneed(total);
  req.set_needlock(false);
  pb::UtxoOutput reply;
  grpc::ClientContext ctx;
  grpc::Status gs = client->SelectUTXO(&ctx, req, &reply);
  if (!gs.ok()) {
    return Status::Coded(kErrSelectUtxo,
                         std::string(kErrSelectUtxo.text) + ", details:" + RpcErrorText(gs));
  }
  // An RPC can succeed and still carry an error in its header, so both are tested and reported as
  // kErrSelectUtxo.
  if (reply.header().error() != pb::SUCCESS) {
    return Status::Coded(kErrSelectUtxo, std::string(kErrSelectUtxo.text) +
                                             ", details:" + ErrorName(reply.header().error()));
  }
  for (const auto& u : reply.utxolist()) {
    pb::TxInput in;
    in.set_ref_txid(u.reftxid());
    in.set_ref_offset(u.refoffset());
    in.set_from_addr(u.toaddr());
    in.set_amount(u.amount());
    inputs->push_back(std::move(in));
  }
  auto selected = bigint::BigInt::ParseDecimal(reply.totalselected());
  auto need = bigint::BigInt::ParseDecimal(total);
  if (!selected || !need) return Status(kErrSelectUtxo);
  if (*selected > *need) {
    pb::TxOutput c;
    c.set_amount((*selected - *need).ToBytes());
    c.set_to_addr(addr);
    *change = std::move(c);
  }
  return Status();
}

// GenTxOutputs has to run before GenTxInputs, because its total decides what is selected. The
// result has neither signatures nor txid. A null `response` means no gas and no contract data.
Result<pb::Transaction> CommTrans::GenRawTx(const std::string& desc,
                                            const pb::InvokeResponse* response,
                                            const std::vector<pb::InvokeRequest>& requests) {
  pb::Transaction tx;
  tx.set_desc(desc);
  tx.set_coinbase(false);
  tx.set_nonce(utils::GenNonce());
  tx.set_timestamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
  tx.set_version(3);
  int64_t gas_used = 0;
  if (response != nullptr) {
    gas_used = response->gas_used();
    Print("The gas you cousume is: " + std::to_string(gas_used) + "\n");
    // These are left out of `total`: the response brings its own inputs along with its outputs,
    // and the selection below is sized for the payment and the fee.
    for (const auto& in : response->utxoinputs()) *tx.add_tx_inputs() = in;
    for (const auto& out : response->utxooutputs()) *tx.add_tx_outputs() = out;
  }
  std::vector<pb::TxOutput> outputs;
  std::string total;
  QC_RETURN_IF_ERROR(GenTxOutputs(gas_used, &outputs, &total));
  for (auto& o : outputs) *tx.add_tx_outputs() = std::move(o);
  std::vector<pb::TxInput> inputs;
  std::optional<pb::TxOutput> change;
  QC_RETURN_IF_ERROR(GenTxInputs(total, &inputs, &change));
  for (auto& in : inputs) *tx.add_tx_inputs() = std::move(in);
  if (change) *tx.add_tx_outputs() = std::move(*change);
  if (response != nullptr) {
    for (const auto& e : response->inputs()) *tx.add_tx_inputs_ext() = e;
    for (const auto& e : response->outputs()) *tx.add_tx_outputs_ext() = e;
    for (const auto& r : requests) *tx.add_contract_requests() = r;
  }
  QC_ASSIGN_OR_RETURN(std::string initiator, GenInitiator());
  tx.set_initiator(initiator);
  return tx;
}

Result<pb::Transaction> CommTrans::GenerateTx() {
  pb::InvokeRPCResponse reply;
  std::vector<pb::InvokeRequest> requests;
  QC_RETURN_IF_ERROR(GenPreExeRes(&reply, &requests));
  // An unreadable description file falls back to empty text here. That matters when module_name is
  // set; without it GenPreExeRes has read the same file first and failed.
  std::string desc = GetDesc().value_or(std::string());
  return GenRawTx(desc, reply.has_response() ? &reply.response() : nullptr, requests);
}

Result<std::vector<pb::SignatureInfo>> CommTrans::GenInitSign(const pb::Transaction& tx) {
  QC_ASSIGN_OR_RETURN(std::string pub, ReadKeyFile(keys, "public.key"));
  auto crypto = crypto::client::CreateCryptoClient(crypto_type);
  if (!crypto.ok()) return Status::Error("Create crypto client error");
  QC_ASSIGN_OR_RETURN(std::string priv, ReadKeyFile(keys, "private.key"));
  QC_ASSIGN_OR_RETURN(std::string sig, ComputeTxSign(**crypto, tx, priv));
  pb::SignatureInfo si;
  si.set_publickey(pub);
  si.set_sign(sig);
  return std::vector<pb::SignatureInfo>{si};
}

// Signs with the key in `keys` when `dir` is empty, else once per sub-directory: "k" holding "a"
// and "b" signs with "k/a" and "k/b". A sub-directory lacking a key file fails the whole call.
Result<std::vector<pb::SignatureInfo>> CommTrans::GenAuthRequireSignsFromPath(
    const pb::Transaction& tx, const std::string& dir) {
  auto crypto = crypto::client::CreateCryptoClient(crypto_type);
  if (!crypto.ok()) return Status::Error("Create crypto client error");
  std::vector<std::string> key_dirs;
  if (dir.empty()) {
    key_dirs.push_back(keys);
  } else {
    QC_ASSIGN_OR_RETURN(auto subs, SubDirs(dir));
    for (const auto& s : subs) key_dirs.push_back(dir + "/" + s);
  }
  std::vector<pb::SignatureInfo> out;
  for (const auto& d : key_dirs) {
    QC_ASSIGN_OR_RETURN(std::string priv, ReadKeyFile(d, "private.key"));
    QC_ASSIGN_OR_RETURN(std::string pub, ReadKeyFile(d, "public.key"));
    QC_ASSIGN_OR_RETURN(std::string sig, ComputeTxSign(**crypto, tx, priv));
    pb::SignatureInfo si;
    si.set_publickey(pub);
    si.set_sign(sig);
    out.push_back(std::move(si));
  }
  return out;
}

// Merges outputs of one address into a single output to that address: the request names no amount,
// and the output gets the full sum, so inputs of 3, 4 and 5 give 12. No fee is set aside.
Status CommTrans::GenTxInputsWithMergeUTXO(std::vector<pb::TxInput>* inputs, pb::TxOutput* output) {
  std::string addr = from;
  if (addr.empty()) {
    QC_ASSIGN_OR_RETURN(addr, ReadKeyFile(keys, "address"));
  }
  // This request asks for a lock, so unlike the one in GenTxInputs it carries a public key and a
  // signature.
  QC_ASSIGN_OR_RETURN(auto lock, SignForLockUtxo(chain_name, addr, keys, crypto_type, "0"));
  pb::UtxoInput req;
  *req.mutable_header() = NewHeader();
  req.set_bcname(chain_name);
  req.set_address(addr);
  req.set_needlock(true);
  req.set_publickey(lock.first);
  req.set_usersign(lock.second);
  pb::UtxoOutput reply;
  grpc::ClientContext ctx;
  grpc::Status gs = client->SelectUTXOBySize(&ctx, req, &reply);
  if (!gs.ok()) {
    return Status::Coded(kErrSelectUtxo,
                         std::string(kErrSelectUtxo.text) + ", details:" + RpcErrorText(gs));
  }
  if (reply.header().error() != pb::SUCCESS) {
    return Status::Coded(kErrSelectUtxo, std::string(kErrSelectUtxo.text) +
                                             ", details:" + ErrorName(reply.header().error()));
  }
  auto selected = bigint::BigInt::ParseDecimal(reply.totalselected());
  if (!selected || selected->IsNegative()) return Status(kErrSelectUtxo);
  for (const auto& u : reply.utxolist()) {
    pb::TxInput in;
    in.set_ref_txid(u.reftxid());
    in.set_ref_offset(u.refoffset());
    in.set_from_addr(u.toaddr());
    in.set_amount(u.amount());
    inputs->push_back(std::move(in));
  }
  output->set_amount(selected->ToBytes());
  output->set_to_addr(addr);
  return Status();
}

// `tx` must already have its txid, which is sent next to it and returned in hex.
Result<std::string> CommTrans::PostTx(const pb::Transaction& tx) {
  pb::TxStatus req;
  *req.mutable_header() = NewHeader();
  req.set_bcname(chain_name);
  req.set_status(pb::UNCONFIRM);
  *req.mutable_tx() = tx;
  req.set_txid(tx.txid());
  pb::CommonReply reply;
  grpc::ClientContext ctx;
  grpc::Status gs = client->PostTx(&ctx, req, &reply);
  if (!gs.ok()) return Status::Error(RpcErrorText(gs));
  if (reply.header().error() != pb::SUCCESS) {
    return Status::Error("Failed to post tx:" + ErrorName(reply.header().error()) +
                         ", logid:" + reply.header().logid());
  }
  return utils::HexEncode(tx.txid());
}

// The steps build on each other: the signer is named, the transaction is signed, then the id is
// made from the signed form. A field changed after GenInitSign was not in the transaction that got
// signed.
Status CommTrans::SendTx(pb::Transaction tx) {
  QC_ASSIGN_OR_RETURN(std::string addr, ReadKeyFile(keys, "address"));
  tx.add_auth_require(from.empty() ? addr : from + "/" + addr);
  QC_ASSIGN_OR_RETURN(auto signs, GenInitSign(tx));
  // One key is both initiator and required signer here, so the same signature fills both lists.
  for (const auto& s : signs) {
    *tx.add_initiator_signs() = s;
    *tx.add_auth_require_signs() = s;
  }
  auto id = MakeTxId(tx);
  if (!id.ok()) return Status::Error("MakeTxDigesthash txid error");
  tx.set_txid(*id);
  QC_ASSIGN_OR_RETURN(std::string hex, PostTx(tx));
  Print("Tx id: " + hex + "\n");
  return Status();
}

// The compliance switch is tested before anything is generated. With debug_tx the unsigned
// transaction is printed and not posted, though the node has already been asked to pre-execute and
// to select outputs.
Status CommTrans::Transfer() {
  if (root_options.compliance_check.is_need_compliance_check) return TransferEndorsed();
  QC_ASSIGN_OR_RETURN(pb::Transaction tx, GenerateTx());
  if (debug_tx) {
    PrintTx(tx);
    return Status();
  }
  return SendTx(std::move(tx));
}

// Writes the serialized protobuf bytes, not text; the printout follows, so a failed write prints
// no transaction.
Status CommTrans::GenTxFile(const pb::Transaction& tx) {
  std::string bytes;
  if (!tx.SerializeToString(&bytes)) return Status::Error("Tx marshal error");
  if (Status st = WriteFileMode(output, bytes, 0755); !st.ok()) {
    return Status::Error("WriteFile error");
  }
  if (is_print) PrintTx(tx);
  return Status();
}

// The file holds the transaction with its required signers listed but no signatures or txid. If
// the signer list cannot be read, no file is written.
Status CommTrans::GenerateMultisigGenRawTx() {
  QC_ASSIGN_OR_RETURN(pb::Transaction tx, GenerateTx());
  QC_ASSIGN_OR_RETURN(auto ar, GenAuthRequire(multi_addrs));
  for (auto& a : ar) tx.add_auth_require(a);
  return GenTxFile(tx);
}

}  // namespace qchain::client
