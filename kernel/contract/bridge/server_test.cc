// The syscall transports: the in-process server's table and errors, the gRPC service over
// loopback, and the client of a native contract process.
#include "kernel/contract/bridge/server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "kernel/contract/sandbox/sandbox.h"

namespace qchain::contract::bridge {
namespace {

// The fixture sets up only calls_[2]: contract "me", method "run", and a sandbox over a model that
// holds key "k". The other two contexts stay blank, so the id used by the tests is not the first
// one handed out. Members are destroyed in reverse order, which is why each object is declared
// before those that point to it: the model before the sandbox, the context manager before the
// service, the service before the server.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)model_.Put(
        "me", "k",
        ledger::VersionedData{std::make_shared<ledger::PureData>(ledger::PureData{"me", "k", "v3"}),
                              "tx", 0});
    sandbox_ = sandbox::NewQModelCache({&model_, nullptr});
    for (int i = 0; i < 3; ++i) calls_.push_back(ctxmgr_.MakeContext());
    // The syscalls use the contract name as the bucket, so it must equal the bucket "me" that
    // holds the stored value.
    calls_[2]->contract_name = "me";
    calls_[2]->state = sandbox_.get();
    calls_[2]->method = "run";
    server_ = NewServer(&svc_);
  }

  sandbox::MemQModel model_;
  std::unique_ptr<StateSandbox> sandbox_;
  ContextManager ctxmgr_;
  SyscallService svc_{&ctxmgr_, nullptr};
  std::vector<std::shared_ptr<Context>> calls_;
  std::unique_ptr<Server> server_;
};

// The in-process path takes a method name and serialized request bytes, and gives back serialized
// response bytes.
TEST_F(ServerTest, CallMethod) {
  const int64_t id = calls_[2]->id;
  sdk::GetRequest get;
  get.mutable_header()->set_ctxid(7);  // replaced by the id given to CallMethod
  get.set_key("k");
  auto r = server_->CallMethod(id, "GetObject", get.SerializeAsString());
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  sdk::GetResponse resp;
  ASSERT_TRUE(resp.ParseFromString(*r));
  EXPECT_EQ(resp.value(), "v3");

  // No header at all: one is made for the id.
  auto args = server_->CallMethod(id, "GetCallArgs", "");
  ASSERT_TRUE(args.ok()) << args.status().ToString();
  sdk::CallArgs ca;
  ASSERT_TRUE(ca.ParseFromString(*args));
  EXPECT_EQ(ca.method(), "run");

  auto ping = server_->CallMethod(id, "Ping", "");
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(*ping, "") << "an empty response is zero bytes";

  // Both fields of the request are length-prefixed, so without its final byte the last field is
  // shorter than its prefix says and parsing must fail.
  std::string truncated = get.SerializeAsString();
  truncated.pop_back();
  struct Case {
    int64_t ctxid;
    const char* method;
    std::string request;
    // The full error text is compared. "putobject" shows that method names are case-sensitive, and
    // the last case carries 7 in its header yet must report 99, the id passed to CallMethod.
    std::string want;
  } cases[] = {
      {id, "putobject", "", "syscall method not found"},
      {id, "Nothing", "", "syscall method not found"},
      {id, "GetObject", truncated,
       "unmarshal request error:proto: cannot parse invalid wire-format data"},
      {99, "GetObject", get.SerializeAsString(), "bad ctx id:99"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_->CallMethod(c.ctxid, c.method, c.request).status().message(), c.want)
        << c.method;
  }
}

// Plays the contract process: Call records the id it received, while Ping fails with a text that
// the client must hand on.
class FakeNative : public svc::NativeCode::Service {
 public:
  grpc::Status Call(grpc::ServerContext*, const sdk::NativeCallRequest* req,
                    sdk::NativeCallResponse*) override {
    last_ctxid = req->ctxid();
    return grpc::Status::OK;
  }
  grpc::Status Ping(grpc::ServerContext*, const sdk::PingRequest*, sdk::PingResponse*) override {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "contract process stopping");
  }
  // Handlers run on gRPC's own threads while the test thread reads this, hence the atomic.
  std::atomic<int64_t> last_ctxid{0};
};

