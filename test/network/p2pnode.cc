// A node that has only the "p2pv1" peer network (the frame of netnode.h): it answers GET_BLOCK
// with its own PeerInfo. Used by the multi-process tests.
//
//   p2pnode <root> [--corrupt-replies]
//
// Commands beyond the frame's:
//   info                         own address, account, learnt accounts and dynamic nodes
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bcs/network/p2pv1/server.h"
#include "test/network/netnode.h"

using namespace qchain;  // NOLINT

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: p2pnode <root> [--corrupt-replies]\n";
    return 2;
  }
  p2pv1::EnsureRegistered();
  const bool corrupt = argc > 2 && std::string(argv[2]) == "--corrupt-replies";
  return netnode::Serve(argv[1], [&](network::Network& net, network::NetCtx&) {
    auto* srv =
        dynamic_cast<p2pv1::P2PServerV1*>(static_cast<network::NetworkImpl&>(net).server());
    netnode::Node node;
    node.answer = [&net](const protos::PeerInfo& asked) {
      protos::PeerInfo mine = net.PeerInfo();
      mine.set_id(asked.id());
      mine.clear_peer();
      return mine;
    };
    node.corrupt_replies = corrupt;
    node.ready_line = [&net] { return net.PeerInfo().address(); };
    node.command = [&net, srv](const std::string& cmd, std::istringstream&,
                               nlohmann::json& out) {
      if (cmd != "info") return false;
      out["address"] = net.PeerInfo().address();
      out["account"] = net.PeerInfo().account();
      out["accounts"] = srv ? srv->Accounts() : std::map<std::string, std::string>{};
      out["dynamic"] = srv ? srv->DynamicNodes() : std::vector<std::string>{};
      return true;
    };
    return node;
  });
}
