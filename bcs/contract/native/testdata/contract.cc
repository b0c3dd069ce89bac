// A native contract program for the driver's tests: serves NativeCode on QCHAIN_CODE_PORT and
// answers each call through the node's Syscall service at QCHAIN_CHAIN_ADDR.
//
// Methods: "initialize" (keeps args "creator" under "creator"), "increase" (adds one to the number
// under args "key", emits "increase", answers the new value), "get", "env" (the program's
// environment, one "NAME=value" a line, sorted), "sleep" (waits args "ms" milliseconds), "pid",
// "token" (answers the call's own token). Flags: --ignore-term (SIGTERM ignored), --no-ping (Ping
// never answers), --exit (ends at once).
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/contract/bridge/pb/contract_service.grpc.pb.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace sdk = qchain::contract::sdk;
namespace svc = qchain::contract::svc;

namespace {

// Both flags are set in main before the server starts and only read afterwards, so the handler
// threads need no lock.
bool g_no_ping = false;
bool g_bench = false;

// A call request carries only a token. The method and arguments are fetched from the node with
// GetCallArgs and the answer goes back through SetOutput, so the gRPC response of Call itself
// stays empty.
class Contract : public svc::NativeCode::Service {
 public:
  explicit Contract(std::shared_ptr<grpc::Channel> ch) : node_(svc::Syscall::NewStub(ch)) {}

  grpc::Status Ping(grpc::ServerContext* ctx, const sdk::PingRequest*,
                    sdk::PingResponse*) override {
    // Polls for cancellation, which includes the caller's deadline passing, so the handler thread
    // is given back within about 20 ms of the caller giving up.
    if (g_no_ping) {
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return grpc::Status::CANCELLED;
    }
    return grpc::Status::OK;
  }

  grpc::Status Call(grpc::ServerContext*, const sdk::NativeCallRequest* req,
                    sdk::NativeCallResponse*) override {
    // Every syscall made for this call repeats the token in its header; it is how the node tells
    // concurrent calls apart.
    const int64_t id = req->ctxid();
    // With --bench a call is one GetObject round trip: the arguments are not fetched, no output is
    // set, and the read's status becomes the call's status.
    if (g_bench) {
      sdk::GetRequest g;
      g.mutable_header()->set_ctxid(id);
      g.set_key("k");
      sdk::GetResponse gv;
      return Unary(&svc::Syscall::Stub::GetObject, g, &gv);
    }
    sdk::GetCallArgsRequest ar;
    ar.mutable_header()->set_ctxid(id);
    sdk::CallArgs args;
    grpc::Status st = Unary(&svc::Syscall::Stub::GetCallArgs, ar, &args);
    if (!st.ok()) return st;
    // The first match wins and a missing argument reads as an empty string, so "sleep" without
    // "ms" waits 0 ms.
    auto arg = [&](const std::string& k) {
      for (const auto& p : args.args()) {
        if (p.key() == k) return p.value();
      }
      return std::string();
    };
    const std::string& m = args.method();
    std::string out;
    if (m == "initialize") {
      sdk::PutRequest p;
      p.mutable_header()->set_ctxid(id);
      p.set_key("creator");
      p.set_value(arg("creator"));
      sdk::PutResponse pr;
      st = Unary(&svc::Syscall::Stub::PutObject, p, &pr);
      if (!st.ok()) return st;
      out = "ok";
    } else if (m == "increase" || m == "get") {
      sdk::GetRequest g;
      g.mutable_header()->set_ctxid(id);
      g.set_key(arg("key"));
      sdk::GetResponse gv;
      long v = 0;
      // A failed read counts as 0, as does a value that is no number. A stored "41" makes
      // "increase" write, emit and answer 42; a key never written gives 1, and "get" on it answers
      // 0.
      if (Unary(&svc::Syscall::Stub::GetObject, g, &gv).ok()) v = std::atol(gv.value().c_str());
      if (m == "increase") {
        ++v;
        sdk::PutRequest p;
        p.mutable_header()->set_ctxid(id);
        p.set_key(arg("key"));
        p.set_value(std::to_string(v));
        sdk::PutResponse pr;
        st = Unary(&svc::Syscall::Stub::PutObject, p, &pr);
        // The event is emitted only once the new value is stored.
        if (!st.ok()) return st;
        sdk::EmitEventRequest e;
        e.mutable_header()->set_ctxid(id);
        e.set_name("increase");
        e.set_body(std::to_string(v));
        sdk::EmitEventResponse er;
        st = Unary(&svc::Syscall::Stub::EmitEvent, e, &er);
        if (!st.ok()) return st;
      }
      out = std::to_string(v);
    } else if (m == "env") {
      std::vector<std::string> env;
      for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
      std::sort(env.begin(), env.end());
      for (const auto& e : env) out += e + "\n";
    } else if (m == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(arg("ms").c_str())));
      out = "slept";
    } else if (m == "pid") {
      out = std::to_string(getpid());
    } else if (m == "token") {
      out = std::to_string(id);
    } else {
      // Returns before SetOutput: an unknown method reaches the caller as a gRPC error, not as a
      // contract response.
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no method " + m);
    }
    sdk::SetOutputRequest o;
    o.mutable_header()->set_ctxid(id);
    o.mutable_response()->set_status(200);
    o.mutable_response()->set_body(out);
    sdk::SetOutputResponse orr;
    // A call succeeds only if the node accepted its output.
    return Unary(&svc::Syscall::Stub::SetOutput, o, &orr);
  }

 private:
  // Runs the stub method `f` points to, so each syscall above is a single line. The context is new
  // each time because gRPC does not allow one to be reused; it sets no deadline.
  template <typename Req, typename Resp>
  grpc::Status Unary(grpc::Status (svc::Syscall::Stub::*f)(grpc::ClientContext*, const Req&, Resp*),
                     const Req& req, Resp* resp) {
    grpc::ClientContext c;
    return (node_.get()->*f)(&c, req, resp);
  }
  std::unique_ptr<svc::Syscall::Stub> node_;
};

}  // namespace

// The exit codes differ by cause: 3 for --exit, 2 for a missing variable, 1 for a server that did
// not start. Flags are handled first, so --exit works without the environment.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ignore-term") == 0) signal(SIGTERM, SIG_IGN);
    if (std::strcmp(argv[i], "--no-ping") == 0) g_no_ping = true;
    if (std::strcmp(argv[i], "--bench") == 0) g_bench = true;
    if (std::strcmp(argv[i], "--exit") == 0) return 3;
  }
  const char* port = std::getenv("QCHAIN_CODE_PORT");
  const char* chain = std::getenv("QCHAIN_CHAIN_ADDR");
  if (port == nullptr || chain == nullptr) {
    std::cerr << "QCHAIN_CODE_PORT and QCHAIN_CHAIN_ADDR must be set\n";
    return 2;
  }
  std::string target = chain;
  if (target.rfind("tcp://", 0) == 0) target = target.substr(6);
  grpc::ChannelArguments ca;
  // gRPC would otherwise follow proxy variables in the environment and send the node's traffic
  // there.
  ca.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // The channel connects on first use, so the program starts and answers Ping even when no node
  // listens. Declared before the server, the service also outlives it.
  Contract contract(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), ca));
  grpc::ServerBuilder b;
  b.AddListeningPort(std::string("127.0.0.1:") + port, grpc::InsecureServerCredentials());
  b.RegisterService(&contract);
  auto server = b.BuildAndStart();
  // BuildAndStart gives null when the server cannot start, for example when the port is taken.
  if (!server) return 1;
  // Nothing here shuts the server down; the program runs until a signal ends it.
  server->Wait();
  return 0;
}
