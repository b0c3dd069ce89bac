// Many libp2p peers in one process, for thread counts of a node that talks to them all: each is
// a host of its own (secio, few threads) that counts the "/qovar/2.0.0" frames it receives.
//
//   p2pv2peers <n>
//
// Prints one line of the peers' multiaddresses (ending in /p2p/<id>), then answers "count"
// with a JSON array of the frames each peer received, in the same order, until "quit" or the
// end of input.
#include <atomic>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bcs/network/p2pv2/host/host.h"

using namespace qchain;                // NOLINT
using namespace qchain::p2pv2::host;  // NOLINT

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 0;
  std::vector<std::unique_ptr<Host>> hosts;
  std::vector<std::unique_ptr<std::atomic<int>>> counts;
  std::string line;
  for (int i = 0; i < n; ++i) {
    auto key = PrivateKey::Generate(KeyType::kEd25519);
    if (!key.ok()) return 1;
    HostOptions o;
    o.identity = std::shared_ptr<const PrivateKey>(std::move(*key));
    o.listen.push_back(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
    o.reader_threads = 1;
    o.task_threads = 2;
    o.stream_threads = 1;
    auto h = NewHost(std::move(o));
    if (!h.ok()) {
      std::cerr << h.status().ToString() << "\n";
      return 1;
    }
    counts.push_back(std::make_unique<std::atomic<int>>(0));
    std::atomic<int>* count = counts.back().get();
    // The node's one stream to this peer: read on the peer's task thread for as long as it is
    // open.
    (*h)->SetStreamHandler("/qovar/2.0.0", [count](std::shared_ptr<Stream> s) {
      while (ReadVarintFrame(*s, 64 << 20).ok()) ++*count;
      s->Close();
    });
    line += (i ? " " : "") + (*h)->Addrs().front().WithPeerID((*h)->ID().bytes()).ToString();
    hosts.push_back(std::move(*h));
  }
  std::cout << line << std::endl;
  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    if (cmd == "quit") break;
    if (cmd == "count") {
      std::ostringstream out;
      out << "[";
      for (size_t i = 0; i < counts.size(); ++i) out << (i ? "," : "") << counts[i]->load();
      std::cout << out.str() << "]" << std::endl;
    }
  }
  for (auto& h : hosts) h->Close();
  return 0;
}
