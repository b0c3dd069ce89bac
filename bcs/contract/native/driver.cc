/*
 * Runs native contract programs behind the bridge's creator and instance interfaces. A creator
 * owns one Syscall server on a loopback port, the table of call tokens and the ProcessManager that
 * starts programs with that server's address. For a call it leases the contract's program and
 * wraps the lease in an instance, whose Exec issues a token, sends it to the program and waits.
 * The program's syscalls come back to the server under that token, which is dropped when the wait
 * ends. Instances point into their creator, so they must be gone before it is destroyed.
 */
#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <mutex>

#include "bcs/contract/native/native.h"
#include "bcs/contract/native/process.h"
#include "kernel/contract/bridge/server.h"

namespace qchain::native {
namespace {

namespace bridge = contract::bridge;
namespace sdk = contract::sdk;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One call: sent to the program as NativeCode Call under a token of its own, answered by the
// program's syscalls while it runs.
class NativeInstance : public bridge::Instance {
 public:
  NativeInstance(bridge::Context* ctx, Lease lease, bridge::CallTokens* tokens,
                 milliseconds call_timeout)
      : ctx_(ctx), lease_(std::move(lease)), tokens_(tokens), call_timeout_(call_timeout) {}

  void Abort(std::string_view) override {}
  void Release() override {}
  // A fixed charge for a call, whatever the program did; the last field is the one the tests read
  // as qfee.
  contract::Limits ResourceUsed() const override { return contract::Limits{0, 0, 0, 1}; }

  Status Exec() override {
    milliseconds timeout = call_timeout_;
    // The shorter limit wins: with call_timeout_ 5000 ms and 1200 ms left, the call gets 1200 ms.
    // A default time point means the context sets no deadline, and a call_timeout_ of 0 means the
    // driver adds no limit of its own.
    if (ctx_->deadline != Clock::time_point{}) {
      auto left = std::chrono::duration_cast<milliseconds>(ctx_->deadline - Clock::now());
      // The cast drops fractions, so less than 1 ms left also ends here rather than going on as 0,
      // the value for no limit.
      if (left <= milliseconds(0)) return TimedOut("the call's deadline passed before it began");
      if (timeout.count() == 0 || left < timeout) timeout = left;
    }
    auto client = lease_->RpcClient();
    const int64_t token = tokens_->Issue(ctx_->id);
    sdk::NativeCallRequest req;
    req.set_ctxid(token);
    auto r = client->Call(req, timeout);
    // Dropped on success and failure alike, before any return, so a syscall the program sends late
    // no longer finds the call.
    tokens_->Drop(token);
    // Only the RPC deadline becomes kErrCallTimeout; other errors, such as a lost connection, pass
    // through unchanged.
    if (!r.ok() && r.status().Is(bridge::kErrRpcDeadline)) {
      return TimedOut("no answer within " + std::to_string(timeout.count()) + "ms");
    }
    return r.status();
  }

 private:
  Status TimedOut(const std::string& why) const {
    return Status::Coded(kErrCallTimeout,
                         "native contract call timeout: " + ctx_->contract_name + ": " + why);
  }

  bridge::Context* ctx_;
  Lease lease_;
  bridge::CallTokens* tokens_;
  const milliseconds call_timeout_;
};

class NativeCreator : public bridge::InstanceCreator {
 public:
  static Result<std::unique_ptr<bridge::InstanceCreator>> New(
      const bridge::InstanceCreatorConfig& config, CreatorOptions opts) {
    // The cast of a null pointer is null as well, so missing settings and settings of another type
    // get the same error.
    auto* vm = dynamic_cast<const contract::NativeConfig*>(config.vm_config);
    if (vm == nullptr) return Status::Error("native driver needs the native contract settings");
    if (config.syscall_service == nullptr)
      return Status::Error("native driver needs a syscall service");
    std::error_code ec;
    std::filesystem::create_directories(config.basedir, ec);
    if (ec) return Status::Error("mkdir " + config.basedir + ": " + ec.message());
    // Set explicitly because the mode of a newly made directory depends on the process's umask.
    std::filesystem::permissions(config.basedir, std::filesystem::perms(0755), ec);

    std::unique_ptr<NativeCreator> c(new NativeCreator());
    c->service_ = bridge::NewSyscallGrpcService(config.syscall_service, &c->tokens_);
    int port = 0;
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port, which BuildAndStart stores in port; several chains
    // in one process therefore do not collide.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(c->service_.get());
    c->server_ = b.BuildAndStart();
    if (!c->server_ || port <= 0) return Status::Error("listen tcp 127.0.0.1:0 failed");
    c->chain_addr_ = "tcp://localhost:" + std::to_string(port);

    std::shared_ptr<logs::Logger> log = std::move(opts.logger);
    if (!log) {
      auto l = logs::NewLogger("", "native");
      if (l.ok()) {
        log = *l;
      } else {
        log = std::make_shared<logs::LogFitter>();
      }
    }
    // The setting is in seconds: 3 becomes 3000 ms, and a negative value becomes 0, no limit.
    c->call_timeout_ = milliseconds(std::max<int64_t>(0, vm->call_timeout) * 1000);
    c->manager_ = std::make_unique<ProcessManager>(*vm, config.basedir, c->chain_addr_, log);
    return std::unique_ptr<bridge::InstanceCreator>(std::move(c));
  }

  ~NativeCreator() override {
    manager_.reset();  // the programs first: they may still be calling the server
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }

  Result<std::unique_ptr<bridge::Instance>> CreateInstance(
      bridge::Context* ctx, std::shared_ptr<bridge::ContractCodeProvider> cp) override {
    QC_ASSIGN_OR_RETURN(Lease lease,
                        manager_->GetProcess(ctx->contract_name, *cp, !ctx->sandbox_code));
    return std::unique_ptr<bridge::Instance>(
        new NativeInstance(ctx, std::move(lease), &tokens_, call_timeout_));
  }

  // Programs stay as they are: one of replaced code stops once a newer version is called.
  void RemoveCache(std::string_view) override {}

 private:
  NativeCreator() = default;

  // The order matters at destruction, which runs from the bottom up: the server goes before the
  // service registered with it, and both before the tokens the service points to.
  bridge::CallTokens tokens_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::string chain_addr_;
  milliseconds call_timeout_{0};
  std::unique_ptr<ProcessManager> manager_;
};

}  // namespace

Result<std::unique_ptr<bridge::InstanceCreator>> NewNativeCreator(
    const bridge::InstanceCreatorConfig& config, CreatorOptions opts) {
  return NativeCreator::New(config, std::move(opts));
}

void RegisterDrivers() {
  // Callers may register repeatedly, as each test's SetUp does; only the first call reaches the
  // bridge.
  static std::once_flag once;
  std::call_once(once, [] {
    bridge::Register(bridge::kTypeNative, kDriverName,
                     [](const bridge::InstanceCreatorConfig& c) { return NewNativeCreator(c); });
  });
}

}  // namespace qchain::native
