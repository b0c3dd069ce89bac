// The contract groups wasm, native, evm and qkernel: deploy, invoke, query and upgrade, each a
// builder record handed to one builder operation.
#include <cctype>
#include <memory>

#include "bcs/contract/evm/address.h"
#include "cmd/client/comm_trans.h"
#include "cmd/client/contract_args.h"
#include "cmd/client/display.h"
#include "lib/utils/hex.h"

namespace qchain::client {
namespace {

// Also passed to default_str, which only sets the text shown in help; the value itself comes from
// the Flags initialisers, so both have to name the same default.
constexpr char kMultiAddrsDefault[] = "data/acl/addrs";

// std::toupper is undefined for negative values other than EOF, which a plain char may hold, hence
// the cast to unsigned char first.
std::string UpperHex(std::string_view raw) {
  std::string out = utils::HexEncode(raw);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Last step of deploy, invoke and upgrade. Both operations take their input from the builder
// alone, so its fields have to be set before this call.
Status SendOrWrite(CommTrans& ct, bool is_multi) {
  return is_multi ? ct.GenerateMultisigGenRawTx() : ct.Transfer();
}

// One line per resource limit the node filled into each request.
void PrintResourceLimits(const pb::InvokeRPCResponse& reply) {
  // The index is the numeric value of the limit type, so the names must follow the order of the
  // enum: type 3 with limit 9 prints as QFEE. A value outside 0 to 3 is printed as its number
  // instead of reading past the array.
  static const char* kNames[] = {"CPU", "MEMORY", "DISK", "QFEE"};
  for (const auto& r : reply.response().requests()) {
    for (const auto& l : r.resource_limits()) {
      int t = static_cast<int>(l.type());
      std::string name = t >= 0 && t < 4 ? kNames[t] : std::to_string(t);
      Print(name + " :  " + std::to_string(l.limit()) + "\n");
    }
  }
}

// evm arguments have their own conversion; wasm, native and qkernel share the other. Text that
// fails to decode ends the command with that error.
Result<ContractArgs> Convert(const std::string& kind, const std::string& text) {
  QC_ASSIGN_OR_RETURN(auto obj, DecodeContractArgs(text));
  return kind == "evm" ? ConvertToQovar3EvmArgs(obj) : ConvertToQovar3Args(obj);
}

// Deploys through the kernel: the code, its description and the init arguments become arguments of
// deployContract of $contract in module qkernel, whatever the kind. The kind decides how the init
// arguments are converted, whether an ABI is read and what PrepareCodeDesc is told.
void AddDeploy(Cli& cli, CLI::App* group, const std::string& kind) {
  struct Flags {
    std::string arg = "{}", cname, account, runtime = "c", fee, multi_addrs = kMultiAddrsDefault,
                output = "./tx.out", abi;
    bool is_multi = false;
    std::vector<std::string> pos;
  };
  // The options write into these fields during parsing, after this function has returned. The
  // action's copy of the shared pointer keeps them alive, and kind is copied for the same reason;
  // cli is held by reference and has to outlive the action.
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = group->add_subcommand("deploy", "deploy contract code");
  cmd->add_option("-a,--arg", f->arg, "init arguments according your contract")->default_str("{}");
  cmd->add_option("-n,--cname", f->cname, "contract name");
  cmd->add_option("--account", f->account, "account name");
  cmd->add_option("--runtime", f->runtime,
                  "if contract code use go lang, then go or if use c lang, then c")
      ->default_str("c");
  cmd->add_option("--fee", f->fee, "fee of one tx");
  cmd->add_flag("-m,--isMulti", f->is_multi, "multisig scene");
  cmd->add_option("-A,--multiAddrs", f->multi_addrs, "multiAddrs if multisig scene")
      ->default_str(kMultiAddrsDefault);
  cmd->add_option("-o,--output", f->output, "tx draw data")->default_str("./tx.out");
  // For the other kinds abi stays empty, and contract_abi still goes into the arguments as an
  // empty entry.
  if (kind == "evm") cmd->add_option("--abi", f->abi, "the abi file of contract");
  // Being required guarantees at least one value, which is what makes front() in the action valid.
  cmd->add_option("codepath", f->pos, "code path")->required();
  cli.SetAction(cmd, [&cli, f, kind]() -> Status {
    CommTrans ct = NewCommTrans(cli, true);
    // The receiver is the address from the key directory and the amount is "0", for which
    // GenTxOutputs makes no payment output.
    QC_ASSIGN_OR_RETURN(ct.to, ReadKeyFile(cli.options().keys, "address"));
    QC_ASSIGN_OR_RETURN(auto obj, DecodeContractArgs(f->arg));
    ContractArgs init;
    std::string abi;
    if (kind == "evm") {
      QC_ASSIGN_OR_RETURN(abi, ReadWholeFile(f->abi));
      QC_ASSIGN_OR_RETURN(init, ConvertToQovar3EvmArgs(obj));
    } else {
      QC_ASSIGN_OR_RETURN(init, ConvertToQovar3Args(obj));
    }
    QC_ASSIGN_OR_RETURN(std::string code, ReadWholeFile(f->pos.front()));
    ct.amount = "0";
    ct.fee = f->fee;
    ct.from = f->account;
    ct.module_name = "qkernel";
    ct.contract_name = "$contract";
    ct.method_name = "deployContract";
    ct.args = {
        {"account_name", f->account},        {"contract_name", f->cname},
        {"contract_code", std::move(code)},  {"contract_desc", PrepareCodeDesc(f->runtime, kind)},
        {"init_args", EncodeInitArgs(init)}, {"contract_abi", std::move(abi)}};
    ct.multi_addrs = f->multi_addrs;
    ct.output = f->output;
    ct.is_quick = f->is_multi;
    return SendOrWrite(ct, f->is_multi);
  });
}

// Calls the named contract directly, with the kind as module name, so one function serves wasm,
// native, evm and qkernel.
void AddInvoke(Cli& cli, CLI::App* group, const std::string& kind) {
  struct Flags {
    std::string args = "{}", account, fee, multi_addrs = kMultiAddrsDefault, output = "./tx.out",
                method = "invoke", amount, abi;
    bool is_multi = false, debug = false;
    std::vector<std::string> pos;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd =
      group->add_subcommand("invoke", "invoke from contract code by customizing contract method");
  cmd->footer("\nqchain " + std::string("wasm|native|evm") +
              " invoke $codeaddr --method invoke -a '{\"Your method args in json format\"}'\n");
  cmd->add_option("-a,--args", f->args, "contract method args")->default_str("{}");
  cmd->add_option("--account", f->account, "account name");
  cmd->add_option("--fee", f->fee, "fee of one tx");
  cmd->add_flag("-m,--isMulti", f->is_multi, "multisig scene");
  cmd->add_option("-A,--multiAddrs", f->multi_addrs, "multiAddrs if multisig scene")
      ->default_str(kMultiAddrsDefault);
  cmd->add_option("-o,--output", f->output, "tx draw data")->default_str("./tx.out");
  cmd->add_option("--method", f->method, "contract method name")->default_str("invoke");
  cmd->add_option("--amount", f->amount, "the amount transfer to contract");
  cmd->add_flag("--debug", f->debug, "debug print tx instead of posting");
  if (kind == "evm") cmd->add_option("--abi", f->abi, "the abi file of contract");
  cmd->add_option("code", f->pos, "contract name")->required();
  cli.SetAction(cmd, [&cli, f, kind]() -> Status {
    CommTrans ct = NewCommTrans(cli, true);
    const std::string& name = f->pos.front();
    // Receiver and amount are set together or not at all. Without --amount both stay empty and
    // there is no payment; with --amount 5 the contract itself is the receiver of 5.
    if (!f->amount.empty()) {
      ct.to = name;
      ct.amount = f->amount;
    }
    ct.fee = f->fee;
    ct.from = f->account;
    ct.module_name = kind;
    ct.contract_name = name;
    ct.method_name = f->method;
    QC_ASSIGN_OR_RETURN(ct.args, Convert(kind, f->args));
    ct.multi_addrs = f->multi_addrs;
    ct.output = f->output;
    ct.is_quick = f->is_multi;
    ct.debug_tx = f->debug;
    return SendOrWrite(ct, f->is_multi);
  });
}

// Runs the method as a pre-execution and stops there, with no call to Transfer or to the raw
// transaction writer. That is why it offers no fee, account or output option.
void AddQuery(Cli& cli, CLI::App* group, const std::string& kind) {
  struct Flags {
    std::string args = "{}", method = "get", multi_addrs = kMultiAddrsDefault, abi;
    bool is_multi = false, verbose = false;
    std::vector<std::string> pos;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = group->add_subcommand(
      "query", "query info from contract code by customizing contract method");
  cmd->footer(
      "\nqchain wasm|native|evm query $codeaddr -a '{\"Your contract parameters in json "
      "format\"}' --method get\n");
  cmd->add_option("-a,--args", f->args, "query method args")->default_str("{}");
  cmd->add_option("--method", f->method, "contract method name")->default_str("get");
  cmd->add_flag("-m,--isMulti", f->is_multi, "multisig scene");
  cmd->add_flag("-v,--verbose", f->verbose, "show query result verbosely");
  cmd->add_option("-A,--multiAddrs", f->multi_addrs, "multiAddrs if multisig scene")
      ->default_str(kMultiAddrsDefault);
  if (kind == "evm") cmd->add_option("--abi", f->abi, "the abi file of contract");
  cmd->add_option("code", f->pos, "contract name")->required();
  cli.SetAction(cmd, [&cli, f, kind]() -> Status {
    // Filled by hand rather than by NewCommTrans, so root_options and crypto_type keep their
    // defaults. The stub pointer set below is borrowed from cli.
    CommTrans ct;
    ct.module_name = kind;
    ct.contract_name = f->pos.front();
    ct.method_name = f->method;
    QC_ASSIGN_OR_RETURN(ct.args, Convert(kind, f->args));
    ct.multi_addrs = f->multi_addrs;
    ct.is_quick = f->is_multi;
    ct.chain_name = cli.options().name;
    ct.keys = cli.options().keys;
    ct.client = &cli.node();
    pb::InvokeRPCResponse reply;
    std::vector<pb::InvokeRequest> requests;
    QC_RETURN_IF_ERROR(ct.GenPreExeRes(&reply, &requests));
    // The limits come from the requests in the node's reply, so they can be printed only after
    // GenPreExeRes has succeeded.
    if (f->verbose) PrintResourceLimits(reply);
    return Status();
  });
}

// Takes no kind: the call to upgradeContract carries just the contract name and the new code, so
// the same command serves wasm, native and evm, without runtime, init argument or ABI options.
void AddUpgrade(Cli& cli, CLI::App* group) {
  struct Flags {
    std::string cname, account, fee, multi_addrs = kMultiAddrsDefault, output = "./tx.out";
    bool is_multi = false;
    std::vector<std::string> pos;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = group->add_subcommand("upgrade", "upgrade contract code");
  cmd->add_option("-n,--cname", f->cname, "contract name");
  cmd->add_option("--account", f->account, "account name");
  cmd->add_option("--fee", f->fee, "fee of one tx");
  cmd->add_flag("-m,--isMulti", f->is_multi, "multisig scene");
  cmd->add_option("-A,--multiAddrs", f->multi_addrs, "multiAddrs if multisig scene")
      ->default_str(kMultiAddrsDefault);
  cmd->add_option("-o,--output", f->output, "tx draw data")->default_str("./tx.out");
  cmd->add_option("codepath", f->pos, "code path")->required();
  cli.SetAction(cmd, [&cli, f]() -> Status {
    CommTrans ct = NewCommTrans(cli, true);
    QC_ASSIGN_OR_RETURN(ct.to, ReadKeyFile(cli.options().keys, "address"));
    QC_ASSIGN_OR_RETURN(std::string code, ReadWholeFile(f->pos.front()));
    ct.amount = "0";
    ct.fee = f->fee;
    ct.from = f->account;
    ct.module_name = "qkernel";
    ct.contract_name = "$contract";
    ct.method_name = "upgradeContract";
    ct.args = {{"contract_name", f->cname}, {"contract_code", std::move(code)}};
    ct.multi_addrs = f->multi_addrs;
    ct.output = f->output;
    ct.is_quick = f->is_multi;
    return SendOrWrite(ct, f->is_multi);
  });
}

// Extras are allowed so that leftover words after the group name do not fail the parse. The group
// is returned for callers that add to it, as evm does with addr-trans.
CLI::App* AddKindGroup(Cli& cli, const std::string& kind, const std::string& help) {
  CLI::App* group = cli.root().add_subcommand(kind, help);
  group->allow_extras();
  AddDeploy(cli, group, kind);
  AddInvoke(cli, group, kind);
  AddQuery(cli, group, kind);
  AddUpgrade(cli, group);
  return group;
}

// evm addr-trans: between 20-byte EVM addresses and the chain's names.
void AddAddrTrans(Cli& cli, CLI::App* group) {
  struct Flags {
    std::string type = "e2x", from;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = group->add_subcommand("addr-trans", "Address translation between EVM and qchain");
  cmd->allow_extras();
  cmd->add_option("-t,--type", f->type, "the kind of address translation between EVM and qchain")
      ->default_str("e2x");
  cmd->add_option("-f,--from", f->from, "from address");
  // The action captures no cli, so it takes no chain name, key directory or node from the options.
  cli.SetAction(cmd, [f]() -> Status {
    std::pair<std::string, std::string> out;
    if (f->type == "e2x") {
      QC_ASSIGN_OR_RETURN(std::string raw, utils::HexDecode(f->from));
      // The copy below writes into a fixed-size address, so the length has to be checked first: a
      // longer input would run past its end and a shorter one would fill only part of it. For
      // example, 38 hex digits decode to 19 bytes and are refused.
      if (raw.size() != evm::Address().size()) {
        return Status::Error("slice passed as address '" + UpperHex(raw) + "' has " +
                             std::to_string(raw.size()) + " bytes but should have " +
                             std::to_string(evm::Address().size()) + " bytes");
      }
      evm::Address a;
      std::copy(raw.begin(), raw.end(), a.begin());
      QC_ASSIGN_OR_RETURN(out, evm::DetermineEVMAddress(a));
    } else if (f->type == "x2e") {
      QC_ASSIGN_OR_RETURN(out, evm::DetermineQchainAddress(f->from));
    } else {
      return Status::Error("wrong transType, must be x2e or e2x");
    }
    Print("result, " + out.first + "\t" + out.second + "\n");
    return Status();
  });
}

}  // namespace

void AddWasmCommands(Cli& cli) {
  AddKindGroup(cli, "wasm", "Operate a command with wasm, deploy|invoke|query");
}

void AddNativeCommands(Cli& cli) {
  AddKindGroup(cli, "native", "Operate a native contract: deploy|upgrade|invoke|query");
}

void AddEvmCommands(Cli& cli) {
  CLI::App* group =
      AddKindGroup(cli, "evm", "Operate an evm contract: deploy|upgrade|invoke|query");
  AddAddrTrans(cli, group);
}

// Has no deploy or upgrade: those sit in the groups of the contract kinds, which send them to
// qkernel themselves. Here the kind "qkernel" becomes the module name, and the arguments take the
// non-evm conversion.
void AddQkernelCommands(Cli& cli) {
  CLI::App* group =
      cli.root().add_subcommand("qkernel", "Operate a command with qkernel, invoke|query");
  group->allow_extras();
  AddInvoke(cli, group, "qkernel");
  AddQuery(cli, group, "qkernel");
}

}  // namespace qchain::client
