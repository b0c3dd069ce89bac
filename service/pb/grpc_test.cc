// The generated services over a real gRPC connection on 127.0.0.1: a unary Qchain method, the
// server stream of the event service and the endorser call, each reaching the implementation
// with the request intact.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "service/pb/event.grpc.pb.h"
#include "service/pb/qchain.grpc.pb.h"
#include "service/pb/qendorser.grpc.pb.h"

namespace {

// Overrides a single method; the others keep the generated base class's answer, UNIMPLEMENTED,
// which the test relies on.
class Chain final : public pb::Qchain::Service {
  grpc::Status GetBlockChains(grpc::ServerContext*, const pb::CommonIn* in,
                              pb::BlockChains* out) override {
    // The log id is sent back so the client can tell that its request arrived intact.
    out->mutable_header()->set_logid(in->header().logid());
    out->add_blockchains("qchain");
    return grpc::Status::OK;
  }
};

class Events final : public pb::EventService::Service {
  grpc::Status Subscribe(grpc::ServerContext*, const pb::SubscribeRequest* in,
                         grpc::ServerWriter<pb::Event>* stream) override {
    pb::BlockFilter filter;
    // The filter travels as serialized bytes inside the request, so it has to be decoded here, and
    // bytes that don't parse end the call before any event is sent.
    if (!filter.ParseFromString(in->filter())) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "filter");
    }
    for (int h = 0; h < 3; ++h) {
      pb::FilteredBlock block;
      block.set_bcname(filter.bcname());
      block.set_block_height(h);
      pb::Event e;
      e.set_payload(block.SerializeAsString());
      // Write returns false once the stream is broken, for example when the client has gone, so
      // sending more would be pointless.
      if (!stream->Write(e)) break;
    }
    return grpc::Status::OK;
  }
};

// Copies the name and data back unchanged and sets no signature, which the client checks as well.
class Endorser final : public pb::qendorser::Service {
  grpc::Status EndorserCall(grpc::ServerContext*, const pb::EndorserRequest* in,
                            pb::EndorserResponse* out) override {
    out->set_responsename(in->requestname());
    out->set_responsedata(in->requestdata());
    return grpc::Status::OK;
  }
};

TEST(Grpc, EveryServiceServesOverALoopbackConnection) {
  // The services are declared before the server and so destroyed after it; the server keeps plain
  // pointers to them.
  Chain chain;
  Events events;
  Endorser endorser;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port, which avoids clashes between parallel tests. The
  // chosen number is in port only after BuildAndStart.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&chain);
  builder.RegisterService(&events);
  builder.RegisterService(&endorser);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ASSERT_GT(port, 0);
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());

  {
    // A ClientContext serves one call only, so each block makes its own.
    grpc::ClientContext ctx;
    pb::CommonIn in;
    in.mutable_header()->set_logid("log-1");
    pb::BlockChains out;
    grpc::Status st = pb::Qchain::NewStub(channel)->GetBlockChains(&ctx, in, &out);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(out.header().logid(), "log-1");
    ASSERT_EQ(out.blockchains_size(), 1);
  }
  {
    // A method the implementation does not override answers UNIMPLEMENTED, not a crash.
    grpc::ClientContext ctx;
    pb::RawUrl out;
    EXPECT_EQ(pb::Qchain::NewStub(channel)->GetNetURL(&ctx, pb::CommonIn(), &out).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
  }
  {
    grpc::ClientContext ctx;
    pb::BlockFilter filter;
    filter.set_bcname("qchain");
    pb::SubscribeRequest req;
    req.set_filter(filter.SerializeAsString());
    auto reader = pb::EventService::NewStub(channel)->Subscribe(&ctx, req);
    pb::Event e;
    // Counts the events and is also the height expected next, so a lost, repeated or reordered
    // event fails the comparison: heights 0, 1, 2 leave it at 3.
    int64_t next = 0;
    while (reader->Read(&e)) {
      pb::FilteredBlock block;
      ASSERT_TRUE(block.ParseFromString(e.payload()));
      EXPECT_EQ(block.bcname(), "qchain");
      EXPECT_EQ(block.block_height(), next++);
    }
    // Read returns false both at a normal end and on an error; Finish, called after the last Read,
    // tells which it was.
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(next, 3);
  }
  {
    grpc::ClientContext ctx;
    pb::EndorserRequest req;
    req.set_requestname("TxQuery");
    req.set_requestdata(R"({"bcname":"qchain"})");
    pb::EndorserResponse out;
    grpc::Status st = pb::qendorser::NewStub(channel)->EndorserCall(&ctx, req, &out);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(out.responsename(), "TxQuery");
    EXPECT_EQ(out.responsedata(), req.requestdata());
    EXPECT_FALSE(out.has_endorsersign());
  }
  server->Shutdown();
}

}  // namespace
