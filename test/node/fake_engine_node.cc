// The node program over a stand-in engine, with a few methods that misbehave on purpose, so
// the servers, the interceptor and the start-up can be driven from outside without chains.
//
//   GetBlockChainStatus  fails with the engine's chain lookup for the named chain
//   GetBlockChains       succeeds and lists the stand-in's one chain
//   QueryTx              throws
//   EventService         Subscribe keeps the stream open until the call is cancelled
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "cmd/qchain/commands.h"
#include "kernel/engines/engine.h"
#include "kernel/engines/qovaros/common/context.h"
#include "kernel/engines/qovaros/common/errors.h"
#include "service/rpc/testing_engine.h"

namespace qchain {
namespace {

namespace qc = qovaros::common;

class MisbehavingServ : public rpc::RpcServ {
 public:
  using RpcServ::RpcServ;
  Status GetBlockChainStatus(rpc::ReqCtx& ctx, const pb::BCStatus& in, pb::BCStatus*) override {
    ctx.GetLog().SetInfoField("bc_name", in.bcname());
    Result<std::shared_ptr<qc::Chain>> chain = ctx.GetEngine()->Get(in.bcname());
    return chain.status();
  }
  Status GetBlockChains(rpc::ReqCtx& ctx, const pb::CommonIn&, pb::BlockChains* out) override {
    for (const std::string& c : ctx.GetEngine()->GetChains()) out->add_blockchains(c);
    return Status::OK();
  }
  Status QueryTx(rpc::ReqCtx&, const pb::TxStatus&, pb::TxStatus*) override {
    throw std::runtime_error("injected failure");
  }
};

// A Subscribe that never ends by itself: only the server's stop deadline ends it.
class EndlessEvents : public pb::EventService::Service {
 public:
  grpc::Status Subscribe(grpc::ServerContext* c, const pb::SubscribeRequest*,
                         grpc::ServerWriter<pb::Event>* w) override {
    w->SendInitialMetadata();
    while (!c->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return grpc::Status::CANCELLED;
  }
};

}  // namespace
}  // namespace qchain

int main(int argc, char** argv) {
  using namespace qchain;
  engines::Register("qchain", [] { return std::make_shared<rpc::testing::StandInEngine>(); });
  rpc::RpcServOptions opts;
  opts.stop_deadline = std::chrono::milliseconds(500);
  opts.make_rpc_serv = [](qovaros::common::Engine* e, std::shared_ptr<logs::Logger> log) {
    return std::make_unique<MisbehavingServ>(e, std::move(log));
  };
  opts.make_event_service = [](const servconf::ServConf&, qovaros::common::Engine*,
                               const rpc::StopSignal*) {
    return std::make_unique<EndlessEvents>();
  };
  int rc = cmd::Main(argc, argv, opts);
  std::fflush(nullptr);
  _exit(rc);
}
