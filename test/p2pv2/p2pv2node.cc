// A node that has only the "p2pv2" peer network (the frame of test/network/netnode.h): it
// answers GET_BLOCK with its account and peer id. Used by the multi-process tests.
//
//   p2pv2node <root> [--plaintext] [--retry-ms <n>]
//
// --plaintext also offers "/plaintext/2.0.0" (for peers without secio); --retry-ms sets the wait
// between the connection passes to boot and static nodes (3000).
//
// Commands beyond the frame's:
//   info                         id, address, account, routing table
//   select <peers> <accounts> [strategy factor]   the peers a POSTTX would go to
//   put <key> <value>            a DHT record (through the node's own rules)
//   get <key>                    a DHT record
//   local <key>                  the record this node stores itself, if any
//   account <account>            the peer of a node account
//   nearest                      the routing table nearest this node's key
//   peerinfo                     the network's PeerInfo
//   streams                      pooled streams and the per-IP counts
//   connect <multiaddr>          dial a peer
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "bcs/network/p2pv2/plaintext/plaintext.h"
#include "bcs/network/p2pv2/server/server.h"
#include "test/network/netnode.h"

using namespace qchain;  // NOLINT

namespace {

nlohmann::json Ids(const std::vector<std::string>& raws) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : raws) {
    auto id = p2pv2::host::PeerID::FromBytes(r);
    out.push_back(id.ok() ? id->ToBase58() : "?");
  }
  return out;
}

// The commands beyond the frame's.
bool Command(network::Network& net, p2pv2::P2PServerV2* srv, const std::string& cmd,
             std::istringstream& in, nlohmann::json& out) {
  if (cmd == "info") {
    out["id"] = srv->PeerID();
    out["address"] = srv->GetMultiAddr(srv->host()->ID(), srv->host()->Addrs());
    out["account"] = srv->account();
    out["table"] = Ids(srv->dht()->table().ListPeers());
  } else if (cmd == "select") {
    auto opts = netnode::Options(in);
    auto msg = network::p2p::NewMessage(protos::QovarMessage::POSTTX, nullptr);
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& p : srv->SelectPeers(*msg, network::p2p::Apply(opts))) {
      ids.push_back(p.ToBase58());
    }
    out["peers"] = ids;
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
    protos::PeerInfo pi = net.PeerInfo();
    out["id"] = pi.id();
    out["address"] = pi.address();
    out["account"] = pi.account();
    out["peers"] = nlohmann::json::array();
    for (const auto& p : pi.peer()) {
      out["peers"].push_back({{"id", p.id()}, {"address", p.address()}, {"account", p.account()}});
    }
  } else if (cmd == "streams") {
    out["pooled"] = srv->stream_pool()->Size();
    out["admitted"] = srv->stream_pool()->limit().GetStreams();
  } else if (cmd == "connect") {
    std::string addr;
    in >> addr;
    out["connected"] = srv->ConnectPeerByAddress({addr});
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: p2pv2node <root> [--plaintext] [--retry-ms <n>]\n";
    return 2;
  }
  bool plaintext = false;
  int retry_ms = 3000;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--plaintext") plaintext = true;
    if (a == "--retry-ms" && i + 1 < argc) retry_ms = std::atoi(argv[++i]);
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
  return netnode::Serve(argv[1], [](network::Network& net, network::NetCtx&) {
    auto* srv =
        dynamic_cast<p2pv2::P2PServerV2*>(static_cast<network::NetworkImpl&>(net).server());
    netnode::Node node;
    node.answer = [srv](const protos::PeerInfo& asked) {
      protos::PeerInfo mine;
      mine.set_id(asked.id());
      mine.set_account(srv->account());
      mine.set_address(srv->PeerID());
      return mine;
    };
    // The ready line waits for Start, which binds the listeners.
    node.ready_line = [srv] {
      return srv->GetMultiAddr(srv->host()->ID(), srv->host()->Addrs()) + " " + srv->account();
    };
    node.command = [&net, srv](const std::string& cmd, std::istringstream& in,
                               nlohmann::json& out) { return Command(net, srv, cmd, in, out); };
    node.stop_network = true;
    return node;
  });
}
