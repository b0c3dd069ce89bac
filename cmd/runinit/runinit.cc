// qchain-runinit [--crypto=<kind>] <dir> [<rpc port> <metric port> <p2p port> [<gateway port>]]
//
// Makes <dir> a node with one chain, "qovar", mined by the "single" consensus: the embedded
// default configuration files, a node key made now from the system's random source (never a
// built-in one), a genesis naming that key as miner and first owner, and the chain created by
// the ledger's chain creation with its root block played into the state. A directory that
// already holds the chain is reused untouched. Prints the environment file to start from.
// The genesis, the node key and the client configuration use the crypto kind <kind>
// ("default" unless given; "gm" for the national suite).
//
// The folder names no path outside itself ("rootPath: ."; the node is started from the
// folder), so it can be copied or moved. The client configuration points at a key of its own
// in client/keys; the node key in data/keys holds the chain's coins.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "bcs/ledger/qledger/state/engine/chain_state.h"
#include "cmd/version/version.h"
#include "bcs/ledger/qledger/utils/create.h"
#include "kernel/common/qconfig/qconfig.h"
#include "lib/crypto/client/registry.h"
#include "lib/logs/logs.h"
#include "lib/storage/kvdb/leveldb/leveldb.h"

namespace qchain {
namespace {

namespace fs = std::filesystem;

constexpr char kRootChain[] = "qovar";
constexpr char kClientKeys[] = "client/keys";  // under the folder

struct Ports {
  std::string rpc = "38101", metric = "38100", p2p = "47101", gw = "38102";
};

// The embedded default configuration, file by file.
constexpr char kEnvYaml[] = "rootPath: .\n";
constexpr char kLogYaml[] =
    "module: qchain\nfilename: qchain\nfmt: logfmt\nlevel: info\nrotateInterval: 60\n"
    "rotateBackups: 24\nconsole: false\nasync: false\n";
std::string ServerYaml(const Ports& p) {
  return "rpcPort: " + p.rpc + "\nmetricPort: " + p.metric + "\ngwPort: " + p.gw +
         "\nenableMetric: true\nenableTls: false\nenableEndorser: false\nenableEvent: true\n";
}
std::string NetworkYaml(const Ports& p) {
  // libp2p is not built: the gRPC stream transport.
  return "module: p2pv1\nport: " + p.p2p + "\naddress: /ip4/127.0.0.1/tcp/" + p.p2p +
         "\nisTls: false\n";
}
constexpr char kLedgerYaml[] = "kvEngineType: leveldb\nstorageType: single\n";
constexpr char kEngineYaml[] = "rootChain: qovar\n";
constexpr char kContractYaml[] =
    "wasm:\n  enable: true\n  driver: iqvm\nnative:\n  enable: false\nevm:\n  enable: true\n"
    "qkernel:\n  enable: true\n";
std::string CliYaml(const Ports& p, const std::string& kind) {
  return "host: 127.0.0.1:" + p.rpc + "\nname: qovar\nkeys: ./" + std::string(kClientKeys) +
         "\ncrypto: " + kind + "\n";
}
std::string Genesis(const std::string& miner, const std::string& kind) {
  return R"({"version":"1","crypto":")" + kind +
         R"(","maxblocksize":"128","award":"1000000",)"
         R"("decimals":"8","award_decay":{"height_gap":31536000,"ratio":1},)"
         // The rates the chain applies (all four at 0 would mean these as well).
         R"("gas_price":{"cpu_rate":1000,"mem_rate":1000000,"disk_rate":1,"qfee_rate":1},)"
         R"("predistribution":[{"address":")" +
         miner +
         R"(","quota":"100000000000000000000"}],)"
         R"("genesis_consensus":{"name":"single","config":{"miner":")" +
         miner + R"(","period":"3000","version":"1"}}})";
}

bool WriteNew(const std::string& path, const std::string& text, mode_t mode = 0644) {
  if (fs::exists(path)) return true;
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) return false;
  return chmod(path.c_str(), mode) == 0;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "qchain-runinit: %s\n", what.c_str());
  return 1;
}

// A key made now in `dir` (a folder of its owner's only), unless one is there.
Status MakeKey(const std::string& dir, const std::string& kind) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || chmod(dir.c_str(), 0700) != 0) return Status::Error("cannot make " + dir);
  if (fs::exists(dir + "/private.key")) return Status::OK();
  QC_ASSIGN_OR_RETURN(auto crypt, crypto::client::CreateCryptoClient(kind));
  QC_ASSIGN_OR_RETURN(auto entropy, crypt->GenerateEntropy(248));
  QC_ASSIGN_OR_RETURN(auto key, crypt->GenerateKeyBySeed(entropy));
  auto priv = crypt->GetEcdsaPrivateKeyJsonFormatStr(key);
  auto pub = crypt->GetEcdsaPublicKeyJsonFormatStr(key);
  auto addr = crypt->GetAddressFromPublicKey(key.pub);
  if (!priv.ok() || !pub.ok() || !addr.ok()) return Status::Error("cannot format the key");
  if (!WriteNew(dir + "/private.key", *priv, 0600) || !WriteNew(dir + "/public.key", *pub) ||
      !WriteNew(dir + "/address", *addr)) {
    return Status::Error("cannot write the key under " + dir);
  }
  return Status::OK();
}

