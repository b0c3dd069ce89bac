// Governance and voting: the groups governToken and proposal over "$govern_token" and
// "$proposal", the root command vote, and consensus invoke over the running consensus kind's
// kernel contract.
#include <cstdio>
#include <functional>
#include <map>
#include <memory>

#include "cmd/client/comm_trans.h"
#include "cmd/client/contract_args.h"
#include "cmd/client/display.h"
#include "cmd/client/queries.h"
#include "cmd/client/rpc.h"
#include "cmd/client/transfer.h"
#include "lib/bigint/bigint.h"

namespace qchain::client {
namespace {

// Runs the pre-execution step alone, so no transaction is posted. The reply and the requests live
// only in this function; the caller gets just the status.
Status PreExecOnly(CommTrans& ct) {
  pb::InvokeRPCResponse reply;
  std::vector<pb::InvokeRequest> requests;
  return ct.GenPreExeRes(&reply, &requests);
}

// A read-only call of a kernel contract.
CommTrans QueryBuilder(Cli& cli, const char* contract, const char* method) {
  // The fields are filled by hand instead of through NewCommTrans, because a query needs no
  // receiver, amount or fee. The client pointer is borrowed from the Cli, which must outlive the
  // returned object.
  CommTrans ct;
  ct.module_name = "qkernel";
  ct.contract_name = contract;
  ct.method_name = method;
  ct.chain_name = cli.options().name;
  ct.keys = cli.options().keys;
  ct.client = &cli.node();
  return ct;
}

// A call of a kernel contract in a transaction paying nothing but `fee` to the own address.
Result<CommTrans> SendBuilder(Cli& cli, bool with_root, const char* contract, const char* method,
                              const std::string& fee) {
  CommTrans ct = NewCommTrans(cli, with_root);
  // The receiver is the user's own address, read from the key directory. Callers run this builder
  // first, so a missing address file is reported ahead of their own checks on the flags.
  QC_ASSIGN_OR_RETURN(ct.to, ReadKeyFile(cli.options().keys, "address"));
  ct.amount = "0";
  ct.fee = fee;
  ct.module_name = "qkernel";
  ct.contract_name = contract;
  ct.method_name = method;
  return ct;
}

void AddGovernInit(Cli& cli, CLI::App* group) {
  // The option parser writes into this string through a reference after this function has
  // returned. The action's copy of the shared pointer keeps the string alive until then, so the
  // flags must not become plain locals. The other commands hold their flags the same way.
  auto fee = std::make_shared<std::string>("0");
  CLI::App* cmd = group->add_subcommand("init", "Init govern token.");
  // CLI11 refuses unknown arguments by default; with this call the leftovers are accepted and the
  // command still runs.
  cmd->allow_extras();
  cmd->add_option("--fee", *fee, "The fee to initialize govern token.")->default_str("0");
  cli.SetAction(cmd, [&cli, fee]() -> Status {
    QC_ASSIGN_OR_RETURN(CommTrans ct, SendBuilder(cli, false, "$govern_token", "Init", *fee));
    return ct.Transfer();
  });
}

void AddGovernTransfer(Cli& cli, CLI::App* group) {
  struct Flags {
    std::string to, amount = "0", fee = "0";
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = group->add_subcommand("transfer", "Transfer govern token.");
  cmd->allow_extras();
  cmd->add_option("--to", f->to, "govern token receiver.");
  cmd->add_option("--amount", f->amount, "govern token amount.")->default_str("0");
  cmd->add_option("--fee", f->fee, "The fee to transfer govern token.")->default_str("0");
  cli.SetAction(cmd, [&cli, f]() -> Status {
    // Contract and method are passed empty because they depend on --to. The builder still sets the
    // module name, which is why it has to be cleared afterwards.
    QC_ASSIGN_OR_RETURN(CommTrans ct, SendBuilder(cli, true, "", "", f->fee));
    // Without a receiver the transaction carries no call, only the fee.
    ct.module_name.clear();
    if (!f->to.empty()) {
      ct.module_name = "qkernel";
      ct.contract_name = "$govern_token";
      ct.method_name = "Transfer";
      // The govern token amount travels as a contract argument, while ct.amount stays "0". With
      // --to X --amount 5 the call gets to=X and amount=5, and the transaction itself still pays
      // only the fee.
      ct.args = {{"to", f->to}, {"amount", f->amount}};
    }
    return ct.Transfer();
  });
}

void AddGovernQuery(Cli& cli, CLI::App* group) {
  auto account = std::make_shared<std::string>();
  CLI::App* cmd = group->add_subcommand("query", "Query account's govern token balance");
  cmd->allow_extras();
  cmd->footer("\nqchain-cli governToken query -a \"your account\"\n");
  cmd->add_option("-a,--account", *account, "govern token account.");
  cli.SetAction(cmd, [&cli, account]() -> Status {
    // The account has no default, so leaving out -a ends here, before any call to the node.
    if (account->empty()) return Status::Error("no account found");
    CommTrans ct = QueryBuilder(cli, "$govern_token", "Query");
    ct.args = {{"account", *account}};
    return PreExecOnly(ct);
  });
}

// The stop height of a proposal must lie above the chain's trunk height.
Status ValidateProposal(Cli& cli, const std::string& text) {
  // The text is parsed only to find args.stop_vote_height. A null document, or a missing or null
  // value at either level below it, leaves `stop` empty and is judged by ParseDecimal further
  // down. A value of the wrong JSON type is refused at once, so the height must be written as
  // "120" and not as 120.
  QC_ASSIGN_OR_RETURN(json::Value doc, json::Parse(text));
  std::string stop;
  if (!doc.is_null()) {
    if (!doc.is_object()) return Status::Error("json: a proposal must be an object");
    if (const json::Value* args = doc.FindFold("args"); args && !args->is_null()) {
      if (!args->is_object()) return Status::Error("json: the proposal's args must be an object");
      if (const json::Value* h = args->FindFold("stop_vote_height"); h && !h->is_null()) {
        if (!h->is_string()) {
          return Status::Error("json: stop_vote_height must be a string holding a number");
        }
        stop = h->text();
      }
    }
  }
  pb::CommonIn req;
  pb::SystemsStatusReply reply;
  grpc::ClientContext ctx;
  // The node is asked before the height is parsed, so a failed call is reported ahead of a
  // malformed height.
  grpc::Status gs = cli.node().GetSystemStatus(&ctx, req, &reply);
  if (!gs.ok()) return Status::Error(RpcErrorText(gs));
  auto height = bigint::BigInt::ParseDecimal(stop);
  if (!height) return Status::Error("invalid stop_voting_height");
  if (!reply.has_systems_status()) {
    return Status::Error("the node's status reply holds no chain status");
  }
  for (const auto& bc : reply.systems_status().bcs_status()) {
    // The reply can list several chains; only the one selected in the root options counts.
    if (bc.bcname() != cli.options().name) continue;
    if (!bc.has_meta()) {
      return Status::Error("the node's status of chain " + bc.bcname() + " holds no ledger meta");
    }
    // The comparison is strict: at trunk height 100 a stop height of 100 is refused and 101
    // passes. Both sides are BigInt, so a stop height longer than 64 bits is compared correctly
    // instead of wrapping.
    if (bigint::BigInt(bc.meta().trunk_height()) < *height) return Status();
    return Status::Error("stop voting height must be larger than current trunk height");
  }
  return Status();
}

void AddProposalPropose(Cli& cli, CLI::App* group) {
  struct Flags {
    std::string proposal, fee = "0";
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = group->add_subcommand("propose", "Propose a proposal.");
  cmd->allow_extras();
  cmd->add_option("-p,--proposal", f->proposal, "proposal.");
  cmd->add_option("--fee", f->fee, "The fee to propose a proposal.")->default_str("0");
  cli.SetAction(cmd, [&cli, f]() -> Status {
    QC_ASSIGN_OR_RETURN(CommTrans ct, SendBuilder(cli, true, "$proposal", "Propose", f->fee));
    std::string text;
    // Without --proposal the text stays empty and is handed to ValidateProposal like any other, so
    // it is the JSON parser that judges it.
    if (!f->proposal.empty()) {
      QC_ASSIGN_OR_RETURN(text, ReadWholeFile(f->proposal));
    }
    QC_RETURN_IF_ERROR(ValidateProposal(cli, text));
    // The contract receives the file's text exactly as read. The document parsed during validation
    // is discarded, so formatting and extra fields reach the contract unchanged.
    ct.args = {{"proposal", text}};
    return ct.Transfer();
  });
}

void AddProposalQuery(Cli& cli, CLI::App* group) {
  // Without -p the command asks for proposal 1. The check for an empty id below therefore catches
  // only an id given explicitly as an empty string.
  auto pid = std::make_shared<std::string>("1");
  CLI::App* cmd = group->add_subcommand("query", "Query a proposal");
  cmd->allow_extras();
  cmd->footer("\nqchain-cli proposal query -p \"your proposal id\"\n");
  cmd->add_option("-p,--pid", *pid, "proposal id.")->default_str("1");
  cli.SetAction(cmd, [&cli, pid]() -> Status {
    if (pid->empty()) return Status::Error("no proposal id found");
    CommTrans ct = QueryBuilder(cli, "$proposal", "Query");
    ct.args = {{"proposal_id", *pid}};
    return PreExecOnly(ct);
  });
}

void AddProposalVote(Cli& cli, CLI::App* group) {
  struct Flags {
    std::string pid, amount, fee = "0";
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = group->add_subcommand("vote", "Vote a proposal.");
  cmd->allow_extras();
  cmd->add_option("-p,--pid", f->pid, "proposal id.");
  cmd->add_option("--amount", f->amount, "amount.");
  cmd->add_option("--fee", f->fee, "The fee to vote a proposal.")->default_str("0");
  cli.SetAction(cmd, [&cli, f]() -> Status {
    QC_ASSIGN_OR_RETURN(CommTrans ct, SendBuilder(cli, false, "$proposal", "Vote", f->fee));
    // Neither flag has a default, so leaving one out is caught here, before the transaction is
    // built and sent.
    if (f->pid.empty() || f->amount.empty()) return Status::Error("proposal id or amount is nil");
    ct.args = {{"proposal_id", f->pid}, {"amount", f->amount}};
    return ct.Transfer();
  });
}

void AddProposalThaw(Cli& cli, CLI::App* group) {
  struct Flags {
    std::string pid, fee = "0";
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = group->add_subcommand("thaw", "Thaw a proposal.");
  cmd->allow_extras();
  cmd->add_option("-p,--pid", f->pid, "proposal id.");
  cmd->add_option("--fee", f->fee, "The fee to thaw a proposal.")->default_str("0");
  cli.SetAction(cmd, [&cli, f]() -> Status {
    QC_ASSIGN_OR_RETURN(CommTrans ct, SendBuilder(cli, true, "$proposal", "Thaw", f->fee));
    if (f->pid.empty()) return Status::Error("proposal id or amount is nil");
    ct.args = {{"proposal_id", f->pid}};
    return ct.Transfer();
  });
}

// The consensus contract's handlers, by the consensus bucket name.
struct ConsensusFlags {
  // One set of flags serves every handler. `type` selects the handler and also names the contract,
  // `desc` is the path of a JSON file, and `account` is both the initiator of the transaction and
  // the account whose ACL QpoaInvoke looks up.
  std::string desc, type, method, account, fee, multi_addrs = "data/acl/addrs", output = "./tx.out";
  bool is_multi = false;
};
using InvokeHandler = std::function<Status(Cli&, const ConsensusFlags&, CommTrans&)>;

// The optional can come back without a value even when reading and decoding succeed, so a caller
// that walks the members must test it first, as QpoaInvoke does.
Result<std::optional<json::Value>> ReadDescObject(const std::string& file) {
  QC_ASSIGN_OR_RETURN(std::string text, ReadWholeFile(file));
  return DecodeContractArgs(text);
}

Status VdposInvoke(Cli& cli, const ConsensusFlags& f, CommTrans& ct) {
  // This one method is a query and needs no desc file. Any other method name is treated as a
  // change and goes on to build a transaction.
  if (f.method == "getVdposInfos") return PreExecOnly(ct);
  if (f.desc.empty()) return Status::Error("vdpos needs desc file.\n");
  QC_ASSIGN_OR_RETURN(auto obj, ReadDescObject(f.desc));
  QC_ASSIGN_OR_RETURN(ct.args, ConvertToQovar3Args(obj));
  QC_ASSIGN_OR_RETURN(ct.to, ReadKeyFile(cli.options().keys, "address"));
  // With --isMulti the raw transaction is generated for others to sign; without it the transaction
  // is sent directly.
  return f.is_multi ? ct.GenerateMultisigGenRawTx() : ct.Transfer();
}

// Changes the validators on behalf of an account. The account's ACL is fetched from the node and
// merged into the arguments of the desc file, so that the contract is given the weights and the
// rule along with the request.
Status QpoaInvoke(Cli& cli, const ConsensusFlags& f, CommTrans& ct) {
  // The query is let through before the account check because it needs neither an account nor a
  // desc file.
  if (f.method == "getValidates") return PreExecOnly(ct);
  if (f.account.empty()) return Status::Error("qpoa needs acl account.\n");
  pb::AclStatus req, reply;
  *req.mutable_header() = NewHeader();
  req.set_bcname(cli.options().name);
  req.set_accountname(f.account);
  {
    // A gRPC ClientContext serves a single call, so it is kept in a block of its own with the
    // status of that call.
    grpc::ClientContext ctx;
    grpc::Status gs = cli.node().QueryACL(&ctx, req, &reply);
    if (!gs.ok()) return Status::Error(RpcErrorText(gs));
  }
  QC_ASSIGN_OR_RETURN(auto obj, ReadDescObject(f.desc));
  if (!reply.has_acl()) return Status::Error("qpoa query acl error. pls check.\n");
  // The weights as a JSON object, keys sorted, weights in their shortest form.
  json::Writer w;
  w.BeginObject();
  // A protobuf map iterates in no fixed order. Copying it into a std::map makes equal ACLs give
  // equal text.
  std::map<std::string, double> weights(reply.acl().aksweight().begin(),
                                        reply.acl().aksweight().end());
  for (const auto& [addr, weight] : weights) w.Key(addr).Double(weight);
  w.EndObject();
  // The writer collects its errors, so one look at the status after the object is closed covers
  // every weight written above.
  if (!w.status().ok()) return Status::Error("qpoa query acl marshal error.\n");
  if (!reply.acl().has_pm()) return Status::Error("qpoa query acl error.\n");
  char accept[64];
  // "%f" writes six decimals, so an accept value of 0.6 becomes "0.600000", unlike the weights,
  // which keep their shortest form. snprintf never writes past the buffer; longer text would be
  // cut.
  std::snprintf(accept, sizeof accept, "%f", reply.acl().pm().acceptvalue());
  std::map<std::string, json::Value> merged;
  if (obj) {
    // The desc file's members go in first and the three ACL values after them, so the ACL wins on
    // equal names. If the file says rule "9" and the node's ACL has rule 1, the contract gets "1".
    for (auto& [k, v] : obj->members()) merged[k] = v;
  }
  // The weights are passed as a string that contains JSON, not as a nested object: a weight of 0.5
  // for address a gives the text {"a":0.5}. The accept value and the rule are strings as well.
  merged["aksWeight"] = json::Value::String(w.Take());
  merged["acceptValue"] = json::Value::String(accept);
  merged["rule"] = json::Value::String(std::to_string(static_cast<int>(reply.acl().pm().rule())));
  json::Value all = json::Value::Object();
  // Walking the std::map appends the arguments in sorted key order, whatever order the desc file
  // had.
  for (auto& [k, v] : merged) all.Append(k, std::move(v));
  QC_ASSIGN_OR_RETURN(ct.args, ConvertToQovar3Args(all));
  QC_ASSIGN_OR_RETURN(ct.to, ReadKeyFile(cli.options().keys, "address"));
  // This path ends in a raw transaction whether or not --isMulti was given; unlike VdposInvoke, it
  // never sends directly.
  return ct.GenerateMultisigGenRawTx();
}

const std::map<std::string, InvokeHandler>& InvokeMap() {
  // The map is built on first use and deliberately never deleted, so no destructor runs at exit.
  // Two names share each handler, but the contract called still follows the name typed: "qpos"
  // runs VdposInvoke on "$qpos".
  static const auto* m = new std::map<std::string, InvokeHandler>{
      {"vdpos", VdposInvoke}, {"qpos", VdposInvoke}, {"poa", QpoaInvoke}, {"qpoa", QpoaInvoke}};
  return *m;
}

void AddConsensusInvoke(Cli& cli, CLI::App* group) {
  auto f = std::make_shared<ConsensusFlags>();
  CLI::App* cmd = group->add_subcommand("invoke", "invoke consensus method");
  cmd->add_option("--desc", f->desc, "The json config file for consensus.");
  cmd->add_option("-t,--type", f->type, "consensus bucket name");
  cmd->add_option("--method", f->method, "kernel method name");
  cmd->add_option("--account", f->account, "account name");
  cmd->add_option("--fee", f->fee, "fee of one tx");
  cmd->add_flag("--isMulti", f->is_multi, "multisig scene");
  cmd->add_option("-A,--multiAddrs", f->multi_addrs, "multiAddrs if multisig scene")
      ->default_str("data/acl/addrs");
  cmd->add_option("-o,--output", f->output, "tx draw data")->default_str("./tx.out");
  cli.SetAction(cmd, [&cli, f]() -> Status {
    CommTrans ct = NewCommTrans(cli, false);
    ct.module_name = "qkernel";
    ct.contract_name = "$" + f->type;
    ct.method_name = f->method;
    ct.from = f->account;
    ct.amount = "0";
    ct.fee = f->fee;
    ct.output = f->output;
    ct.multi_addrs = f->multi_addrs;
    ct.is_quick = f->is_multi;
    // An unknown type is refused before a handler runs, so a contract name built from a mistyped
    // type is never called.
    auto it = InvokeMap().find(f->type);
    if (it == InvokeMap().end()) return Status::Error("consensus type error.\n");
    return it->second(cli, *f, ct);
  });
}

}  // namespace

void AddGovernTokenCommands(Cli& cli) {
  CLI::App* group = cli.root().add_subcommand("governToken", "governToken: init|transfer|query.");
  group->allow_extras();
  AddGovernInit(cli, group);
  AddGovernTransfer(cli, group);
  AddGovernQuery(cli, group);
}

void AddProposalCommands(Cli& cli) {
  CLI::App* group = cli.root().add_subcommand("proposal", "proposal: propose|vote|thaw|query.");
  group->allow_extras();
  AddProposalPropose(cli, group);
  AddProposalQuery(cli, group);
  AddProposalVote(cli, group);
  AddProposalThaw(cli, group);
}

// This vote does not call "$proposal" as the proposal group does. It is a transfer to the user's
// own address whose desc field holds JSON naming the method and the txid voted for, with the
// transferred amount frozen up to the given height.
void AddVoteCommand(Cli& cli) {
  struct Flags {
    int64_t frozen = 0;
    std::string amount = "0";
    std::vector<std::string> pos;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = cli.root().add_subcommand("vote", "Operate vote command");
  cmd->add_option("--frozen", f->frozen, "frozen height for your used tokens")->default_str("0");
  cmd->add_option("--amount", f->amount, "amount of tokens")->default_str("0");
  // Being required guarantees at least one element, which the front() in the action depends on.
  // The option is a vector, so further values may be given, but only the first is used.
  cmd->add_option("txid", f->pos, "txid")->required();
  cli.SetAction(cmd, [&cli, f]() -> Status {
    const RootOptions& r = cli.options();
    QC_ASSIGN_OR_RETURN(std::string own, ReadKeyFile(r.keys, "address"));
    json::Writer w;
    w.BeginObject();
    w.Key("module").String("proposal");
    w.Key("method").String("Vote");
    w.Key("args").BeginObject().Key("txid").String(f->pos.front()).EndObject();
    // The trigger is written with empty names, null args and height 0, so the object has its full
    // set of keys although it names no call.
    w.Key("trigger").BeginObject();
    w.Key("module").String("");
    w.Key("method").String("");
    w.Key("args").Null();
    w.Key("height").Int(0);
    w.EndObject();
    w.EndObject();
    TransferOptions o;
    o.blockchain_name = r.name;
    o.key_path = r.keys;
    o.crypto_type = r.crypto;
    o.to = own;
    o.amount = f->amount;
    // For txid T the text starts {"module":"proposal","method":"Vote","args":{"txid":"T"} and then
    // goes on with the trigger.
    o.desc = w.Take();
    o.frozen_height = f->frozen;
    o.version = 3;
    QC_ASSIGN_OR_RETURN(std::string id, TransferFromCli(cli, std::move(o)));
    Print(id + "\n");
    return Status();
  });
}

// AddConsensusInvoke sits in the unnamed namespace and cannot be linked from elsewhere; this
// wrapper makes it reachable for whoever owns the consensus group.
void AddConsensusInvokeCommand(Cli& cli, CLI::App* group) { AddConsensusInvoke(cli, group); }

}  // namespace qchain::client
