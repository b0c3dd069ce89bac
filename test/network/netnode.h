// The frame of the node programs of the multi-process network tests: a node that has only the
// peer network of its folder, serves POSTTX into a counter and answers GET_BLOCK (body: a
// PeerInfo), and takes commands on standard input, one JSON reply line each.
//
// Commands every such node takes:
//   count                        POSTTX envelopes received
//   send <peers> <accounts> [strategy factor]   a POSTTX ("-" for none, else a,b,c)
//   sendres <peers> <accounts>   a GET_BLOCK, printing the replies
//   sendmany <n> <callers>       n POSTTX by the default strategy, sent by `callers` threads
//                                at once; the sends that failed
//   quit
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/network/network.h"
#include "lib/utils/utils.h"

namespace qchain::netnode {

namespace p2p = network::p2p;
using protos::QovarMessage;

inline std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty() || s == "-") return out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

// The send options of "<peers> <accounts> [strategy factor]".
inline std::vector<p2p::OptionFunc> Options(std::istringstream& args) {
  std::string peers, accounts, strategy, factor;
  args >> peers >> accounts >> strategy >> factor;
  std::vector<p2p::OptionFunc> opts;
  if (!SplitList(peers).empty()) opts.push_back(p2p::WithPeerIDs(SplitList(peers)));
  if (!SplitList(accounts).empty()) opts.push_back(p2p::WithAccounts(SplitList(accounts)));
  if (!strategy.empty() && strategy != "-") opts.push_back(p2p::WithFilter({strategy}));
  if (!factor.empty()) opts.push_back(p2p::WithFactor(std::stod(factor)));
  return opts;
}

// What a node program adds to the frame, made once its network exists.
struct Node {
  // The body of the answer to a GET_BLOCK whose body was `asked`.
  std::function<protos::PeerInfo(const protos::PeerInfo& asked)> answer;
  bool corrupt_replies = false;  // answers carry a wrong checksum
  std::function<std::string()> ready_line;  // printed after "ready " once the network runs
  // A command beyond the frame's: fills `out`, false when it is unknown.
  std::function<bool(const std::string& cmd, std::istringstream& args, nlohmann::json& out)>
      command;
  bool stop_network = false;  // stop the network before the process ends
};

// Runs the node of folder `root` (conf/network.yaml, conf/log.yaml and data/keys/address must
// exist) until "quit" or the end of standard input; `make` completes it once the network is
// made. Gives the exit status.
inline int Serve(const std::string& root,
                 const std::function<Node(network::Network&, network::NetCtx&)>& make) {
  auto env = std::make_shared<qconfig::EnvConf>();
  env->root_path = root;
  if (Status st =
          logs::InitLog(env->GenConfFilePath(env->log_conf), env->GenDirAbsPath(env->log_dir));
      !st.ok()) {
    std::cerr << st.message() << "\n";
    return 1;
  }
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
  const Node node = make(*net, **ctx);

  auto queue = std::make_shared<p2p::MessageQueue>(50000);
  std::atomic<uint64_t> received{0};
  std::thread consumer([&] {
    while (queue->Get() != nullptr) ++received;
  });
  if (Status st = net->Register(net->NewSubscriber(QovarMessage::POSTTX, queue)); !st.ok()) {
    std::cerr << st.message() << "\n";
    return 1;
  }
  const size_t max_bytes = (*ctx)->P2PConf().MaxMessageBytes();
  auto answer = p2p::HandleFunc([&](const std::shared_ptr<qcontext::QContext>&,
                                    const p2p::MessagePtr& req) -> p2p::HandleResult {
    protos::PeerInfo asked;
    Status st = p2p::Unmarshal(*req, &asked, max_bytes);
    if (!st.ok()) {
      auto type = st.Is(p2p::kErrMessageChecksum) ? QovarMessage::CHECK_SUM_ERROR
                                                  : QovarMessage::UNMARSHAL_MSG_BODY_ERROR;
      return {p2p::NewMessage(QovarMessage::GET_BLOCK_RES, nullptr,
                              {p2p::WithBCName(req->header().bcname()), p2p::WithErrorType(type)}),
              st};
    }
    protos::PeerInfo mine = node.answer(asked);
    auto reply = p2p::NewMessage(
        QovarMessage::GET_BLOCK_RES, &mine,
        {p2p::WithBCName(req->header().bcname()), p2p::WithLogId(req->header().logid()),
         p2p::WithErrorType(QovarMessage::SUCCESS)});
    if (node.corrupt_replies) {
      reply->mutable_header()->set_datachecksum(reply->header().datachecksum() ^ 1);
    }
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
  std::cout << "ready " << node.ready_line() << std::endl;

  qcontext::BaseCtx cmd_ctx(nullptr, (*ctx)->GetLog(), timer::NewQTimer());
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    nlohmann::json out;
    if (cmd == "count") {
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
          (void)p2p::Unmarshal(*r, &info);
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
    } else if (!node.command || !node.command(cmd, in, out)) {
      out["error"] = "unknown command";
    }
    std::cout << out.dump() << std::endl;
  }
  queue->Close();
  consumer.join();
  std::cout.flush();
  if (node.stop_network) net->Stop();
  std::_Exit(0);  // the network's threads are not joined: the process ends here
}

}  // namespace qchain::netnode
