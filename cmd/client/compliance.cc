// The endorsed road of the transaction builder: a fee transaction pays the endorser from the
// initiator's outputs, the real transaction spends its change, names the endorser in
// auth_require and carries the endorser's signature when it is posted.
#include <chrono>

#include "cmd/client/comm_trans.h"
#include "cmd/client/display.h"
#include "cmd/client/rpc.h"
#include "lib/crypto/client/registry.h"
#include "lib/utils/hex.h"
#include "lib/utils/utils.h"
#include "service/common/record_json.h"
#include "service/pb/qendorser.grpc.pb.h"

namespace qchain::client {
namespace {

using bigint::BigInt;

constexpr auto kEndorserDeadline = std::chrono::seconds(15);

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

pb::TxInput InputOf(const pb::Utxo& u) {
  pb::TxInput in;
  in.set_ref_txid(u.reftxid());
  in.set_ref_offset(u.refoffset());
  in.set_from_addr(u.toaddr());
  in.set_amount(u.amount());
  return in;
}

pb::TxOutput OutputOf(const std::string& to, const BigInt& amount) {
  pb::TxOutput o;
  o.set_amount(amount.ToBytes());
  o.set_to_addr(to);
  return o;
}

// The one signature of the key directory over `tx` as it stands.
Result<pb::SignatureInfo> SignWithKeys(const CommTrans& ct, const pb::Transaction& tx) {
  auto crypto = crypto::client::CreateCryptoClient(ct.crypto_type);
  if (!crypto.ok()) return Status::Error("Create crypto client error");
  QC_ASSIGN_OR_RETURN(std::string pub, ReadKeyFile(ct.keys, "public.key"));
  QC_ASSIGN_OR_RETURN(std::string priv, ReadKeyFile(ct.keys, "private.key"));
  QC_ASSIGN_OR_RETURN(std::string sig, ComputeTxSign(**crypto, tx, priv));
  pb::SignatureInfo si;
  si.set_publickey(pub);
  si.set_sign(sig);
  return si;
}

// The initiator's auth-require entry: From/address, or the address.
Result<std::string> OwnAuthEntry(const CommTrans& ct) {
  QC_ASSIGN_OR_RETURN(std::string addr, ReadKeyFile(ct.keys, "address"));
  return ct.from.empty() ? addr : ct.from + "/" + addr;
}

}  // namespace

Status CommTrans::TransferEndorsed() {
  // Refused before any call: a fee nobody receives, or amounts below zero.
  const ComplianceCheckConfig& cc = root_options.compliance_check;
  if (cc.endorse_service_fee < 0) return Status(kErrNegativeAmount);
  // A zero fee may go without an address: GenerateTxOutput then gets an empty receiver and adds no
  // output for it.
  if (cc.endorse_service_fee > 0 && cc.endorse_service_fee_addr.empty()) {
    return Status::Error(
        "complianceCheckEndorseServiceFeeAddr is empty: the endorser fee would go to no output");
  }
  if (cc.endorse_service_addr.empty()) {
    return Status::Error("complianceCheckEndorseServiceAddr is empty: no endorser to sign");
  }
  // Parsed negatives such as "-3" stop here. Text that is no number, such as "abc", passes this
  // loop and is refused in GenPreExeWithSelectUtxoRes, where the total is added up.
  for (const std::string* v : {&fee, &amount}) {
    if (auto n = BigInt::ParseDecimal(*v); n && n->IsNegative()) {
      return Status(kErrNegativeAmount);
    }
  }
  pb::PreExecWithSelectUTXOResponse reply;
  QC_RETURN_IF_ERROR(GenPreExeWithSelectUtxoRes(&reply));
  return GenCompleteTxAndPost(reply);
}

// Asks the node for the pre-execution and a selection of the initiator's outputs in one call. The
// total to select has to cover both transactions built later: with an endorser fee of 10, a fee of
// 5 and an amount of 20 it is 35, of which the fee transaction takes 10 and the real one 25.
Status CommTrans::GenPreExeWithSelectUtxoRes(pb::PreExecWithSelectUTXOResponse* reply) {
  pb::InvokeRPCRequest pre;
  QC_RETURN_IF_ERROR(BuildPreExecRequest(&pre));
  const ComplianceCheckConfig& cc = root_options.compliance_check;
  int64_t total = cc.endorse_service_fee;
  if (!fee.empty() && fee != "0") {
    auto f = BigInt::ParseDecimal(fee);
    std::optional<int64_t> v = f ? f->ToInt64() : std::nullopt;
    // The order of the test matters: v is read only when the text parsed and fits 64 bits. The sum
    // is checked as well, since a wrapped total would ask for the wrong selection.
    if (!v || __builtin_add_overflow(total, *v, &total)) {
      return Status::Error("Invalid Fee: " + fee);
    }
  }
  if (!amount.empty()) {
    auto a = BigInt::ParseDecimal(amount);
    std::optional<int64_t> v = a ? a->ToInt64() : std::nullopt;
    if (!v || __builtin_add_overflow(total, *v, &total)) {
      return Status::Error("invalid Amount: " + amount);
    }
  }
  // The real transaction will name the endorser in auth_require, so the pre-execution runs with
  // the same entry.
  pre.add_auth_require(cc.endorse_service_addr);

  pb::PreExecWithSelectUTXORequest req;
  *req.mutable_header() = NewHeader();
  req.set_bcname(chain_name);
  // pre is moved into the request below, so its initiator has to be read first.
  req.set_address(pre.initiator());
  req.set_totalamount(total);
  *req.mutable_request() = std::move(pre);
  grpc::ClientContext ctx;
  grpc::Status gs = client->PreExecWithSelectUTXO(&ctx, req, reply);
  if (!gs.ok()) return Status::Error(RpcErrorText(gs));
  // An RPC that succeeds can still carry a failed contract call: a status of 400 or above ends
  // here with the contract's message, before a transaction is built.
  for (const auto& cr : reply->response().responses()) {
    if (cr.status() >= 400) {
      return Status::Error("contract error status:" + std::to_string(cr.status()) +
                           " message:" + cr.message());
    }
    Print("contract response: " + cr.body() + "\n");
  }
  const int64_t gas_used = reply->response().gas_used();
  Print("The gas you cousume is: " + std::to_string(gas_used) + "\n");
  // Gas makes a fee mandatory and sets its minimum: gas 7 fails with fee "5" and passes with fee
  // "7". A fee that gets this far has already parsed as a 64-bit number, so LenientInt64 returns
  // its exact value.
  if (gas_used > 0) {
    if (fee.empty() || fee == "0") return Status::Error("You need add fee");
    if (LenientInt64(fee) < gas_used) return Status::Error("Fee not enough");
    Print("The fee you pay is: " + fee + "\n");
  } else if (!fee.empty() && fee != "0") {
    Print("The fee you pay is: " + fee + "\n");
  }
  return Status();
}

// The order follows from what each step consumes: the real transaction spends the fee
// transaction's change by its txid, and the endorser is sent both. PostTx gets the real
// transaction alone; the fee transaction leaves the client inside the endorser request.
Status CommTrans::GenCompleteTxAndPost(const pb::PreExecWithSelectUTXOResponse& reply) {
  auto fee_tx = GenComplianceCheckTx(reply.utxooutput());
  if (!fee_tx.ok()) {
    Print("GenCompleteTxAndPost GenComplianceCheckTx failed, err: " + fee_tx.status().message());
    return fee_tx.status();
  }
  Print("ComplianceCheck txid: " + utils::HexEncode(fee_tx->txid()) + "\n");
  auto real = GenRealTx(reply, *fee_tx);
  if (!real.ok()) {
    Print("GenRealTx failed, err: " + real.status().message());
    return real.status();
  }
  // The endorser's signature is appended after the initiator's own, matching auth_require, where
  // GenRealTx puts the endorser second.
  QC_ASSIGN_OR_RETURN(pb::SignatureInfo endorsement, ComplianceCheck(*real, *fee_tx));
  *real->add_auth_require_signs() = std::move(endorsement);
  // GenRealTx has already set an id; it is computed again now that the transaction has gained a
  // signature, so the posted id comes from the final content.
  auto id = MakeTxId(*real);
  if (!id.ok()) return Status::Error("MakeTxDigesthash txid error");
  real->set_txid(*id);
  QC_ASSIGN_OR_RETURN(std::string hex, PostTx(*real));
  Print("Tx id: " + hex + "\n");
  return Status();
}

// Spends every selected output and gives back what exceeds need as change. With 60 and 40 selected
// and a need of 10 the change is 90; when the total equals need, change stays unset, so no zero
// output arises.
Status CommTrans::GenerateTxInput(const pb::UtxoOutput& selected, const BigInt& need,
                                  std::vector<pb::TxInput>* inputs,
                                  std::optional<pb::TxOutput>* change) {
  for (const auto& u : selected.utxolist()) inputs->push_back(InputOf(u));
  auto total = BigInt::ParseDecimal(selected.totalselected());
  if (!total) return Status::Error("GenerateTxInput totalSelected err: false");
  // GenRealTx recognises the change by comparing its receiver with GenInitiator, so the name
  // chosen here has to be the same one.
  std::string addr = from;
  if (addr.empty()) {
    QC_ASSIGN_OR_RETURN(addr, ReadKeyFile(keys, "address"));
  }
  if (*total > need) *change = OutputOf(addr, *total - need);
  return Status();
}

// Builds at most two outputs, the payment and the fee, which goes to "$". Zero amounts are
// dropped, while text that does not parse or is negative fails the whole call.
Result<std::vector<pb::TxOutput>> CommTrans::GenerateTxOutput(const std::string& to,
                                                              const std::string& amount_text,
                                                              const std::string& fee_text) {
  std::vector<std::pair<std::string, std::string>> cands;
  if (!to.empty()) cands.emplace_back(to, amount_text);
  if (fee_text != "0") cands.emplace_back("$", fee_text);
  std::vector<pb::TxOutput> out;
  for (const auto& [addr, text] : cands) {
    auto v = BigInt::ParseDecimal(text);
    if (!v) return Status(kErrInvalidAmount);
    if (v->IsNegative()) return Status::Error("Invalid negative number");
    if (v->IsZero()) continue;
    out.push_back(OutputOf(addr, *v));
  }
  return out;
}

// Pays the endorser from the selected outputs and hands the rest back to the initiator. With 100
// selected and a fee of 10, output 0 carries 10 to the endorser and output 1 carries 90 back; with
// a fee of 0 the change is the only output and takes offset 0.
Result<pb::Transaction> CommTrans::GenComplianceCheckTx(const pb::UtxoOutput& selected) {
  const ComplianceCheckConfig& cc = root_options.compliance_check;
  std::vector<pb::TxInput> inputs;
  std::optional<pb::TxOutput> change;
  if (Status st = GenerateTxInput(selected, BigInt(cc.endorse_service_fee), &inputs, &change);
      !st.ok()) {
    Print("GenerateComplianceTx GenerateTxInput failed.");
    return Status::Error("GenerateComplianceTx GenerateTxInput err: " + st.message());
  }
  auto outputs =
      GenerateTxOutput(cc.endorse_service_fee_addr, std::to_string(cc.endorse_service_fee), "0");
  if (!outputs.ok()) {
    Print("GenerateComplianceTx GenerateTxOutput failed.");
    return Status::Error("GenerateComplianceTx GenerateTxOutput err: " +
                         outputs.status().message());
  }
  if (change) outputs->push_back(std::move(*change));

  pb::Transaction tx;
  tx.set_version(3);
  tx.set_coinbase(false);
  tx.set_nonce(utils::GenNonce());
  tx.set_timestamp(NowNanos());
  for (auto& in : inputs) *tx.add_tx_inputs() = std::move(in);
  for (auto& o : *outputs) *tx.add_tx_outputs() = std::move(o);
  QC_ASSIGN_OR_RETURN(std::string initiator, GenInitiator());
  tx.set_initiator(initiator);
  QC_ASSIGN_OR_RETURN(std::string entry, OwnAuthEntry(*this));
  tx.add_auth_require(entry);
  // The initiator and the single auth_require entry use the same key directory, so one signature
  // serves both lists. It is made before either list is filled, and the id is taken last, with the
  // signatures in place.
  QC_ASSIGN_OR_RETURN(pb::SignatureInfo si, SignWithKeys(*this, tx));
  *tx.add_initiator_signs() = si;
  *tx.add_auth_require_signs() = std::move(si);
  auto id = MakeTxId(tx);
  if (!id.ok()) return Status::Error("MakeTxDigesthash txid error");
  tx.set_txid(*id);
  return tx;
}

// Splits the fee transaction's change between the initiator, the fee and the contract. self_amount
// is what the caller has left after subtracting fee and amount, so the outputs add up to the
// change.
Result<std::vector<pb::TxOutput>> CommTrans::GenerateMultiTxOutputs(const std::string& self_amount,
                                                                    const std::string& fee_text) {
  QC_ASSIGN_OR_RETURN(std::string initiator, GenInitiator());
  std::vector<pb::TxOutput> out;
  auto self = BigInt::ParseDecimal(self_amount);
  if (!self) {
    Print("selfAmount convert to bigint failed");
    return Status(kErrInvalidAmount);
  }
  // Less selected than the real transaction spends: no output may carry a negative amount.
  if (self->IsNegative()) return Status(kErrNegativeAmount);
  out.push_back(OutputOf(initiator, *self));
  if (!fee_text.empty() && fee_text != "0") {
    auto f = BigInt::ParseDecimal(fee_text);
    if (!f) {
      Print("feeAmount convert to bigint failed");
      return Status(kErrInvalidAmount);
    }
    if (f->IsNegative()) return Status(kErrInvalidAmount);
    out.push_back(OutputOf("$", *f));
  }
  if (!amount.empty()) {
    auto a = BigInt::ParseDecimal(amount);
    if (!a) return Status(kErrInvalidAmount);
    if (a->IsNegative()) return Status(kErrNegativeAmount);
    out.push_back(OutputOf(contract_name, *a));
  }
  return out;
}

// Spends all outputs of the fee transaction that belong to the initiator, then adds what the
// pre-execution returned. With a change of 90, a fee of 5 and an amount of 20, the initiator's
// part has one input of 90 and outputs of 65, 5 and 20.
Result<pb::Transaction> CommTrans::GenRealTx(const pb::PreExecWithSelectUTXOResponse& reply,
                                             const pb::Transaction& fee_tx) {
  QC_ASSIGN_OR_RETURN(std::string initiator, GenInitiator());
  std::vector<pb::Utxo> own;
  BigInt sum;
  // The loop index is the output's offset in the fee transaction. Its txid must already be set, as
  // the new inputs refer to both.
  for (int i = 0; i < fee_tx.tx_outputs_size(); ++i) {
    const pb::TxOutput& o = fee_tx.tx_outputs(i);
    if (o.to_addr() != initiator) continue;
    pb::Utxo u;
    u.set_amount(o.amount());
    u.set_toaddr(o.to_addr());
    u.set_reftxid(fee_tx.txid());
    u.set_refoffset(i);
    sum += BigInt::FromBytes(o.amount());
    own.push_back(std::move(u));
  }
  BigInt need;
  if (!fee.empty()) {
    auto f = BigInt::ParseDecimal(fee);
    if (!f) return Status(kErrInvalidAmount);
    need += *f;
  }
  if (!amount.empty()) {
    auto a = BigInt::ParseDecimal(amount);
    if (!a) return Status(kErrInvalidAmount);
    need += *a;
  }
  // The remainder may fall below zero: a change of 20 against a need of 25 gives "-5", which
  // GenerateMultiTxOutputs refuses.
  auto outputs = GenerateMultiTxOutputs((sum - need).ToDecimal(), fee);
  if (!outputs.ok()) {
    Print("GenRealTx GenerateTxOutput failed.");
    return Status::Error("GenRealTx GenerateTxOutput err: " + outputs.status().message());
  }
  pb::Transaction tx;
  tx.set_version(3);
  tx.set_coinbase(false);
  tx.set_timestamp(NowNanos());
  for (const auto& u : own) *tx.add_tx_inputs() = InputOf(u);
  for (auto& o : *outputs) *tx.add_tx_outputs() = std::move(o);
  tx.set_initiator(initiator);
  tx.set_nonce(utils::GenNonce());
  const pb::InvokeResponse& r = reply.response();
  for (const auto& in : r.utxoinputs()) *tx.add_tx_inputs() = in;
  for (const auto& out : r.utxooutputs()) *tx.add_tx_outputs() = out;
  // A description that cannot be read does not stop the transaction; desc is then empty.
  tx.set_desc(GetDesc().value_or(std::string()));
  for (const auto& e : r.inputs()) *tx.add_tx_inputs_ext() = e;
  for (const auto& e : r.outputs()) *tx.add_tx_outputs_ext() = e;
  for (const auto& q : r.requests()) *tx.add_contract_requests() = q;
  QC_ASSIGN_OR_RETURN(std::string entry, OwnAuthEntry(*this));
  tx.add_auth_require(entry);
  tx.add_auth_require(root_options.compliance_check.endorse_service_addr);
  QC_ASSIGN_OR_RETURN(pb::SignatureInfo si, SignWithKeys(*this, tx));
  *tx.add_initiator_signs() = si;
  *tx.add_auth_require_signs() = std::move(si);
  auto id = MakeTxId(tx);
  if (!id.ok()) return Status::Error("MakeTxDigesthash txid error");
  tx.set_txid(*id);
  return tx;
}

// Sends the real transaction as JSON inside a TxStatus, with the fee transaction as a message
// beside it, and returns the signature from the reply. Each failure is printed and returned, so
// the caller posts nothing when the endorser could not be asked.
Result<pb::SignatureInfo> CommTrans::ComplianceCheck(const pb::Transaction& real,
                                                     const pb::Transaction& fee_tx) {
  pb::TxStatus status;
  status.set_bcname(chain_name);
  *status.mutable_tx() = real;
  auto data = service::ToRecordJson(status);
  if (!data.ok()) {
    Print("json encode txStatus failed: " + data.status().message());
    return data.status();
  }
  pb::EndorserRequest req;
  req.set_requestname("ComplianceCheck");
  req.set_bcname(chain_name);
  *req.mutable_fee() = fee_tx;
  req.set_requestdata(*data);
  auto channel = MakeChannel(root_options.endorse_service_host, root_options.tls);
  if (!channel.ok()) {
    Print("ComplianceCheck connect EndorseServiceHost err: " + channel.status().message());
    return channel.status();
  }
  auto stub = pb::qendorser::NewStub(*channel);
  pb::EndorserResponse reply;
  grpc::ClientContext ctx;
  // Without a deadline a gRPC call may wait indefinitely for an endorser that does not answer.
  ctx.set_deadline(std::chrono::system_clock::now() + kEndorserDeadline);
  grpc::Status gs = stub->EndorserCall(&ctx, req, &reply);
  if (!gs.ok()) {
    Print("EndorserCall failed and err is: " + RpcErrorText(gs) + "\n");
    return Status::Error("EndorserCall error! Response is: " + RpcErrorText(gs));
  }
  return reply.endorsersign();
}

}  // namespace qchain::client
