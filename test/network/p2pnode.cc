// A node that has only the peer network: it serves POSTTX into a queue and answers GET_BLOCK
// (body: a PeerInfo) with its own PeerInfo, and takes commands on standard input, one reply
// line (JSON) each. Used by the multi-process tests.
//
//   p2pnode <root> [--corrupt-replies]
//
// <root>/conf/network.yaml, <root>/conf/log.yaml and <root>/data/keys/address must exist.
//
// Commands:
//   info                         own address, account, learnt accounts and dynamic nodes
//   count                        POSTTX envelopes received
//   send <peers> <accounts>      a POSTTX to the peers / accounts ("-" for none, else a,b,c)
//   sendres <peers> <accounts>   a GET_BLOCK, printing the replies
//   sendmany <n> <callers>       n POSTTX by the default strategy, sent by `callers` threads
//                                at once; the sends that failed
//   quit
#include <algorithm>
#include <atomic>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bcs/network/p2pv1/server.h"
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
  std::string peers, accounts;
  args >> peers >> accounts;
  std::vector<p2p::OptionFunc> opts;
  if (!SplitList(peers).empty()) opts.push_back(p2p::WithPeerIDs(SplitList(peers)));
  if (!SplitList(accounts).empty()) opts.push_back(p2p::WithAccounts(SplitList(accounts)));
  return opts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: p2pnode <root> [--corrupt-replies]\n";
    return 2;
  }
  std::string root = argv[1];
  bool corrupt = argc > 2 && std::string(argv[2]) == "--corrupt-replies";
  auto env = std::make_shared<qconfig::EnvConf>();
  env->root_path = root;
  if (Status st =
          logs::InitLog(env->GenConfFilePath(env->log_conf), env->GenDirAbsPath(env->log_dir));
      !st.ok()) {
    std::cerr << st.message() << "\n";
    return 1;
  }
  p2pv1::EnsureRegistered();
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
      dynamic_cast<p2pv1::P2PServerV1*>(static_cast<network::NetworkImpl*>(net.get())->server());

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
    Status st = p2p::Unmarshal(*req, &asked, (*ctx)->P2PConf().MaxMessageBytes());
    if (!st.ok()) {
      auto type = st.Is(p2p::kErrMessageChecksum) ? QovarMessage::CHECK_SUM_ERROR
                                                  : QovarMessage::UNMARSHAL_MSG_BODY_ERROR;
      return {p2p::NewMessage(QovarMessage::GET_BLOCK_RES, nullptr,
                              {p2p::WithBCName(req->header().bcname()), p2p::WithErrorType(type)}),
              st};
    }
    protos::PeerInfo mine = net->PeerInfo();
    mine.set_id(asked.id());
    mine.clear_peer();
    auto reply = p2p::NewMessage(
        QovarMessage::GET_BLOCK_RES, &mine,
        {p2p::WithBCName(req->header().bcname()), p2p::WithErrorType(QovarMessage::SUCCESS)});
    if (corrupt) reply->mutable_header()->set_datachecksum(reply->header().datachecksum() ^ 1);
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
  std::cout << "ready " << net->PeerInfo().address() << std::endl;

  qcontext::BaseCtx cmd_ctx(nullptr, (*ctx)->GetLog(), timer::NewQTimer());
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    nlohmann::json out;
    if (cmd == "info") {
      out["address"] = net->PeerInfo().address();
      out["account"] = net->PeerInfo().account();
      out["accounts"] = srv ? srv->Accounts() : std::map<std::string, std::string>{};
      out["dynamic"] = srv ? srv->DynamicNodes() : std::vector<std::string>{};
    } else if (cmd == "count") {
      out["posttx"] = received.load();
    } else if (cmd == "send") {
      Status st =
          net->SendMessage(cmd_ctx, p2p::NewMessage(QovarMessage::POSTTX, nullptr), Options(in));
      out["ok"] = st.ok();
      if (!st.ok()) out["error"] = st.message();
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
          Status st = p2p::Unmarshal(*r, &info);
          out["replies"].push_back({{"from", r->header().from()},
                                    {"account", info.account()},
                                    {"echo", info.id() == ask.id()},
                                    {"errorType", static_cast<int>(r->header().errortype())}});
        }
      }
    } else if (cmd == "sendmany") {
      int n = 0, callers = 1;
      in >> n >> callers;
      std::atomic<int> next{0}, failed{0};
      std::vector<std::thread> threads;
      for (int c = 0; c < std::max(callers, 1); ++c) {
        threads.emplace_back([&] {
          qcontext::BaseCtx send_ctx(nullptr, (*ctx)->GetLog(), timer::NewQTimer());
          while (next++ < n) {
            if (!net->SendMessage(send_ctx, p2p::NewMessage(QovarMessage::POSTTX, nullptr)).ok()) {
              ++failed;
            }
          }
        });
      }
      for (auto& t : threads) t.join();
      out["failed"] = failed.load();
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
  std::_Exit(0);  // the network's threads are not joined: the process ends here
}