int Init(const std::string& dir_arg, const Ports& ports, const std::string& kind) {
  if (!crypto::client::CreateCryptoClient(kind).ok()) return Fail("unknown crypto kind " + kind);
  std::error_code ec;
  fs::create_directories(dir_arg, ec);
  if (ec) return Fail("cannot make " + dir_arg + ": " + ec.message());
  const std::string root = fs::canonical(dir_arg).string();
  qconfig::EnvConf env;
  env.root_path = root;
  const std::string conf = env.GenConfFilePath("");
  const std::string keys = env.GenDataAbsPath(env.key_dir);
  const std::string chains = env.GenDataAbsPath(env.chain_dir);
  for (const std::string& d : {conf, keys, chains, env.GenDirAbsPath(env.log_dir)}) {
    fs::create_directories(d, ec);
    if (ec) return Fail("cannot make " + d + ": " + ec.message());
  }
  struct File {
    std::string name, text;
  } files[] = {
      {"env.yaml", kEnvYaml},             {env.log_conf, kLogYaml},
      {env.serv_conf, ServerYaml(ports)}, {env.net_conf, NetworkYaml(ports)},
      {env.ledger_conf, kLedgerYaml},     {env.engine_conf, kEngineYaml},
      {"contract.yaml", kContractYaml},   {"qchain-cli.yaml", CliYaml(ports, kind)},
  };
  for (const File& f : files) {
    if (!WriteNew(conf + "/" + f.name, f.text)) return Fail("cannot write " + conf + "/" + f.name);
  }

  if (fs::exists(chains + "/" + kRootChain)) {
    std::printf("%s/env.yaml\n", conf.c_str());
    std::fprintf(stderr, "qchain-runinit: reusing chain %s in %s\n", kRootChain, root.c_str());
    return 0;
  }

  // The node's key (the genesis miner, holding every coin) and the client's own: made once,
  // kept with the node, readable by their owner only.
  if (Status st = MakeKey(keys, kind); !st.ok()) return Fail("node key: " + st.message());
  const std::string client_keys = root + "/" + kClientKeys;
  if (Status st = MakeKey(client_keys, kind); !st.ok()) {
    return Fail("client key: " + st.message());
  }
  std::string address;
  std::ifstream in(keys + "/address");
  std::getline(in, address);
  if (address.empty()) return Fail("no address in " + keys + "/address");

  const std::string genesis = conf + "/" + kRootChain + ".genesis.json";
  if (!WriteNew(genesis, Genesis(address, kind))) return Fail("cannot write " + genesis);
  if (Status st = logs::InitLog(env.GenConfFilePath(env.log_conf), env.GenDirAbsPath(env.log_dir));
      !st.ok()) {
    return Fail(st.message());
  }
  state::StateRootPlayer player(&env);
  Status st = ledger_utils::CreateLedger(kRootChain, genesis, &env, &player);
  if (!st.ok()) return Fail("create chain " + std::string(kRootChain) + ": " + st.message());
  std::printf("%s/env.yaml\n", conf.c_str());
  std::fprintf(stderr, "qchain-runinit: created chain %s in %s, miner %s\n", kRootChain,
               root.c_str(), address.c_str());
  return 0;
}

}  // namespace
}  // namespace qchain

namespace {

constexpr char kUsage[] =
    "usage: qchain-runinit [--crypto=<kind>] <dir> [<rpc port> <metric port> <p2p port> "
    "[<gateway port>]]\n"
    "\n"
    "Makes <dir> a one-node chain \"qovar\" (consensus \"single\") and prints its environment\n"
    "file; a folder that holds the chain already is reused. Start the node from the folder:\n"
    "  cd <dir> && qchain startup --conf conf/env.yaml\n"
    "The node key in data/keys holds the coins; the client (conf/qchain-cli.yaml) signs with\n"
    "its own key in client/keys unless given --keys data/keys.\n"
    "\n"
    "  --crypto=<kind>  crypto kind of the keys and the chain: default or gm\n"
    "  -h, --help       print this text\n"
    "  --version        print the version\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::printf("%s", kUsage);
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::printf("qchain-runinit version %s-%s %s\n", qchain::cmd::kVersion, qchain::cmd::kCommitID,
                qchain::cmd::kBuildTime);
    return 0;
  }
  std::string kind = qchain::crypto::client::kKindDefault;
  constexpr std::string_view kCryptoFlag = "--crypto=";
  if (argc > 1 && std::string_view(argv[1]).substr(0, kCryptoFlag.size()) == kCryptoFlag) {
    kind = argv[1] + kCryptoFlag.size();
    --argc;
    ++argv;
  }
  if ((argc != 2 && argc != 5 && argc != 6) || argv[1][0] == '-') {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  qchain::storage::leveldb::RegisterEngine();
  qchain::Ports ports;
  if (argc >= 5) ports = {argv[2], argv[3], argv[4]};
  if (argc == 6) ports.gw = argv[5];
  return qchain::Init(argv[1], ports, kind);
}