// Both services on loopback ports chosen by the system.
TEST_F(ServerTest, GrpcSyscallServiceAndNativeCodeClient) {
  // gRPC does not own registered services, so they are declared before the server and outlive it.
  auto syscall = NewSyscallGrpcService(&svc_);
  FakeNative native;
  grpc::ServerBuilder b;
  int port = 0;
  // Port 0 lets the system choose; the chosen number is written to `port` when the server starts,
  // so the channel can only be made after that.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(syscall.get());
  b.RegisterService(&native);
  auto server = b.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ASSERT_GT(port, 0);
  auto ch =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());

  auto stub = svc::Syscall::NewStub(ch);
  sdk::GetRequest get;
  get.mutable_header()->set_ctxid(calls_[2]->id);
  get.set_key("k");
  {
    // A ClientContext serves a single RPC, so every call makes its own.
    grpc::ClientContext c;
    sdk::GetResponse resp;
    ASSERT_TRUE(stub->GetObject(&c, get, &resp).ok());
    EXPECT_EQ(resp.value(), "v3");
  }
  {
    // Unlike CallMethod, this transport takes the id from the request header, so changing the
    // header changes the call that is looked up.
    get.mutable_header()->set_ctxid(42);
    grpc::ClientContext c;
    sdk::GetResponse resp;
    grpc::Status st = stub->GetObject(&c, get, &resp);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.error_message(), "bad ctx id:42") << "the operation's text travels unchanged";
  }

  NativeCodeClient client(ch);
  sdk::NativeCallRequest call;
  call.set_ctxid(5);
  EXPECT_TRUE(client.Call(call).ok());
  EXPECT_EQ(native.last_ctxid.load(), 5);
  EXPECT_EQ(client.Ping(sdk::PingRequest()).status().message(), "contract process stopping");
  server->Shutdown();

  // The channel is the one that worked before, so only the stopped server can make this ping fail.
  NativeCodeClient gone(ch);
  EXPECT_FALSE(gone.Ping(sdk::PingRequest(), std::chrono::milliseconds(2000)).ok());
}

// Over tokens: a request names its call by a token of the table, never by the context id; a
// dropped token is refused, and Drop waits for a syscall that holds its call.
TEST_F(ServerTest, GrpcSyscallServiceByCallTokens) {
  // The service keeps a pointer to this table, so the table is declared first and destroyed last.
  CallTokens tokens;
  auto syscall = NewSyscallGrpcService(&svc_, &tokens);
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(syscall.get());
  auto server = b.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub = svc::Syscall::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  // Returns the value on success and the error text otherwise, so one string comparison checks
  // either outcome.
  auto get = [&](int64_t id) {
    sdk::GetRequest req;
    req.mutable_header()->set_ctxid(id);
    req.set_key("k");
    grpc::ClientContext c;
    sdk::GetResponse resp;
    grpc::Status st = stub->GetObject(&c, req, &resp);
    return st.ok() ? resp.value() : st.error_message();
  };
  const int64_t ctxid = calls_[2]->id;
  const int64_t token = tokens.Issue(ctxid);
  EXPECT_GT(token, 0);
  EXPECT_EQ(get(token), "v3");
  // The refusal repeats the number the client sent, which is also why a dropped token is named by
  // its own value below.
  EXPECT_EQ(get(ctxid), "bad ctx id:" + std::to_string(ctxid)) << "a context id is no token";
  EXPECT_EQ(get(0), "bad ctx id:0");
  {
    // Ping names no call, so it succeeds without a token.
    grpc::ClientContext c;
    sdk::PingResponse resp;
    EXPECT_TRUE(stub->Ping(&c, sdk::PingRequest(), &resp).ok());
  }
  tokens.Drop(token);
  EXPECT_EQ(get(token), "bad ctx id:" + std::to_string(token));
  EXPECT_EQ(tokens.size(), 0u);

  // Tokens of one context differ, and none is a small number.
  std::set<int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    int64_t t = tokens.Issue(ctxid);
    // The bound is 2^32, or 4294967296.
    EXPECT_GT(t, int64_t{1} << 32);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 1000u);

  // Drop returns only once a use of the token has ended.
  const int64_t held = tokens.Issue(ctxid);
  // While `use` lives, it holds the token's call, and Drop on the other thread has to wait.
  auto use = tokens.Acquire(held);
  ASSERT_TRUE(use.has_value());
  EXPECT_EQ(use->ctxid(), ctxid);
  std::atomic<bool> dropped{false};
  std::thread t([&] {
    tokens.Drop(held);
    dropped = true;
  });
  // The pause gives the thread time to enter Drop, so the next two checks see a drop in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(dropped.load());
  EXPECT_FALSE(tokens.Acquire(held).has_value()) << "a token being dropped takes no new use";
  // This must come before the join: the thread is waiting for the use to end, and joining first
  // would hang.
  use.reset();
  t.join();
  EXPECT_TRUE(dropped.load());
  server->Shutdown();
}

}  // namespace
}  // namespace qchain::contract::bridge
