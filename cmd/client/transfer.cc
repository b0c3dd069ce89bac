// The transfer command: native tokens from the acting key, or from an account it belongs to,
// with the auth-require list and its signatures optionally built from a directory of keys.
#include "cmd/client/transfer.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "cmd/client/comm_trans.h"
#include "cmd/client/display.h"
#include "cmd/client/rpc.h"
#include "lib/bigint/bigint.h"
#include "lib/crypto/client/registry.h"
#include "lib/utils/hex.h"
#include "lib/utils/utils.h"

namespace qchain::client {

// Sub-directories of `dir` in name order.
Result<std::vector<std::string>> SubDirs(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Status::Error("open " + dir + ": " + std::strerror(errno));
  std::vector<std::string> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    // Plain files are left out, and so is an entry whose stat fails, without an error. Since stat
    // follows symbolic links, a link to a directory counts as a directory.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order, so sorting makes the result repeatable. GenAuthRequireFromPath and
  // GenAuthRequireSigns each list the directory for themselves, and their results line up by
  // position only because of this. The order is by characters: "10" comes before "2".
  std::sort(out.begin(), out.end());
  return out;
}

// The directory names only set the order; the entries use the address file inside each. With from
// "acct" and sub-directories a and b holding addresses A1 and B1, the result is "acct/A1",
// "acct/B1". One unreadable address file fails the whole call, and a directory without
// sub-directories gives an empty list.
Result<std::vector<std::string>> GenAuthRequireFromPath(const std::string& from,
                                                        const std::string& account_path) {
  if (account_path.empty()) return std::vector<std::string>{from};
  QC_ASSIGN_OR_RETURN(auto subs, SubDirs(account_path));
  std::vector<std::string> out;
  for (const auto& s : subs) {
    QC_ASSIGN_OR_RETURN(std::string addr, ReadKeyFile(account_path + "/" + s, "address"));
    out.push_back(from + "/" + addr);
  }
  return out;
}

namespace {

// Gives one signature for each entry of GenAuthRequireFromPath, in the same order. Both functions
// must therefore keep the same test for an empty path and the same walk through SubDirs.
Result<std::vector<pb::SignatureInfo>> GenAuthRequireSigns(const TransferOptions& o,
                                                           crypto::base::CryptoClient& crypto,
                                                           const pb::Transaction& tx,
                                                           const std::string& priv,
                                                           const std::string& pub) {
  std::vector<pb::SignatureInfo> out;
  // Without a directory the auth-require list holds just the spending name, so the acting key
  // signs for it alone.
  if (o.account_path.empty()) {
    QC_ASSIGN_OR_RETURN(std::string sig, ComputeTxSign(crypto, tx, priv));
    pb::SignatureInfo si;
    si.set_publickey(pub);
    si.set_sign(sig);
    out.push_back(std::move(si));
    return out;
  }
  QC_ASSIGN_OR_RETURN(auto subs, SubDirs(o.account_path));
  for (const auto& s : subs) {
    std::string dir = o.account_path + "/" + s;
    // Each member directory has to hold private.key and public.key besides the address file read
    // for the auth-require list. A missing one ends the transfer rather than leaving that member's
    // signature out.
    QC_ASSIGN_OR_RETURN(std::string sk, ReadKeyFile(dir, "private.key"));
    QC_ASSIGN_OR_RETURN(std::string pk, ReadKeyFile(dir, "public.key"));
    QC_ASSIGN_OR_RETURN(std::string sig, ComputeTxSign(crypto, tx, sk));
    pb::SignatureInfo si;
    si.set_publickey(pk);
    si.set_sign(sig);
    out.push_back(std::move(si));
  }
  return out;
}

// The one-line protobuf text form of a reply header.
std::string HeaderText(const pb::Header& h) {
  std::string out;
  // Puts the space before a field only when something is already there, so fields left out cause
  // no stray blanks. A header with just an error gives "error:" and its name.
  auto add = [&](const std::string& s) {
    if (!out.empty()) out += " ";
    out += s;
  };
  if (!h.logid().empty()) add("logid:\"" + h.logid() + "\"");
  if (!h.from_node().empty()) add("from_node:\"" + h.from_node() + "\"");
  if (h.error() != 0) add("error:" + ErrorName(h.error()));
  return out;
}

// Works in a fixed order: outputs give the total, the total drives the input selection, the
// surplus becomes change, pre-execution adds its results, and only then come signatures, id and
// post. Each step reads what the earlier ones put into tx, so they cannot be swapped freely.
Result<std::string> TransferSupportAccount(pb::Qchain::Stub& node, const TransferOptions& o,
                                           const std::string& address, const std::string& pub,
                                           const std::string& priv,
                                           crypto::base::CryptoClient& crypto) {
  pb::Transaction tx;
  tx.set_version(o.version);
  tx.set_coinbase(false);
  tx.set_desc(o.desc);
  tx.set_nonce(utils::GenNonce());
  tx.set_timestamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
  // The initiator is the acting key's address even when o.from names another account; that account
  // appears in the inputs, the change and the auth-require list.
  tx.set_initiator(address);

  struct Candidate {
    std::string to, amount;
    int64_t frozen;
  };
  std::vector<Candidate> cands{{o.to, o.amount, o.frozen_height}};
  // The fee is an ordinary output to the name "$" and is never frozen. An empty fee or "0" adds no
  // such output.
  if (!o.fee.empty() && o.fee != "0") cands.push_back({"$", o.fee, 0});
  bigint::BigInt total;
  for (const auto& c : cands) {
    auto v = bigint::BigInt::ParseDecimal(c.amount);
    // Amounts are checked before the node is asked for anything, so a bad number or a negative one
    // ends the transfer with no outputs selected.
    if (!v) return Status(kErrInvalidAmount);
    if (v->IsNegative()) return Status(kErrNegativeAmount);
    // The fee counts towards what must be selected: amount 100 and fee 10 make a total of 110.
    total += *v;
    pb::TxOutput* out = tx.add_tx_outputs();
    out->set_amount(v->ToBytes());
    out->set_to_addr(c.to);
    out->set_frozen_height(c.frozen);
  }

  // Inputs selected with a lock signature.
  const std::string total_text = total.ToDecimal();
  pb::UtxoInput sel;
  sel.set_bcname(o.blockchain_name);
  sel.set_address(o.from);
  sel.set_totalneed(total_text);
  // This flag and the text "true" given to ComputeSelectUtxoSign below state the same choice.
  // Chain name, address and total are likewise both sent and signed, so a change to one side needs
  // the same change on the other.
  sel.set_needlock(true);
  sel.set_publickey(pub);
  // Signed over the spending name: the node checks the key against the address, or against
  // the ACL of a contract account.
  QC_ASSIGN_OR_RETURN(
      std::string lock_sig,
      ComputeSelectUtxoSign(o.blockchain_name, o.from, total_text, priv, "true", crypto));
  sel.set_usersign(lock_sig);
  pb::UtxoOutput selected;
  {
    grpc::ClientContext ctx;
    grpc::Status gs = node.SelectUTXO(&ctx, sel, &selected);
    // A failed call and an error reported in the reply header end in the same message; the detail
    // of either is dropped.
    if (!gs.ok() || selected.header().error() != pb::SUCCESS) return Status(kErrSelectUtxo);
  }
  auto sum = bigint::BigInt::ParseDecimal(selected.totalselected());
  if (!sum) return Status(kErrSelectUtxo);
  for (const auto& u : selected.utxolist()) {
    // An input points at the output it spends by transaction id and offset. The amount is carried
    // over as the bytes the node sent, without passing through BigInt.
    pb::TxInput* in = tx.add_tx_inputs();
    in->set_ref_txid(u.reftxid());
    in->set_ref_offset(u.refoffset());
    in->set_from_addr(u.toaddr());
    in->set_amount(u.amount());
  }
  // Returns the surplus to the spending name: 150 selected for a total of 110 gives a change
  // output of 40. An exact match adds none, so there is no zero change.
  if (*sum > total) {
    pb::TxOutput* change = tx.add_tx_outputs();
    change->set_amount((*sum - total).ToBytes());
    change->set_to_addr(o.from);
  }

  // One list serves both the transaction and the pre-execution request, so the node runs the
  // request under the same names that the transaction carries.
  QC_ASSIGN_OR_RETURN(auto auth, GenAuthRequireFromPath(o.from, o.account_path));
  for (auto& a : auth) tx.add_auth_require(a);

  // No contract call is put into this request. Requests, reads and writes that come back are still
  // copied into tx, before anything is signed.
  pb::InvokeRPCRequest pre;
  *pre.mutable_header() = NewHeader();
  pre.set_bcname(o.blockchain_name);
  pre.set_initiator(address);
  for (auto& a : auth) pre.add_auth_require(a);
  pb::InvokeRPCResponse pre_reply;
  {
    // A grpc::ClientContext serves a single call, hence a new one in its own scope for each
    // request.
    grpc::ClientContext ctx;
    grpc::Status gs = node.PreExec(&ctx, pre, &pre_reply);
    if (!gs.ok()) return Status::Error(RpcErrorText(gs));
  }
  for (const auto& r : pre_reply.response().requests()) *tx.add_contract_requests() = r;
  for (const auto& e : pre_reply.response().inputs()) *tx.add_tx_inputs_ext() = e;
  for (const auto& e : pre_reply.response().outputs()) *tx.add_tx_outputs_ext() = e;

  // Signing waits until inputs, outputs, auth-require list and execution results are all in place,
  // because ComputeTxSign works on the transaction as it stands. Add new content above this line.
  QC_ASSIGN_OR_RETURN(std::string sig, ComputeTxSign(crypto, tx, priv));
  pb::SignatureInfo* init = tx.add_initiator_signs();
  init->set_publickey(pub);
  init->set_sign(sig);
  auto signs = GenAuthRequireSigns(o, crypto, tx, priv, pub);
  if (!signs.ok())
    return Status::Error("Failed to genAuthRequireSigns " + signs.status().message());
  for (auto& s : *signs) *tx.add_auth_require_signs() = std::move(s);
  auto id = MakeTxId(tx);
  if (!id.ok()) return Status::Error("Failed to gen txid " + id.status().message());
  tx.set_txid(*id);

  // Debug mode stops just short of the post, with a signed transaction that has its id. The
  // selection request with its lock has already gone to the node by then.
  if (o.debug) {
    PrintTx(tx);
    return utils::HexEncode(*id);
  }
  pb::TxStatus post;
  *post.mutable_header() = NewHeader();
  post.set_bcname(o.blockchain_name);
  post.set_status(pb::UNCONFIRM);
  post.set_txid(*id);
  *post.mutable_tx() = tx;
  pb::CommonReply reply;
  grpc::ClientContext ctx;
  grpc::Status gs = node.PostTx(&ctx, post, &reply);
  if (!gs.ok()) return Status::Error("transferSupportAccount post tx err " + RpcErrorText(gs));
  // An ok gRPC status only says that the call was answered; a refusal by the node comes in the
  // reply header.
  if (reply.header().error() != pb::SUCCESS) {
    return Status::Error("Failed to post tx: " + HeaderText(reply.header()));
  }
  return utils::HexEncode(*id);
}

}  // namespace

Result<std::string> TransferFromCli(Cli& cli, TransferOptions o) {
  QC_ASSIGN_OR_RETURN(std::string address, ReadKeyFile(o.key_path, "address"));
  QC_ASSIGN_OR_RETURN(std::string pub, ReadKeyFile(o.key_path, "public.key"));
  QC_ASSIGN_OR_RETURN(std::string priv, ReadKeyFile(o.key_path, "private.key"));
  auto crypto = crypto::client::CreateCryptoClient(o.crypto_type);
  if (!crypto.ok()) {
    Print("fail to create crypto client, err= " + crypto.status().message() + "\n");
    return crypto.status();
  }
  // The options were passed by value, so filling in the default does not touch the caller's copy.
  // With the key's own address as from and no account path, the auth-require list is that one
  // address.
  if (o.from.empty()) o.from = address;
  return TransferSupportAccount(cli.node(), o, address, pub, priv, **crypto);
}

void AddTransferCommand(Cli& cli) {
  struct Flags {
    std::string to, amount = "0", desc, fee = "0", from, account_path;
    int64_t frozen = 0;
    int32_t version = 3;
    bool debug = false;
  };
  // The options are bound to these fields and read after this function has returned. The action's
  // copy of the shared pointer keeps them alive until then; cli is held by reference and must
  // outlive the action.
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = cli.root().add_subcommand(
      "transfer", "Operate transfer trasaction, transfer tokens between accounts or aks");
  cmd->allow_extras();
  cmd->add_option("--to", f->to, "common transfer transaction to whom");
  cmd->add_option("--amount", f->amount, "transfer tokens")->default_str("0");
  cmd->add_option("--desc", f->desc, "desc file of tx, eg. contract or vdpos consensus");
  cmd->add_option("--fee", f->fee, "fee of one tx")->default_str("0");
  cmd->add_option("--frozen", f->frozen, "frozen height of one tx")->default_str("0");
  cmd->add_option("--txversion", f->version, "tx version")->default_str("3");
  cmd->add_option("--from", f->from, "account name");
  cmd->add_option("--accountPath", f->account_path, "key path of account");
  cmd->add_flag("--debug", f->debug, "debug print tx instead of posting");
  cli.SetAction(cmd, [&cli, f]() -> Status {
    TransferOptions o;
    // The option names a file, and its whole content becomes the description. Binary mode keeps
    // the bytes unchanged. An unreadable file is an error, not a reason to use the default text.
    if (!f->desc.empty()) {
      std::ifstream in(f->desc, std::ios::binary);
      if (!in) return Status::Error("open " + f->desc + ": " + std::strerror(errno));
      std::stringstream ss;
      ss << in.rdbuf();
      o.desc = ss.str();
    } else {
      o.desc = "transfer from console";
    }
    const RootOptions& r = cli.options();
    o.blockchain_name = r.name;
    o.key_path = r.keys;
    o.crypto_type = r.crypto;
    o.to = f->to;
    o.amount = f->amount;
    o.fee = f->fee;
    o.frozen_height = f->frozen;
    o.version = f->version;
    o.from = f->from;
    o.account_path = f->account_path;
    o.debug = f->debug;
    QC_ASSIGN_OR_RETURN(std::string id, TransferFromCli(cli, std::move(o)));
    Print(id + "\n");
    return Status();
  });
}

}  // namespace qchain::client
