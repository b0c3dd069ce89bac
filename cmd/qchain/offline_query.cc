// qchain offlineQuery: reads one chain of a stopped node straight from its databases: the
// ledger's meta, a block, a transaction, or a key of the versioned state (now or at a height).
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bcs/ledger/qledger/ledger/ledger.h"
#include "bcs/ledger/qledger/state/context/state_ctx.h"
#include "bcs/ledger/qledger/state/engine/chain_state.h"
#include "cmd/client/display.h"
#include "cmd/qchain/tools.h"
#include "kernel/common/qconfig/qconfig.h"
#include "lib/crypto/client/registry.h"
#include "lib/json/json.h"
#include "lib/logs/logs.h"
#include "lib/utils/hex.h"
#include "service/common/convert.h"

namespace qchain::cmd {
namespace {

// Flags of the offlineQuery group, one instance shared by the actions of all its sub-commands.
struct GroupFlags {
  std::string name = "qovar", env = "./conf/env.yaml", crypto = "default";
  // Kept so that Open can tell a --crypto given on the command line from the default value.
  CLI::Option* crypto_opt = nullptr;
};

// An opened chain; the state closes before the ledger.
struct OpenChain {
  std::unique_ptr<ledger::Ledger> ledger;
  std::unique_ptr<state::ChainState> state;
  // Closing the ledger in the body would come before the members are destroyed, so the state has
  // to be reset by hand first. The ledger is null when Open failed before or while opening it.
  ~OpenChain() {
    state.reset();
    if (ledger) ledger->Close();
  }
};

// Opens the ledger first and the state on top of it, for one query. Each failure returns early,
// and the OpenChain destructor then closes whatever had been opened by that point.
Result<std::unique_ptr<OpenChain>> Open(const GroupFlags& g) {
  if (!FileIsExist(g.env)) return Status::Error("config file not exist.env_conf:" + g.env);
  auto env = qconfig::LoadEnvConf(g.env);
  if (!env.ok()) {
    return Status::Error("load env config failed.env_conf:" + g.env + " err:" +
                         env.status().message() + "\n");
  }
  QC_RETURN_IF_ERROR(
      logs::InitLog(env->GenConfFilePath(env->log_conf), env->GenDirAbsPath(env->log_dir)));
  QC_ASSIGN_OR_RETURN(auto lctx, ledger::NewLedgerCtx(&*env, g.name));
  // A missing chain directory and a name that CheckChainName refuses give the same error, before
  // the ledger is opened.
  if (!FileIsExist(env->GenDataAbsPath(env->chain_dir) + "/" + g.name) ||
      !ledger::CheckChainName(g.name).ok()) {
    return Status::Error("invalid name:" + g.name);
  }
  auto chain = std::make_unique<OpenChain>();
  QC_ASSIGN_OR_RETURN(chain->ledger, ledger::Ledger::OpenLedger(std::move(lctx)));
  // The chain's own crypto kind; a --crypto that names another is refused.
  const std::string kind = chain->ledger->GetGenesisBlock()->GetConfig().GetCryptoType();
  // count() is above 0 only when the option was typed. Without that test the initial "default"
  // would be compared too, and a chain of another kind could not be opened without naming it.
  if (g.crypto_opt != nullptr && g.crypto_opt->count() > 0 && g.crypto != kind) {
    return Status::Error("crypto type " + g.crypto + " contradicts the chain's genesis (" + kind +
                         ")");
  }
  QC_ASSIGN_OR_RETURN(auto crypto, crypto::client::CreateCryptoClient(kind));
  // The state context gets a bare pointer to the ledger that chain owns, hence the closing order
  // in OpenChain.
  QC_ASSIGN_OR_RETURN(auto sctx,
                      state::StateCtx::NewStateCtx(&*env, g.name, chain->ledger.get(), crypto));
  QC_ASSIGN_OR_RETURN(chain->state, state::ChainState::Open(*sctx));
  return chain;
}

void PrintJson(const json::Value& v) {
  std::string out = client::ToText(v) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

Status PrintBlock(const ledger::BlockPtr& b) {
  auto api = service::BlockToQchain(b.get());
  if (!api) return Status::Error("block convert failed");
  PrintJson(client::FromInternalBlockPB(*api));
  return Status();
}

// A number as Go's %v prints a float64: shortest digits, exponent form from 1e+06 and below
// 1e-04.
std::string GoFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[40];
  int p = 1;
  // Tries 1 to 17 significant digits and stops at the first text that reads back as the same
  // double; 17 digits are enough for every finite double, so the loop ends by the break. 1234.5
  // stops at p = 5 with "1.2345e+03".
  for (; p <= 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string e(buf);
  size_t epos = e.find('e');
  int exp = std::atoi(e.c_str() + epos + 1);
  std::string mant = e.substr(0, epos);
  if (mant.find('.') != std::string::npos) {
    while (mant.back() == '0') mant.pop_back();
    if (mant.back() == '.') mant.pop_back();
  }
  // The mantissa and exponent are taken from the text found above: 1500000 gave "1.5e+06", so mant
  // is "1.5", exp is 6 and the result is "1.5e+06".
  if (exp < -4 || exp >= 6) {
    std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return mant + buf;
  }
  // Of the p digits, exp + 1 stand before the point and the rest after it. 1234.5 has p = 5 and
  // exp = 3, so one decimal is printed; 1200 has p = 2, which would give a negative count, so it
  // is held at 0.
  std::snprintf(buf, sizeof buf, "%.*f", std::max(0, p - 1 - exp), d);
  std::string plain(buf);
  if (plain.find('.') != std::string::npos) {
    while (plain.back() == '0') plain.pop_back();
    if (plain.back() == '.') plain.pop_back();
  }
  return plain;
}

// Go's %v notation of a decoded JSON value.
std::string GoValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return "<nil>";
    case json::Value::Kind::kBool:
      return v.bool_value() ? "true" : "false";
    case json::Value::Kind::kNumber:
      // Numbers pass through a double as in Go's decoding into an interface value, so large
      // integers lose digits: 9007199254740993 prints as 9.007199254740992e+15.
      return GoFloat(std::strtod(v.text().c_str(), nullptr));
    case json::Value::Kind::kString:
      // Strings get no quotes, so ["a b"] and ["a","b"] print alike, as [a b].
      return v.text();
    case json::Value::Kind::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < v.elements().size(); ++i) {
        if (i) out += " ";
        out += GoValue(v.elements()[i]);
      }
      return out + "]";
    }
    // Keys are printed in sorted order, as Go prints maps: {"b":1,"a":[true,null]} gives
    // map[a:[true <nil>] b:1].
    case json::Value::Kind::kObject: {
      std::map<std::string, const json::Value*> sorted;
      for (const auto& [k, m] : v.members()) sorted[k] = &m;  // a repeated key: the last wins
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, m] : sorted) {
        if (!first) out += " ";
        first = false;
        out += k + ":" + GoValue(*m);
      }
      return out + "]";
    }
  }
  return "";
}

}  // namespace

