// A node that has only the "p2pv2" peer network: it serves POSTTX into a counter and answers
// GET_BLOCK (body: a PeerInfo) with its own PeerInfo, and takes commands on standard input,
// one JSON reply line each. Used by the multi-process tests.
//
//   p2pv2node <root> [--plaintext] [--retry-ms <n>]
//
// <root>/conf/network.yaml, <root>/conf/log.yaml and <root>/data/keys/address must exist;
// --plaintext also offers "/plaintext/2.0.0" (for peers without secio); --retry-ms sets the wait
// between the connection passes to boot and static nodes (3000).
//
// Commands:
//   info                         id, address, account, routing table
//   count                        POSTTX envelopes received
//   send <peers> <accounts> [strategy factor]   a POSTTX ("-" for none, else a,b,c)
//   sendres <peers> <accounts>   a GET_BLOCK, printing the replies
//   put <key> <value>            a DHT record (through the node's own rules)
//   get <key>                    a DHT record
//   local <key>                  the record this node stores itself, if any
//   account <account>            the peer of a node account
//   nearest                      the routing table nearest this node's key
//   peerinfo                     the network's PeerInfo
//   streams                      pooled streams and the per-IP counts
//   connect <multiaddr>          dial a peer
//   quit
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bcs/network/p2pv2/plaintext/plaintext.h"
#include "bcs/network/p2pv2/server/server.h"
#include "kernel/network/network.h"
#include "lib/utils/utils.h"

using namespace qchain;  // NOLINT
namespace p2p = network::p2p;
using protos::QovarMessage;

namespace {

std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty() || s == "-") return out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

std::vector<p2p::OptionFunc> Options(std::istringstream& args) {
  std::string peers, accounts, strategy, factor;
  args >> peers >> accounts >> strategy >> factor;
  std::vector<p2p::OptionFunc> opts;
  if (!SplitList(peers).empty()) opts.push_back(p2p::WithPeerIDs(SplitList(peers)));
  if (!SplitList(accounts).empty()) opts.push_back(p2p::WithAccounts(SplitList(accounts)));
  if (!strategy.empty() && strategy != "-") opts.push_back(p2p::WithFilter({strategy}));
  if (!factor.empty()) opts.push_back(p2p::WithFactor(std::stod(factor)));
  return opts;
}

