// Read-only commands: each asks the node one question and prints the answer.
#include <cmath>
#include <fstream>

#include "cmd/client/comm_trans.h"
#include "cmd/client/display.h"
#include "cmd/client/queries.h"
#include "cmd/client/rpc.h"
#include "lib/utils/hex.h"

namespace qchain::client {
namespace {

// For calls that failed as calls. An answer that arrived but reports an error in its header goes
// through CheckHeader instead, so callers test the gRPC status first and look at the reply only
// after that.
Status RpcError(const grpc::Status& gs) { return Status::Error(RpcErrorText(gs)); }

// A non-zero header error ends the command with the code's name.
Status CheckHeader(const pb::Header& h) {
  if (h.error() != 0) return Status::Error(ErrorName(h.error()));
  return Status();
}

// Returns the given name unchanged, or the "address" entry of the key directory when the name is
// empty. The file is read only in that second case, so a command with an explicit address works
// without any keys.
Result<std::string> AddressOrKey(const std::string& given, const std::string& keys) {
  if (!given.empty()) return given;
  auto addr = ReadKeyFile(keys, "address");
  if (!addr.ok()) {
    return Status::Error("not provide account but read address from file error:" +
                         addr.status().message());
  }
  return *addr;
}

void PrintJson(const json::Value& v) { Print(ToText(v) + "\n"); }

}  // namespace

// Adds "balance" to a group made elsewhere. The name is optional and falls back to the address in
// the key directory; further names are accepted but only the first is used.
void AddAccountBalance(Cli& cli, CLI::App* group) {
  auto frozen = std::make_shared<bool>(false);
  auto args = std::make_shared<std::vector<std::string>>();
  CLI::App* cmd = group->add_subcommand("balance", "Query the balance of an account or address.");
  cmd->add_flag("-Z,--frozen", *frozen, "Get frozen balance.");
  cmd->add_option("account", *args, "account or address");
  cmd->allow_extras();
  // cli is captured by reference, so it must outlive the registered action. Its options are read
  // inside the action, after parsing, and not while the command is being set up.
  cli.SetAction(cmd, [&cli, frozen, args]() -> Status {
    QC_ASSIGN_OR_RETURN(std::string account,
                        AddressOrKey(args->empty() ? "" : args->front(), cli.options().keys));
    // Request and reply share one message type: the request names the address and a single chain,
    // and the node's answer is read from the first chain entry of the reply.
    pb::AddressStatus req, reply;
    req.set_address(account);
    req.add_bcs()->set_bcname(cli.options().name);
    grpc::ClientContext ctx;
    grpc::Status gs = *frozen ? cli.node().GetFrozenBalance(&ctx, req, &reply)
                              : cli.node().GetBalance(&ctx, req, &reply);
    if (!gs.ok()) return RpcError(gs);
    QC_RETURN_IF_ERROR(CheckHeader(reply.header()));
    // A reply without a chain entry prints an empty line, since bcs(0) may not be read on an empty
    // list.
    Print((reply.bcs_size() > 0 ? reply.bcs(0).balance() : std::string()) + "\n");
    return Status();
  });
}

// Adds "contracts", which has two separate queries behind it. --account is tested first and wins
// when both options are given; --verbose is sent only with the address query.
void AddAccountContracts(Cli& cli, CLI::App* group) {
  struct Flags {
    std::string account, address;
    bool verbose = false;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = group->add_subcommand("contracts", "query address/account's contracts");
  cmd->allow_extras();
  cmd->add_option("--account", f->account, "Account name to query contracts.");
  cmd->add_option("--address", f->address, "address to query contracts.");
  cmd->add_flag("--verbose", f->verbose,
                "verbose info will include detailed contract info for address query.");
  cli.SetAction(cmd, [&cli, f]() -> Status {
    if (!f->account.empty()) {
      pb::GetAccountContractsRequest req;
      pb::GetAccountContractsResponse reply;
      req.set_bcname(cli.options().name);
      req.set_account(f->account);
      grpc::ClientContext ctx;
      grpc::Status gs = cli.node().GetAccountContracts(&ctx, req, &reply);
      if (!gs.ok()) return Status::Error("query failed, err= " + RpcErrorText(gs));
      // A default Value is null and becomes an array only when there is something to list, so an
      // account without contracts prints null and not [].
      json::Value list;
      if (reply.contracts_status_size() > 0) {
        list = json::Value::Array();
        for (const auto& c : reply.contracts_status()) list.Append(PlainJson(c));
      }
      PrintJson(list);
    } else if (!f->address.empty()) {
      pb::AddressContractsRequest req;
      pb::AddressContractsResponse reply;
      req.set_bcname(cli.options().name);
      req.set_address(f->address);
      req.set_need_content(f->verbose);
      grpc::ClientContext ctx;
      grpc::Status gs = cli.node().GetAddressContracts(&ctx, req, &reply);
      if (!gs.ok()) return Status::Error("query failed, err= " + RpcErrorText(gs));
      json::Value m = PlainJson(reply);
      // Only the "contracts" member of the reply is shown. Find gives a null pointer when the
      // member is absent, and null is printed then.
      const json::Value* contracts = m.Find("contracts");
      PrintJson(contracts ? *contracts : json::Value());
    } else {
      return Status::Error("this query must use '--address' or '--account' option");
    }
    return Status();
  });
}

// Adds the lookup from an address to the accounts that contain it. Without --address it uses the
// address of the key directory, through AddressOrKey.
void AddAccountQuery(Cli& cli, CLI::App* group) {
  auto address = std::make_shared<std::string>();
  CLI::App* cmd =
      group->add_subcommand("query", "query the account list containing a specific address.");
  cmd->allow_extras();
  cmd->add_option("--address", *address, "address");
  cli.SetAction(cmd, [&cli, address]() -> Status {
    QC_ASSIGN_OR_RETURN(std::string addr, AddressOrKey(*address, cli.options().keys));
    pb::AK2AccountRequest req;
    pb::AK2AccountResponse reply;
    *req.mutable_header() = NewHeader();
    req.set_bcname(cli.options().name);
    req.set_address(addr);
    grpc::ClientContext ctx;
    grpc::Status gs = cli.node().GetAccountByAK(&ctx, req, &reply);
    if (!gs.ok()) return RpcError(gs);
    QC_RETURN_IF_ERROR(CheckHeader(reply.header()));
    // Stays null, and prints as null, when the address belongs to no account.
    json::Value list;
    if (reply.account_size() > 0) {
      list = json::Value::Array();
      for (const auto& a : reply.account()) list.Append(json::Value::String(a));
    }
    PrintJson(list);
    return Status();
  });
}

// Creates the "acl" group with its one query, for either an account or a contract method. All
// three names are sent as given, empty ones included.
void AddAclCommands(Cli& cli) {
  CLI::App* group = cli.root().add_subcommand("acl", "Operate an access control list(ACL): query.");
  group->allow_extras();
  struct Flags {
    std::string account, contract, method;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = group->add_subcommand(
      "query", "query an access control list(ACL) for an account or contract method.");
  cmd->allow_extras();
  cmd->add_option("--account", f->account, "contract account name");
  cmd->add_option("--contract", f->contract, "contract name");
  cmd->add_option("--method", f->method, "method name");
  cli.SetAction(cmd, [&cli, f]() -> Status {
    // A method name alone identifies nothing, so an account or a contract is required before the
    // node is asked.
    if (f->account.empty() && f->contract.empty()) return Status::Error("param error");
    pb::AclStatus req, reply;
    *req.mutable_header() = NewHeader();
    req.set_bcname(cli.options().name);
    req.set_accountname(f->account);
    req.set_contractname(f->contract);
    req.set_methodname(f->method);
    grpc::ClientContext ctx;
    grpc::Status gs = cli.node().QueryACL(&ctx, req, &reply);
    if (!gs.ok()) return RpcError(gs);
    QC_RETURN_IF_ERROR(CheckHeader(reply.header()));
    // A reply that carries no ACL is told apart from an empty one: the first prints "null", the
    // second whatever its JSON form gives.
    std::string text = reply.has_acl() ? ToText(PlainJson(reply.acl())) : "null";
    Print(text + "\n");
    // The confirmation state follows on a line of its own, except after an ACL that prints as
    // "{}".
    if (text != "{}") Print(std::string(reply.confirmed() ? "confirmed" : "unconfirmed") + "\n");
    return Status();
  });
}

// Registers "block", which takes either a hex block id or, with -N, a decimal height. Both
// branches fill the same reply and status, so the checks and the printing after them are shared.
void AddBlockCommand(Cli& cli) {
  auto by_height = std::make_shared<bool>(false);
  auto args = std::make_shared<std::vector<std::string>>();
  CLI::App* cmd = cli.root().add_subcommand("block", "Operate a block: [OPTIONS].");
  cmd->add_flag("-N,--byHeight", *by_height, "Get block by height.");
  cmd->add_option("blockid", *args, "blockid or height")->required();
  cli.SetAction(cmd, [&cli, by_height, args]() -> Status {
    pb::Block reply;
    // A ClientContext serves one call only. Sharing it here works because exactly one of the two
    // branches runs.
    grpc::ClientContext ctx;
    grpc::Status gs;
    if (*by_height) {
      const std::string& text = args->front();
      char* end = nullptr;
      // strtoll reports overflow through errno but never clears it, so a value left from an
      // earlier call would look like a range error.
      errno = 0;
      long long h = std::strtoll(text.c_str(), &end, 10);
      // Three separate failures: empty text, where end also points at a terminator and would pass
      // the second test; trailing characters, as in "12x"; and a number outside the range of long
      // long, which strtoll clamps.
      if (text.empty() || *end != '\0' || errno == ERANGE) {
        return Status::Error("strconv.ParseInt: parsing \"" + text + "\": invalid syntax");
      }
      pb::BlockHeight req;
      *req.mutable_header() = NewHeader();
      req.set_bcname(cli.options().name);
      req.set_height(h);
      gs = cli.node().GetBlockByHeight(&ctx, req, &reply);
    } else {
      // The id is typed in hex but sent as raw bytes, so a malformed one is refused before any
      // call is made.
      auto id = utils::HexDecode(args->front());
      if (!id.ok()) return id.status();
      pb::BlockID req;
      *req.mutable_header() = NewHeader();
      req.set_bcname(cli.options().name);
      req.set_blockid(*id);
      req.set_need_content(true);
      gs = cli.node().GetBlock(&ctx, req, &reply);
    }
    if (!gs.ok()) return RpcError(gs);
    QC_RETURN_IF_ERROR(CheckHeader(reply.header()));
    // The header can be free of errors while no block is attached, which needs its own test;
    // otherwise an empty default block would be printed.
    if (!reply.has_block()) return Status::Error("block not found");
    PrintJson(FromInternalBlockPB(reply.block()));
    return Status();
  });
}

// Creates the "tx" group and its query by transaction id. The transaction is printed as JSON and,
// with --pb, also saved to a file.
void AddTxCommands(Cli& cli) {
  CLI::App* group = cli.root().add_subcommand("tx", "Operate tx command, query");
  group->allow_extras();
  auto pbfile = std::make_shared<std::string>();
  auto args = std::make_shared<std::vector<std::string>>();
  CLI::App* cmd = group->add_subcommand("query", "query transaction based on txid");
  cmd->add_option("-p,--pb", *pbfile, "generate pb file");
  cmd->add_option("txid", *args, "transaction id")->required();
  cli.SetAction(cmd, [&cli, pbfile, args]() -> Status {
    auto id = utils::HexDecode(args->front());
    if (!id.ok()) return Status::Error("bad txid:" + args->front());
    pb::TxStatus req, reply;
    *req.mutable_header() = NewHeader();
    req.set_bcname(cli.options().name);
    req.set_txid(*id);
    grpc::ClientContext ctx;
    grpc::Status gs = cli.node().QueryTx(&ctx, req, &reply);
    if (!gs.ok()) return RpcError(gs);
    QC_RETURN_IF_ERROR(CheckHeader(reply.header()));
    if (!reply.has_tx()) return Status::Error("tx not found");
    json::Value shown = FromPBTx(reply.tx());
    if (!pbfile->empty()) {
      // The file receives the protobuf wire bytes of the transaction, not the JSON shown on
      // screen, so a program can parse it back into the same message type.
      std::string bytes;
      reply.tx().SerializeToString(&bytes);
      // A failed write ends the command before anything is printed.
      QC_RETURN_IF_ERROR(WriteFileMode(*pbfile, bytes, 0644));
    }
    PrintJson(shown);
    return Status();
  });
}

// Registers "status". The flags choose both the view asked of the node and the shape of the
// output; without a flag the full status is converted by FromSystemStatusPB.
void AddStatusCommand(Cli& cli) {
  struct Flags {
    bool ledger = false, utxo = false, branch = false, peers = false;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = cli.root().add_subcommand(
      "status", "Operate a command to get status of current qchain server");
  cmd->allow_extras();
  cmd->add_flag("-L,--ledger", f->ledger, "Get ledger info");
  cmd->add_flag("-U,--utxo", f->utxo, "Get utxo info");
  cmd->add_flag("-B,--branch", f->branch, "Get branch info");
  cmd->add_flag("-P,--peers", f->peers, "Get peers info");
  cli.SetAction(cmd, [&cli, f]() -> Status {
    // The first flag set in this order wins, and the output branches below test the flags in the
    // same order. The two must stay in step: with -U and -B together, UTXOINFO is requested and
    // the utxo list is printed.
    pb::ViewOption view = f->ledger   ? pb::LEDGER
                          : f->utxo   ? pb::UTXOINFO
                          : f->branch ? pb::BRANCHINFO
                          : f->peers  ? pb::PEERS
                                      : pb::NONE;
    pb::CommonIn req;
    pb::SystemsStatusReply reply;
    *req.mutable_header() = NewHeader();
    req.set_view_option(view);
    grpc::ClientContext ctx;
    grpc::Status gs = cli.node().GetSystemStatus(&ctx, req, &reply);
    if (!gs.ok()) return RpcError(gs);
    QC_RETURN_IF_ERROR(CheckHeader(reply.header()));
    const std::string& chain = cli.options().name;
    // Null stands for a reply without a status. The chain and peer branches test for it, and the
    // full view passes it on as it is.
    const pb::SystemsStatus* ss = reply.has_systems_status() ? &reply.systems_status() : nullptr;
    // These pointers refer into reply, which must stay alive and unchanged until the output has
    // been built.
    std::vector<const pb::BCStatus*> shown;
    if (ss != nullptr) {
      for (const auto& bc : ss->bcs_status()) {
        // The name "qovar" selects every chain the node reports; any other name selects just the
        // chain called that.
        if (chain == "qovar" || chain == bc.bcname()) shown.push_back(&bc);
      }
    }
    // Builds one element per selected chain with the given function. The result is null, not an
    // empty array, when no chain was selected.
    auto list_of = [&](auto make) {
      json::Value list;
      for (const pb::BCStatus* bc : shown) {
        if (list.is_null()) list = json::Value::Array();
        list.Append(make(*bc));
      }
      return list;
    };
    json::Value out;
    if (f->ledger) {
      out = list_of([](const pb::BCStatus& bc) {
        json::Value v = json::Value::Object();
        v.Append("name", json::Value::String(bc.bcname()));
        v.Append("ledger", LedgerMetaOf(bc));
        return v;
      });
    } else if (f->utxo) {
      out = list_of([](const pb::BCStatus& bc) {
        json::Value v = json::Value::Object();
        v.Append("name", json::Value::String(bc.bcname()));
        v.Append("utxo", UtxoMetaOf(bc));
        return v;
      });
    } else if (f->branch) {
      // The callback below returns a JSON value and cannot return an error, so it records a failed
      // number here and the command checks the flag once the list is complete.
      bool finite = true;
      out = list_of([&finite](const pb::BCStatus& bc) {
        json::Value v = json::Value::Object();
        v.Append("name", json::Value::String(bc.bcname()));
        // Branch blocks per unit of trunk height: 2 branch ids at height 100 give 0.02. The
        // division is in floating point, so height 0 does not trap but yields a value that is not
        // finite.
        double ratio = static_cast<double>(bc.branchblockid_size()) /
                       static_cast<double>(bc.meta().trunk_height());
        auto text = json::FormatDouble(ratio);
        if (!text.ok()) finite = false;
        // The "0" only keeps the value well formed until the loop ends; the finite flag then
        // discards the whole list, so it is never printed.
        v.Append("bifurcationRatio", json::Value::Number(text.ok() ? *text : "0"));
        // Null again when the chain has no branch ids, in line with the outer list.
        json::Value ids;
        for (const auto& id : bc.branchblockid()) {
          if (ids.is_null()) ids = json::Value::Array();
          ids.Append(json::Value::String(id));
        }
        v.Append("branchBlockid", std::move(ids));
        return v;
      });
      if (!finite) return Status::Error("json: unsupported value: NaN");
    } else if (f->peers) {
      // Peer addresses belong to the node and not to one chain, so the chain name does not filter
      // them.
      if (ss != nullptr && ss->peerurls_size() > 0) {
        out = json::Value::Array();
        for (const auto& p : ss->peerurls()) out.Append(json::Value::String(p));
      }
    } else {
      out = FromSystemStatusPB(ss, chain);
    }
    PrintJson(out);
    return Status();
  });
}

// Adds "status" to a consensus group made elsewhere. It takes no options of its own; the chain
// comes from the options on cli.
void AddConsensusStatus(Cli& cli, CLI::App* group) {
  CLI::App* cmd = group->add_subcommand("status", "get consensus status");
  cli.SetAction(cmd, [&cli]() -> Status {
    pb::ConsensusStatRequest req;
    pb::ConsensusStatus reply;
    *req.mutable_header() = NewHeader();
    req.set_bcname(cli.options().name);
    grpc::ClientContext ctx;
    grpc::Status gs = cli.node().GetConsensusStatus(&ctx, req, &reply);
    if (!gs.ok()) return RpcError(gs);
    // Clearing the header before the conversion keeps it out of the printed status.
    reply.clear_header();
    PrintJson(PlainJson(reply));
    return Status();
  });
}

// Creates the "contract" group with a query for the statistics of the current chain. The whole
// reply is converted, without picking out a member as "contracts" does.
void AddContractCommands(Cli& cli) {
  CLI::App* group = cli.root().add_subcommand("contract", "Operate contract command, query");
  group->allow_extras();
  CLI::App* cmd = group->add_subcommand("query", "query contract stat data based on bcname");
  cmd->allow_extras();
  cli.SetAction(cmd, [&cli]() -> Status {
    pb::ContractStatDataRequest req;
    pb::ContractStatDataResponse reply;
    *req.mutable_header() = NewHeader();
    req.set_bcname(cli.options().name);
    grpc::ClientContext ctx;
    grpc::Status gs = cli.node().QueryContractStatData(&ctx, req, &reply);
    if (!gs.ok()) return RpcError(gs);
    QC_RETURN_IF_ERROR(CheckHeader(reply.header()));
    PrintJson(PlainJson(reply));
    return Status();
  });
}

// Creates the "utxo" group. "list" is defined here, while merge and split are added by their own
// functions to the same group object, which therefore has to exist first.
void AddUtxoCommands(Cli& cli) {
  CLI::App* group = cli.root().add_subcommand("utxo", "Operate an utxo: list|merge|split.");
  group->allow_extras();
  auto address = std::make_shared<std::string>();
  auto num = std::make_shared<int64_t>(1);
  CLI::App* cmd = group->add_subcommand("list", "Get utxo records info of an user.");
  cmd->allow_extras();
  cmd->add_option("-A,--address", *address, "address");
  cmd->add_option("-N,--num", *num, "utxo items to be displayed")->default_str("1");
  cli.SetAction(cmd, [&cli, address, num]() -> Status {
    std::string addr = *address;
    // An unreadable address file is no error here, unlike in AddressOrKey: the query is sent with
    // an empty account name and the node decides what to answer.
    if (addr.empty()) addr = ReadKeyFile(cli.options().keys, "address").value_or(std::string());
    pb::UtxoRecordDetail req, reply;
    req.set_bcname(cli.options().name);
    req.set_accountname(addr);
    // The limit on displayed items is passed to the node as given, 1 by default; nothing is cut
    // off on this side.
    req.set_displaycount(*num);
    grpc::ClientContext ctx;
    grpc::Status gs = cli.node().QueryUtxoRecord(&ctx, req, &reply);
    if (!gs.ok()) return RpcError(gs);
    PrintJson(PlainJson(reply));
    return Status();
  });
  AddUtxoMerge(cli, group);
  AddUtxoSplit(cli, group);
}

// Adds "get" to the group made by AddNetURLCommands. The request is sent empty, because the
// question concerns the node itself and no chain.
void AddNetURLGet(Cli& cli, CLI::App* group) {
  CLI::App* cmd = group->add_subcommand("get", "Get net url for p2p");
  cmd->allow_extras();
  cli.SetAction(cmd, [&cli]() -> Status {
    pb::CommonIn req;
    pb::RawUrl reply;
    grpc::ClientContext ctx;
    grpc::Status gs = cli.node().GetNetURL(&ctx, req, &reply);
    if (!gs.ok()) return RpcError(gs);
    // Encoding the address as a JSON string puts it in quotes and escapes special characters, so
    // the output is a valid JSON text like that of the other queries that print JSON.
    Print(json::Encode(json::Value::String(reply.rawurl())) + "\n");
    return Status();
  });
}

}  // namespace qchain::client