// Only registers the group; parsing and the actions come after this function has returned. The
// options write into the shared flag objects, which stay alive because the actions hold them too.
void AddOfflineQueryCommand(CLI::App& root, const AddAction& add) {
  auto g = std::make_shared<GroupFlags>();
  const std::string stop = " (Please stop node before offline query!)";
  CLI::App* grp = root.add_subcommand("offlineQuery", "offline query ledger" + stop);
  // CLI11 sub-commands copy this setting from their parent when they are created, so it must be
  // set before the first add_subcommand below.
  grp->fallthrough();  // its flags also after a sub-command's name
  grp->add_option("-n,--name", g->name, "block chain name")->default_str("qovar");
  grp->add_option("-e,--env_conf", g->env, "env config file path")->default_str("./conf/env.yaml");
  g->crypto_opt = grp->add_option("-c,--crypto", g->crypto, "crypto type")->default_str("default");

  CLI::App* status = grp->add_subcommand("status", "offline query chain meta info" + stop);
  status->allow_extras();
  add(status, [g]() -> Status {
    QC_ASSIGN_OR_RETURN(auto chain, Open(*g));
    auto meta = chain->ledger->GetMeta();
    json::Value v = json::Value::Object();
    // Empty ids and a zero height are left out of the output, so a chain whose trunk height is 0
    // shows no trunk_height.
    if (!meta->root_blockid().empty()) {
      v.Append("root_blockid", json::Value::String(utils::HexEncode(meta->root_blockid())));
    }
    if (!meta->tip_blockid().empty()) {
      v.Append("tip_blockid", json::Value::String(utils::HexEncode(meta->tip_blockid())));
    }
    if (meta->trunk_height() != 0) v.Append("trunk_height", json::Value::Int(meta->trunk_height()));
    PrintJson(v);
    return Status();
  });

  auto by_height = std::make_shared<bool>(false);
  auto block_args = std::make_shared<std::vector<std::string>>();
  CLI::App* block = grp->add_subcommand("block", "offline query block info" + stop);
  block->add_flag("-N,--byHeight", *by_height, "Get block by height.");
  block->add_option("id", *block_args, "block id or height")->required();
  add(block, [g, by_height, block_args]() -> Status {
    // The option is required, so the list has a first element here; further ones are ignored.
    const std::string& arg = block_args->front();
    if (*by_height) {
      char* end = nullptr;
      // strtoll reports overflow only through errno and does not clear it, so an older ERANGE
      // would otherwise refuse a good number.
      errno = 0;
      long long h = std::strtoll(arg.c_str(), &end, 10);
      // The whole argument has to be a number: "12a" leaves end at the "a" and is refused. This
      // happens before Open, so a bad argument touches no database.
      if (arg.empty() || *end != '\0' || errno == ERANGE) {
        return Status::Error("strconv.ParseInt: parsing \"" + arg + "\": invalid syntax");
      }
      QC_ASSIGN_OR_RETURN(auto chain, Open(*g));
      auto b = chain->ledger->QueryBlockByHeight(h);
      if (!b.ok()) {
        return Status::Error("query block by height " + std::to_string(h) +
                             " failed. err:" + b.status().message());
      }
      return PrintBlock(*b);
    }
    QC_ASSIGN_OR_RETURN(std::string id, utils::HexDecode(arg));
    QC_ASSIGN_OR_RETURN(auto chain, Open(*g));
    auto b = chain->ledger->QueryBlock(id);
    if (!b.ok()) {
      return Status::Error("query block by blockId " + arg + " failed. err:" +
                           b.status().message());
    }
    return PrintBlock(*b);
  });

  // Only a container for query: it has no action of its own, so naming it alone prints its help.
  CLI::App* tx = grp->add_subcommand("tx", "offline query tx info" + stop);
  tx->allow_extras();
  auto tx_args = std::make_shared<std::vector<std::string>>();
  CLI::App* txq = tx->add_subcommand("query", "query transaction by TxId");
  txq->add_option("txid", *tx_args, "transaction id");
  add(txq, [g, tx_args]() -> Status {
    // The option is not marked required, so a missing id gets this message instead of CLI11's.
    if (tx_args->empty()) return Status::Error("expect TxId");
    const std::string& arg = tx_args->front();
    QC_ASSIGN_OR_RETURN(std::string id, utils::HexDecode(arg));
    QC_ASSIGN_OR_RETURN(auto chain, Open(*g));
    QC_ASSIGN_OR_RETURN(auto found, (*chain->state)->QueryTx(id));
    // An unknown id is an answer, not a failure: the text goes to standard output without a line
    // end and the exit status is 0.
    if (!found.second) {
      std::printf("txid:%s not found", arg.c_str());
      std::fflush(stdout);
      return Status();
    }
    auto api = service::TxToQchain(found.first.get());
    if (!api) return Status::Error("tx convert failed");
    PrintJson(client::FromPBTx(*api));
    return Status();
  });

  struct GetFlags {
    std::string bucket, key, decode = "raw";
    bool hex_key = false;
    int64_t height = -1;
  };
  auto gf = std::make_shared<GetFlags>();
  CLI::App* get = grp->add_subcommand("get", "offline query KVStore info" + stop);
  get->allow_extras();
  get->add_option("-b,--bucket", gf->bucket, "bucket space in kvstore");
  get->add_option("-k,--key", gf->key, "key in kvstore");
  get->add_flag("--HexKey", gf->hex_key, "the parameter key is hexadecimal");
  get->add_option("-N,--height", gf->height,
                  "snapshoot query by height. The default value is -1, query the latest value.")
      ->default_str("-1");
  get->add_option("-d,--decode", gf->decode, "val decode type. [raw|json|hex]")->default_str("raw");
  add(get, [g, gf]() -> Status {
    if (gf->bucket.empty()) return Status::Error("expect bucket");
    if (gf->key.empty()) return Status::Error("expect key");
    std::string key = gf->key;
    // Only the key is decoded, the bucket is taken as typed. With --HexKey the key 6162 looks up
    // the two bytes "ab".
    if (gf->hex_key) {
      QC_ASSIGN_OR_RETURN(key, utils::HexDecode(gf->key));
    }
    QC_ASSIGN_OR_RETURN(auto chain, Open(*g));
    std::string value;
    // Any negative height means the latest value, while 0 already asks for a snapshot. A key
    // without data leaves value empty.
    if (gf->height < 0) {
      QC_ASSIGN_OR_RETURN(auto vd, (*chain->state)->CreateQMReader()->Get(gf->bucket, key));
      if (vd.pure_data) value = vd.pure_data->value;
    } else {
      // The snapshot reader is addressed by block id, so the height is first turned into a block
      // through the ledger.
      QC_ASSIGN_OR_RETURN(auto header, chain->ledger->QueryBlockHeaderByHeight(gf->height));
      QC_ASSIGN_OR_RETURN(auto snap, (*chain->state)->CreateQMSnapshotReader(header->blockid()));
      QC_ASSIGN_OR_RETURN(value, snap->Get(gf->bucket, key));
    }
    std::string out;
    // Tested before the decode type, so an absent key and an empty value print the same line
    // whatever --decode says.
    if (value.empty()) {
      out = "val is nil\n";
    } else if (gf->decode == "hex") {
      out = utils::HexEncode(value) + "\n";
    } else if (gf->decode == "json") {
      auto parsed = json::Parse(value);
      // Stays an empty object when parsing fails or the value is no object, and is printed after
      // the error line all the same: the value [1,2] gives the unmarshal message and then map[].
      json::Value obj = json::Value::Object();
      if (!parsed.ok()) {
        out = parsed.status().message() + "\n";
      } else if (!parsed->is_object()) {
        out = "json: cannot unmarshal into a map\n";
      } else {
        obj = std::move(*parsed);
      }
      out += GoValue(obj) + "\n";
    } else {
      // Any decode name other than hex and json ends up here and is treated as raw.
      out = value + "\n";
    }
    // Written by length, since a raw value may hold zero bytes at which printf's %s would stop.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return Status();
  });
}

}  // namespace qchain::cmd