nlohmann::json Ids(const std::vector<std::string>& raws) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : raws) {
    auto id = p2pv2::host::PeerID::FromBytes(r);
    out.push_back(id.ok() ? id->ToBase58() : "?");
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: p2pv2node <root> [--plaintext]\n";
    return 2;
  }
  std::string root = argv[1];
  bool plaintext = false;
  int retry_ms = 3000;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--plaintext") plaintext = true;
    if (a == "--retry-ms" && i + 1 < argc) retry_ms = std::atoi(argv[++i]);
  }
  auto env = std::make_shared<qconfig::EnvConf>();
  env->root_path = root;
  if (Status st =
          logs::InitLog(env->GenConfFilePath(env->log_conf), env->GenDirAbsPath(env->log_dir));
      !st.ok()) {
    std::cerr << st.message() << "\n";
    return 1;
  }
  p2pv2::ServerOptions sopts;
  sopts.connect_retry_wait = std::chrono::milliseconds(retry_ms);
  if (plaintext) {
    sopts.extra_security = [](std::shared_ptr<const p2pv2::host::PrivateKey> id) {
      return std::vector<std::shared_ptr<p2pv2::host::SecureTransport>>{
          p2pv2::plaintext::NewPlaintext(id)};
    };
  }
  network::Register(network::kModuleP2PV2,
                    [sopts] { return std::make_unique<p2pv2::P2PServerV2>(sopts); });
  auto ctx = network::NewNetCtx(env);
  if (!ctx.ok()) {
    std::cout << nlohmann::json{{"error", ctx.status().message()}}.dump() << std::endl;
    return 1;
  }
  auto made = network::NewNetwork(*ctx);
  if (!made.ok()) {
    std::cout << nlohmann::json{{"error", made.status().message()}}.dump() << std::endl;
    return 1;
  }
  std::shared_ptr<network::Network> net = *made;
  auto* srv =
      dynamic_cast<p2pv2::P2PServerV2*>(static_cast<network::NetworkImpl*>(net.get())->server());

  auto queue = std::make_shared<p2p::MessageQueue>(50000);
  std::atomic<uint64_t> received{0};
  std::thread consumer([&] {
    while (queue->Get() != nullptr) ++received;
  });
  if (Status st = net->Register(net->NewSubscriber(QovarMessage::POSTTX, queue)); !st.ok()) {
    std::cerr << st.message() << "\n";
    return 1;
  }
  auto answer = p2p::HandleFunc([&](const std::shared_ptr<qcontext::QContext>&,
                                    const p2p::MessagePtr& req) -> p2p::HandleResult {
    protos::PeerInfo asked;
    (void)p2p::Unmarshal(*req, &asked);
    protos::PeerInfo mine;
    mine.set_id(asked.id());
    mine.set_account(srv->account());
    mine.set_address(srv->PeerID());
    auto reply = p2p::NewMessage(
        QovarMessage::GET_BLOCK_RES, &mine,
        {p2p::WithBCName(req->header().bcname()), p2p::WithLogId(req->header().logid()),
         p2p::WithErrorType(QovarMessage::SUCCESS)});
    return {reply, Status::OK()};
  });
  if (Status st = net->Register(net->NewSubscriber(QovarMessage::GET_BLOCK, answer)); !st.ok()) {
    std::cerr << st.message() << "\n";
    return 1;
  }
  if (Status st = net->Start(); !st.ok()) {
    std::cerr << st.message() << "\n";
    return 1;
  }
  std::cout << "ready " << srv->GetMultiAddr(srv->host()->ID(), srv->host()->Addrs()) << " "
            << srv->account() << std::endl;

  qcontext::BaseCtx cmd_ctx(nullptr, (*ctx)->GetLog(), timer::NewQTimer());
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    nlohmann::json out;
    if (cmd == "info") {
      out["id"] = srv->PeerID();
      out["address"] = srv->GetMultiAddr(srv->host()->ID(), srv->host()->Addrs());
      out["account"] = srv->account();
      out["table"] = Ids(srv->dht()->table().ListPeers());
    } else if (cmd == "count") {
      out["posttx"] = received.load();
    } else if (cmd == "send") {
      Status st =
          net->SendMessage(cmd_ctx, p2p::NewMessage(QovarMessage::POSTTX, nullptr), Options(in));
      out["ok"] = st.ok();
      if (!st.ok()) out["error"] = st.message();
    } else if (cmd == "select") {
      auto opts = Options(in);
      auto msg = p2p::NewMessage(QovarMessage::POSTTX, nullptr);
      nlohmann::json ids = nlohmann::json::array();
      for (const auto& p : srv->SelectPeers(*msg, p2p::Apply(opts))) ids.push_back(p.ToBase58());
      out["peers"] = ids;
    } else if (cmd == "sendres") {
      protos::PeerInfo ask;
      ask.set_id(utils::GenLogId());
      auto replies = net->SendMessageWithResponse(
          cmd_ctx, p2p::NewMessage(QovarMessage::GET_BLOCK, &ask), Options(in));
      if (!replies.ok()) {
        out["error"] = replies.status().message();
      } else {
        out["replies"] = nlohmann::json::array();
        for (const auto& r : *replies) {
          protos::PeerInfo info;
          (void)p2p::Unmarshal(*r, &info);
          out["replies"].push_back({{"from", r->header().from()},
                                    {"account", info.account()},
                                    {"echo", info.id() == ask.id()}});
        }
      }
    } else if (cmd == "put") {
      std::string key, value;
      in >> key >> value;
      Status st = srv->dht()->PutValue(key, value);
      out["ok"] = st.ok();
      if (!st.ok()) out["error"] = st.message();
    } else if (cmd == "get") {
      std::string key;
      in >> key;
      auto v = srv->dht()->GetValue(key);
      if (v.ok()) {
        out["value"] = *v;
      } else {
        out["error"] = v.status().message();
      }
    } else if (cmd == "local") {
      std::string key;
      in >> key;
      auto rec = srv->dht()->store().Get(key);
      if (rec) {
        out["value"] = rec->value;
      } else {
        out["error"] = "not stored";
      }
    } else if (cmd == "account") {
      std::string account;
      in >> account;
      auto id = srv->GetPeerIdByAccount(account);
      if (id.ok()) {
        out["peer"] = id->ToBase58();
      } else {
        out["error"] = id.status().message();
      }
    } else if (cmd == "nearest") {
      auto& t = srv->dht()->table();
      out["peers"] = Ids(t.NearestPeers(t.local_key(), 1000));
    } else if (cmd == "peerinfo") {
      protos::PeerInfo pi = net->PeerInfo();
      out["id"] = pi.id();
      out["address"] = pi.address();
      out["account"] = pi.account();
      out["peers"] = nlohmann::json::array();
      for (const auto& p : pi.peer()) {
        out["peers"].push_back(
            {{"id", p.id()}, {"address", p.address()}, {"account", p.account()}});
      }
    } else if (cmd == "streams") {
      out["pooled"] = srv->stream_pool()->Size();
      out["admitted"] = srv->stream_pool()->limit().GetStreams();
    } else if (cmd == "connect") {
      std::string addr;
      in >> addr;
      out["connected"] = srv->ConnectPeerByAddress({addr});
    } else if (cmd == "quit") {
      break;
    } else {
      out["error"] = "unknown command";
    }
    std::cout << out.dump() << std::endl;
  }
  queue->Close();
  consumer.join();
  std::cout.flush();
  net->Stop();
  std::_Exit(0);
}
