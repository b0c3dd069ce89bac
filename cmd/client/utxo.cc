// utxo merge and split: a transaction from the owner back to itself, assembled from the
// builder's single steps, without fee, description or contract call of its own.
#include <chrono>
#include <memory>

#include "cmd/client/comm_trans.h"
#include "cmd/client/display.h"
#include "cmd/client/queries.h"
#include "cmd/client/rpc.h"
#include "cmd/client/transfer.h"
#include "kernel/permission/acl/utils/utils.h"
#include "lib/bigint/bigint.h"
#include "lib/utils/utils.h"

namespace qchain::client {
namespace {

constexpr char kErrNeedAccountPath[] =
    "accountPath can not be null because account is an Account name";

// The initiator can be empty here, since both commands go on without a readable address file. The
// timestamp counts nanoseconds.
pb::Transaction StartTx(const std::string& initiator) {
  pb::Transaction tx;
  tx.set_version(3);
  tx.set_coinbase(false);
  tx.set_nonce(utils::GenNonce());
  tx.set_timestamp(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
  tx.set_initiator(initiator);
  return tx;
}

CommTrans OwnerBuilder(Cli& cli, const std::string& account) {
  CommTrans ct = NewCommTrans(cli, false);
  ct.from = account;
  return ct;
}

// Pre-executes the empty request list; the reply gives the requests and read and write sets.
Status PreExecInto(Cli& cli, const std::string& initiator, const std::vector<std::string>& auth,
                   pb::Transaction* tx) {
  // The auth list must be the one already put into tx, as the callers do, so that pre-execution
  // and the final transaction name the same parties.
  pb::InvokeRPCRequest req;
  *req.mutable_header() = NewHeader();
  req.set_bcname(cli.options().name);
  req.set_initiator(initiator);
  for (const auto& a : auth) req.add_auth_require(a);
  pb::InvokeRPCResponse reply;
  grpc::ClientContext ctx;
  grpc::Status gs = cli.node().PreExec(&ctx, req, &reply);
  // Returning before the copies leaves tx as it was when the call fails.
  if (!gs.ok()) return Status::Error(RpcErrorText(gs));
  for (const auto& r : reply.response().requests()) *tx->add_contract_requests() = r;
  for (const auto& e : reply.response().inputs()) *tx->add_tx_inputs_ext() = e;
  for (const auto& e : reply.response().outputs()) *tx->add_tx_outputs_ext() = e;
  return Status();
}

// Initiator and auth-require signatures, the id, the post.
Result<std::string> SignAndPost(CommTrans& ct, const std::string& account_path,
                                pb::Transaction* tx) {
  // Both sets of signatures are made before either is attached, so both signers see the same
  // transaction and a failure leaves tx without signatures. The id comes after attaching, and
  // PostTx needs tx with its id set.
  QC_ASSIGN_OR_RETURN(auto init, ct.GenInitSign(*tx));
  QC_ASSIGN_OR_RETURN(auto auth, ct.GenAuthRequireSignsFromPath(*tx, account_path));
  for (auto& s : init) *tx->add_initiator_signs() = std::move(s);
  for (auto& s : auth) *tx->add_auth_require_signs() = std::move(s);
  auto id = MakeTxId(*tx);
  if (!id.ok()) return Status::Error("MakeTxDigesthash txid error");
  tx->set_txid(*id);
  return ct.PostTx(*tx);
}

// Used for signing with keys at hand. Whatever went wrong while reading the directory is replaced
// by one fixed message.
Result<std::vector<std::string>> AuthOf(const std::string& account,
                                        const std::string& account_path) {
  auto auth = GenAuthRequireFromPath(account, account_path);
  if (!auth.ok()) return Status::Error("genAuthRequire error");
  return auth;
}

}  // namespace

// n - 1 parts of total / n, then the rest, so the parts add up to the total.
Result<std::vector<std::string>> GenSplitOutputs(const std::string& total_text, int64_t n) {
  // The caller must pass n of at least 1, as the split action checks beforehand: zero would divide
  // by zero, and n - 1 is turned into an unsigned count.
  auto total = bigint::BigInt::ParseDecimal(total_text);
  if (!total || total->IsNegative()) return Status::Error("get totalNeed error");
  // Refusing more parts than units keeps each part at 1 or more. A total of "0" is refused as
  // well, even for n = 1.
  if (bigint::BigInt(n) > *total) {
    return Status::Error("illegal splitutxo, splitutxo <= BALANCE required");
  }
  // The quotient drops the remainder, which the last part takes up: "10" in 3 gives 3, 3 and 10 -
  // 3 * 2 = 4. With n = 1 there are no equal parts and the last one is the whole total.
  QC_ASSIGN_OR_RETURN(bigint::BigInt part, total->Quo(bigint::BigInt(n)));
  std::vector<std::string> out(static_cast<size_t>(n - 1), part.ToDecimal());
  out.push_back((*total - part * bigint::BigInt(n - 1)).ToDecimal());
  return out;
}

// Registers the merge command. Its action lets the builder pick the inputs and the single output
// they are joined into, then runs the same pre-execution, signing and posting steps as split.
void AddUtxoMerge(Cli& cli, CLI::App* group) {
  struct Flags {
    std::string account, account_path;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = group->add_subcommand("merge", "merge the utxo of an account or address.");
  cmd->allow_extras();
  cmd->add_option("-A,--account", f->account,
                  "The account/address to be merged (default ./data/keys/address).");
  cmd->add_option("-P,--accountPath", f->account_path,
                  "The account path, which is required for an account.");
  cli.SetAction(cmd, [&cli, f]() -> Status {
    // Checked first, so an account name without member keys is turned away before the node is
    // contacted.
    if (acl::IsAccount(f->account) == 1 && f->account_path.empty()) {
      return Status::Error(kErrNeedAccountPath);
    }
    // A missing key directory shows where the selection or the signatures need it.
    std::string own = ReadKeyFile(cli.options().keys, "address").value_or(std::string());
    // The key's own address stays the initiator in both cases; account only decides whose outputs
    // are merged and who must authorise it.
    std::string account = f->account.empty() ? own : f->account;
    pb::Transaction tx = StartTx(own);
    CommTrans ct = OwnerBuilder(cli, account);
    std::vector<pb::TxInput> inputs;
    pb::TxOutput output;
    QC_RETURN_IF_ERROR(ct.GenTxInputsWithMergeUTXO(&inputs, &output));
    // Without this check an owner with nothing to merge would go on to a transaction that has no
    // inputs.
    if (inputs.empty()) return Status::Error("not enough available utxo to merge");
    for (auto& in : inputs) *tx.add_tx_inputs() = std::move(in);
    *tx.add_tx_outputs() = std::move(output);
    // For a plain address without a key path this is the one-entry list with the address itself.
    QC_ASSIGN_OR_RETURN(auto auth, AuthOf(account, f->account_path));
    for (const auto& a : auth) tx.add_auth_require(a);
    QC_RETURN_IF_ERROR(PreExecInto(cli, own, auth, &tx));
    QC_ASSIGN_OR_RETURN(std::string id, SignAndPost(ct, f->account_path, &tx));
    Print(id + "\n");
    return Status();
  });
}

void AddUtxoSplit(Cli& cli, CLI::App* group) {
  struct Flags {
    std::string account, account_path, output = "./tx.out", multi_addrs = "data/acl/addrs";
    int64_t num = 1;
    bool raw = false;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = group->add_subcommand("split", "Split the utxo of an account or address.");
  cmd->allow_extras();
  cmd->add_option("-A,--account", f->account,
                  "The account/address to be splited (default ./data/keys/address).");
  cmd->add_option("-N,--num", f->num, "The number to split.")->default_str("1");
  cmd->add_option("-P,--accountPath", f->account_path,
                  "The account path, which is required for an account.");
  cmd->add_flag("-m,--raw", f->raw, "Is only generate raw tx output.");
  cmd->add_option("-o,--output", f->output, "Serialized transaction data file.")
      ->default_str("./tx.out");
  cmd->add_option("-M,--multiAddrs", f->multi_addrs,
                  "MultiAddrs to fill required accounts/addresses.")
      ->default_str("data/acl/addrs");
  cli.SetAction(cmd, [&cli, f]() -> Status {
    // GenSplitOutputs relies on this bound.
    if (f->num < 1) return Status::Error("illegal splitutxo num, num > 0 required");
    // The result 1 marks an account name, which needs member keys, and 0 an address, which needs
    // them only if it is not the own one. Note that the first check also holds for raw output.
    int kind = acl::IsAccount(f->account);
    if (kind == 1 && f->account_path.empty()) return Status::Error(kErrNeedAccountPath);
    std::string own = ReadKeyFile(cli.options().keys, "address").value_or(std::string());
    std::string account = f->account.empty() ? own : f->account;
    // Another's address cannot be signed for by the own key alone: its key must come with -P.
    if (kind == 0 && account != own && f->account_path.empty() && !f->raw) {
      return Status::Error(
          "accountPath can not be null because account is not the address of "
          "the keys");
    }
    pb::Transaction tx = StartTx(own);

    // The split always covers the whole balance, so the balance is asked for here and then serves
    // as the amount to select and as the total to divide.
    pb::AddressStatus breq, breply;
    breq.set_address(account);
    breq.add_bcs()->set_bcname(cli.options().name);
    {
      grpc::ClientContext ctx;
      grpc::Status gs = cli.node().GetBalance(&ctx, breq, &breply);
      if (!gs.ok()) return Status::Error(RpcErrorText(gs));
    }
    std::string balance = breply.bcs_size() > 0 ? breply.bcs(0).balance() : std::string();
    CommTrans ct = OwnerBuilder(cli, account);
    ct.amount = balance;
    ct.multi_addrs = f->multi_addrs;
    ct.output = f->output;
    auto total = bigint::BigInt::ParseDecimal(balance);
    if (!total || total->IsNegative()) return Status::Error("get totalNeed error");
    std::vector<pb::TxInput> inputs;
    std::optional<pb::TxOutput> change;
    // Inputs are selected for the full balance. If the selection exceeds it, the surplus comes
    // back in change and is added as one more output after the parts.
    QC_RETURN_IF_ERROR(ct.GenTxInputs(balance, &inputs, &change));
    QC_ASSIGN_OR_RETURN(auto parts, GenSplitOutputs(balance, f->num));
    for (auto& in : inputs) *tx.add_tx_inputs() = std::move(in);
    for (const auto& p : parts) {
      pb::TxOutput* o = tx.add_tx_outputs();
      // The optional is read without a test because each part was written by ToDecimal in
      // GenSplitOutputs.
      o->set_amount(bigint::BigInt::ParseDecimal(p)->ToBytes());
      o->set_to_addr(account);
    }
    if (change) *tx.add_tx_outputs() = std::move(*change);
    std::vector<std::string> auth;
    // Raw output is meant for signing elsewhere, so the required names come from the file given by
    // --multiAddrs instead of the account and its key directory.
    if (f->raw) {
      QC_ASSIGN_OR_RETURN(auth, GenAuthRequire(f->multi_addrs));
    } else {
      QC_ASSIGN_OR_RETURN(auth, AuthOf(account, f->account_path));
    }
    for (const auto& a : auth) tx.add_auth_require(a);
    QC_RETURN_IF_ERROR(PreExecInto(cli, own, auth, &tx));
    // Leaves before SignAndPost, so the transaction handed to GenTxFile has neither signatures nor
    // an id, and nothing is posted.
    if (f->raw) return ct.GenTxFile(tx);
    auto id = SignAndPost(ct, f->account_path, &tx);
    // A failure still prints an empty line in place of the id; the status returned next carries
    // the reason.
    Print((id.ok() ? *id : std::string()) + "\n");
    return id.status();
  });
}

}  // namespace qchain::client
