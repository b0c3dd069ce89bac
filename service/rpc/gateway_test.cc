/*
 * Runs a real gateway against a fake gRPC server in the same process and checks what an HTTP
 * client gets back: status, headers and JSON. The fakes copy request fields into their replies, so
 * one HTTP answer shows both how the request was translated and how the reply was. A Fixture
 * starts the gRPC server, then the gateway on its own thread, and takes them down in the opposite
 * order; tests talk to the gateway through httplib clients on the port it bound. The timeout,
 * JSON-scanning and metadata helpers are also called directly, with tables of inputs and expected
 * results.
 */
#include "service/rpc/gateway.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/pb/qchain.grpc.pb.h"
#include "service/pb/qendorser.grpc.pb.h"

namespace qchain::rpc {
namespace {

using nlohmann::json;

// A gRPC server answering a few methods in ways that show what the gateway sent.
class FakeQchain final : public pb::Qchain::Service {
 public:
  grpc::Status GetBlock(grpc::ServerContext*, const pb::BlockID* in, pb::Block* out) override {
    out->set_bcname(in->bcname());
    return grpc::Status::OK;
  }
  grpc::Status GetBlockChainStatus(grpc::ServerContext*, const pb::BCStatus* in,
                                   pb::BCStatus* out) override {
    out->set_bcname(in->bcname());
    out->mutable_header()->set_from_node(in->header().from_node());
    // Bytes that are not valid UTF-8 text, so the reply has to carry them as Base64 rather than as
    // a plain JSON string.
    out->mutable_block()->set_blockid(std::string("\x01\x02\xff", 3));
    // 2^40 does not fit in 32 bits, so a height narrowed on the way would show up as a different
    // number.
    out->mutable_block()->set_height(int64_t{1} << 40);
    out->mutable_meta()->set_trunk_height(7);
    return grpc::Status::OK;
  }
  grpc::Status PostTx(grpc::ServerContext*, const pb::TxStatus* in, pb::CommonReply*) override {
    // A failure raised by the method itself: UNKNOWN is code 2 and comes out as HTTP 500, and the
    // text, with the chain name from the request in it, has to survive into the JSON error.
    return grpc::Status(grpc::StatusCode::UNKNOWN, "Err:400-40001-param error bc=" + in->bcname());
  }
  // Echoes the query's fields as chain names.
  grpc::Status GetBlockChains(grpc::ServerContext*, const pb::CommonIn* in,
                              pb::BlockChains* out) override {
    out->add_blockchains("logid=" + in->header().logid());
    // The enum is echoed by name, so a query that gave it as a number and one that gave it as a
    // name can be compared on the same text.
    out->add_blockchains("view=" + pb::ViewOption_Name(in->view_option()));
    return grpc::Status::OK;
  }
  grpc::Status GetSystemStatus(grpc::ServerContext*, const pb::CommonIn* in,
                               pb::SystemsStatusReply* out) override {
    // has_header() tells an absent message from a present one with default fields, which is how an
    // empty HTTP body is shown to give a request with nothing set. The declared field is peerUrls;
    // the generated C++ accessor is lower-case, the JSON name is not.
    out->mutable_systems_status()->add_peerurls(in->has_header() ? "header" : "empty");
    return grpc::Status::OK;
  }
};

// Registered on the server in every Fixture, whether or not the endorser is enabled in the
// configuration. A 404 on its route therefore comes from the gateway's routing and not from a
// missing gRPC service.
class FakeEndorser final : public pb::qendorser::Service {
 public:
  grpc::Status EndorserCall(grpc::ServerContext*, const pb::EndorserRequest* in,
                            pb::EndorserResponse* out) override {
    out->set_responsename(in->requestname().empty() ? "empty" : in->requestname());
    return grpc::Status::OK;
  }
};

// How the gateway reaches the fake server: over a port, the in-process channel, or that
// channel under a hold on the server.
enum class Reach { kPort, kInProcess, kHeld };

// Owns both ends of a test and lives as long as the test's requests. The callbacks handed to the
// gateway capture `this`, so the object has to stay in place. The services are declared before the
// server that points at them and the server before the gateway that calls it, so destruction runs
// from the caller down.
struct Fixture {
  FakeQchain qchain;
  FakeEndorser endorser;
  std::unique_ptr<grpc::Server> grpc_server;
  std::unique_ptr<Gateway> gw;
  std::thread run;
  int grpc_port = 0;
  // Atomic because the test changes it while gateway threads may be reading it through the hold
  // callback.
  std::atomic<bool> serving{true};    // whether the held server gives a hold
  std::atomic<int> channels_made{0};  // in-process channels the gateway asked for

  // `grpc_up` false points the gateway at a port nobody listens on.
  explicit Fixture(servconf::ServConf c = {}, bool grpc_up = true, Reach reach = Reach::kPort,
                   GatewayOptions o = {}) {
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port, so tests can run side by side. The chosen number
    // is written to grpc_port by BuildAndStart, not by this call, which is why it is read only
    // after that.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &grpc_port);
    b.RegisterService(&qchain);
    b.RegisterService(&endorser);
    grpc_server = b.BuildAndStart();
    int target = grpc_port;
    // Started first and then shut down, so the target is a port that was really bound a moment ago
    // and has been given up; a fixed number might belong to another program.
    if (!grpc_up) grpc_server->Shutdown();
    // The gateway's port is chosen by the system too; BoundPort() tells which one it got. This
    // overrides whatever port the test's configuration carries.
    c.gw_port = 0;
    o.listen_host = "127.0.0.1";
    o.rpc_target = "127.0.0.1:" + std::to_string(target);
    if (reach != Reach::kPort) {
      // Counted so that a test can compare the number of channels asked for with the configured
      // one.
      o.in_process = [this](const grpc::ChannelArguments& a) {
        ++channels_made;
        return grpc_server->InProcessChannel(a);
      };
    }
    if (reach == Reach::kHeld) {
      o.local = [this] {
        LocalServer s;
        // The pointer's value does not matter, only that it is set: any non-null hold stands for a
        // serving server, and a LocalServer left as constructed stands for one that has stopped.
        if (serving) s.hold = std::make_shared<int>(0);
        return s;
      };
    }
    gw = std::move(*Gateway::New(c, o));
    // Run() blocks until Exit(), so it needs a thread of its own. The loop after it waits for a
    // nonzero BoundPort(), since Client() reads the port when it is called and would otherwise
    // connect to port 0.
    run = std::thread([this] { EXPECT_TRUE(gw->Run().ok()); });
    while (gw->BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Fixture() {
    // Exit() makes Run() return, which lets the join end; a std::thread destroyed while still
    // joinable would terminate the program. The gRPC server goes last, so requests the gateway is
    // still finishing have something to call. For tests that have already shut it down, this is a
    // second Shutdown().
    gw->Exit();
    run.join();
    grpc_server->Shutdown();
  }
  // Each call gives a new client with its own connection, so a connection closed after an error
  // does not carry over into the next request.
  httplib::Client Client() const { return httplib::Client("127.0.0.1", gw->BoundPort()); }
};

TEST(GatewayTest, PostRouteReturnsDeclaredNamesStringInt64AndBase64) {
  Fixture f;
  auto res = f.Client().Post("/v1/get_bcstatus", R"({"bcname":"qovar","header":{"fromNode":"n1"}})",
                             "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  json j = json::parse(res->body);
  EXPECT_EQ(j["bcname"], "qovar");
  EXPECT_EQ(j["header"]["from_node"], "n1");    // the JSON name was read, the declared one written
  // The proto3 JSON mapping leaves out fields that hold their default, so the key is missing
  // altogether rather than present with a zero name.
  EXPECT_FALSE(j["header"].contains("error"));  // SUCCESS is the zero value
  // 01 02 ff in groups of six bits is 0, 16, 11, 63, which are the Base64 letters A, Q, L and /.
  // Three bytes fill four letters exactly, so there is no padding.
  EXPECT_EQ(j["block"]["blockid"], "AQL/");     // bytes as Base64
  EXPECT_EQ(j["block"]["height"], "1099511627776");  // int64 as a string
  EXPECT_EQ(j["meta"]["trunk_height"], "7");
}

// Calls answered as they end, from the loops that read them, reply as workers that wait on
// the calls do: status, headers and body alike.
TEST(GatewayTest, LaterAnswersReplyAsWaitingWorkersDo) {
  servconf::ServConf c;
  c.adapter_allow_cros = true;
  struct Ask {
    const char* method;
    const char* path;
    const char* body;
    httplib::Headers headers;
  } asks[] = {
      {"POST", "/v1/get_bcstatus", R"({"bcname":"qovar","header":{"fromNode":"n1"}})", {}},
      {"POST", "/v1/get_block", R"({"bcname":"qovar"})", {{"Origin", "http://o"}}},
      {"POST", "/v1/get_block", R"({"bcname":)", {}},
      {"POST", "/v1/get_block", "{}", {{"Grpc-Timeout", "bad"}}},
      {"GET", "/v1/get_bcchains", "", {}},
      {"POST", "/v1/none", "{}", {}},
  };
  // seen[0] collects the replies of workers that wait on their calls, seen[1] those given by
  // completion threads, both in the order of `asks`.
  std::vector<std::string> seen[2];
  // 0 selects the waiting workers and 4 the completion threads; `completion_threads > 0` below
  // turns these into the indexes 0 and 1.
  for (size_t completion_threads : {0, 4}) {
    GatewayOptions o;
    o.completion_threads = completion_threads;
    Fixture f(c, true, Reach::kHeld, o);
    for (const Ask& a : asks) {
      httplib::Client cli = f.Client();
      auto res = std::string(a.method) == "GET"
                     ? cli.Get(a.path, a.headers)
                     : cli.Post(a.path, a.headers, a.body, "application/json");
      ASSERT_TRUE(res) << a.path;
      std::string all = std::to_string(res->status) + "\n";
      // Every header goes into the compared text, so a header set on one path and not on the
      // other, or one whose value changes from run to run, makes the comparison fail.
      for (const auto& [k, v] : res->headers) all += k + ": " + v + "\n";
      seen[completion_threads > 0].push_back(all + res->body);
    }
  }
  ASSERT_EQ(seen[0].size(), std::size(asks));
  for (size_t i = 0; i < seen[0].size(); ++i) EXPECT_EQ(seen[0][i], seen[1][i]) << asks[i].path;
  // Equal replies could also be equally wrong, so two are checked for content as well: the first
  // request succeeded, and the one with an Origin got its cross-origin header.
  EXPECT_TRUE(seen[1][0].starts_with("200\n")) << seen[1][0];
  EXPECT_NE(seen[1][1].find("Access-Control-Allow-Origin: http://o"), std::string::npos);
}

// Under a hold the calls go over the channel; a server that stopped serving is not called.
TEST(GatewayTest, AServerThatStoppedServingIsNotCalled) {
  Fixture f({}, true, Reach::kHeld);
  auto ok = f.Client().Post("/v1/get_block", R"({"bcname":"qovar"})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body)["bcname"], "qovar");

  // From here the callback gives no hold, so the gateway has to answer by itself; the shutdown
  // that follows makes sure that no real reply can come back.
  f.serving = false;
  f.grpc_server->Shutdown();
  // Run once without a Grpc-Timeout header and once with ten seconds, since a call with a deadline
  // must be refused in the same way. The empty string means no header is sent.
  for (const char* timeout : {"", "10S"}) {
    SCOPED_TRACE(timeout);
    httplib::Headers h;
    if (*timeout) h.emplace("Grpc-Timeout", timeout);
    auto res = f.Client().Post("/v1/get_block", h, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    // 14 is UNAVAILABLE, the gRPC code behind HTTP 503.
    EXPECT_EQ(json::parse(res->body)["code"], 14);
  }
}

TEST(GatewayTest, ErrorsCarryGrpcCodeAndHttpStatus) {
  servconf::ServConf c;
  // Small enough that a body of 1001 spaces in the table is one byte too long, while the other
  // bodies stay far below it.
  c.max_recv_msg_size = 1000;
  Fixture f(c);
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    std::string body;
    int status;
    int code;  // -1: a plain answer, not JSON
    const char* message_part;
  } cases[] = {
      {"undecodable body", "POST", "/v1/get_bcstatus", "{\"bcname\":", 400, 3, ""},
      {"wrong kind of value", "POST", "/v1/get_bcstatus", R"({"bcname":{}})", 400, 3, "bcname"},
      {"method error", "POST", "/v1/post_tx", R"({"bcname":"x"})", 500, 2, "Err:400-40001-"},
      {"bad enum in query", "GET", "/v1/get_bcchains?view_option=9", "", 400, 3,
       "9 is not a valid pb.ViewOption"},
      {"wrong method", "GET", "/v1/post_tx", "", 405, -1, "Method Not Allowed"},
      {"json to the GET route", "POST", "/v1/get_bcchains", "{}", 405, -1, "Method Not Allowed"},
      {"unknown route", "POST", "/v1/nothing", "{}", 404, -1, "Not Found"},
      {"trailing slash", "POST", "/v1/get_bcstatus/", "{}", 404, -1, "Not Found"},
      {"other letter case", "POST", "/v1/GET_BCSTATUS", "{}", 404, -1, "Not Found"},
      {"verb", "POST", "/v1/get_bcstatus:run", "{}", 404, -1, "Not Found"},
      {"endorser disabled", "POST", "/v1/endorsercall", "{}", 404, -1, "Not Found"},
      {"body above the receive size", "POST", "/v1/get_bcstatus", std::string(1001, ' '), 413, -1,
       ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    httplib::Client cl = f.Client();
    auto res = std::string(tc.method) == "GET" ? cl.Get(tc.path)
                                               : cl.Post(tc.path, tc.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    // Errors that carry a gRPC code are JSON: 3 is INVALID_ARGUMENT with HTTP 400, 2 is UNKNOWN
    // with 500. Refusals by the HTTP routing, marked -1, are plain text.
    if (tc.code >= 0) {
      json j = json::parse(res->body);
      EXPECT_EQ(j["code"], tc.code);
      EXPECT_EQ(j["error"], j["message"]);
      // An empty message_part is found at position 0 of any text, so those rows check the code and
      // leave the wording open.
      EXPECT_NE(j["message"].get<std::string>().find(tc.message_part), std::string::npos)
          << res->body;
    } else if (tc.status != 413) {
      EXPECT_EQ(res->body, std::string(tc.message_part) + "\n");
      EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    }
  }
}

// A chunked body is held to the receive size as a counted one is: refused as soon as its
// chunks pass it, however much more the client would send.
TEST(GatewayTest, ChunkedBodyPastTheReceiveSizeIs413) {
  servconf::ServConf c;
  c.max_recv_msg_size = 1000;
  Fixture f(c);
  httplib::Client cl = f.Client();
  size_t sent = 0;
  auto res = cl.Post(
      "/v1/get_bcstatus",
      [&](size_t, httplib::DataSink& sink) {
        // The first 600 bytes are within the limit of 1000 and the second chunk brings the total
        // to 1200, so the refusal has to come while the body is still being sent.
        const std::string chunk(600, ' ');
        sent += chunk.size();
        // Returning false cancels the request, either because the connection no longer takes data
        // or because 64 MiB have been offered. The second case keeps the test finite if the
        // gateway never refuses, and the check on `sent` then fails.
        return sink.write(chunk.data(), chunk.size()) && sent < (64 << 20);
      },
      "application/json");
  if (res) {
    EXPECT_EQ(res->status, 413);
  }  // else the connection was dropped before the reply was read
  EXPECT_LT(sent, size_t{64} << 20) << "the whole endless body was taken";
  // Within the size, a chunked body is read whole.
  std::string body = R"({"bcname":"qovar"})";
  auto ok = cl.Post(
      "/v1/get_bcstatus",
      [&](size_t offset, httplib::DataSink& sink) {
        // offset is the number of body bytes already written: at 0 the whole body of 18 bytes goes
        // out as one chunk, at 18 done() ends the body. Without done() the server would go on
        // waiting for more chunks.
        if (offset < body.size()) return sink.write(body.data(), body.size());
        sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body)["bcname"], "qovar");
}

TEST(GatewayTest, GrpcServerDownIs503) {
  // No in-process channel is given, so the call really goes to the closed port and the failed
  // connection itself yields UNAVAILABLE.
  Fixture f({}, /*grpc_up=*/false);
  auto res = f.Client().Post("/v1/get_bcstatus", R"({"bcname":"qovar"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(json::parse(res->body)["code"], 14);
}

TEST(GatewayTest, BodiesAndQueriesFillTheRequest) {
  Fixture f;
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    const char* body;
    const char* content_type;
    std::vector<std::string> chains;  // what the fake echoes
  } cases[] = {
      {"query enum by name",
       "GET",
       "/v1/get_bcchains?view_option=LEDGER&header.logid=abc",
       "",
       "",
       {"logid=abc", "view=LEDGER"}},
      {"query enum by number, JSON name, unknown names skipped",
       "GET",
       "/v1/get_bcchains?viewOption=1&nothing=2&header.nothing=3",
       "",
       "",
       {"logid=", "view=LEDGER"}},
      {"first of several values",
       "GET",
       "/v1/get_bcchains?header.logid=a&header.logid=b",
       "",
       "",
       {"logid=a", "view=NONE"}},
      {"form POST served by the GET route",
       "POST",
       "/v1/get_bcchains",
       "view_option=PEERS",
       "application/x-www-form-urlencoded",
       {"logid=", "view=PEERS"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    httplib::Client cl = f.Client();
    auto res = std::string(tc.method) == "GET" ? cl.Get(tc.path)
                                               : cl.Post(tc.path, tc.body, tc.content_type);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // Compared as a whole array, so order counts: the log id first, then the view. A field the
    // query did not set shows its default, an empty log id or the view NONE.
    EXPECT_EQ(json::parse(res->body)["blockchains"], json(tc.chains));
  }

  // An empty body is an empty request; after the first JSON value nothing is read.
  auto empty = f.Client().Post("/v1/get_sysstatus", "", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::parse(empty->body)["systems_status"]["peerUrls"], json({"empty"}));
  // Leading white space and the unknown field x are skipped, and the second object and the junk
  // are never decoded; if they were, the name would be b or the request would be refused.
  auto two = f.Client().Post("/v1/get_bcstatus", R"( {"bcname":"a","x":1} {"bcname":"b"} junk)",
                             "application/json");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->status, 200);
  EXPECT_EQ(json::parse(two->body)["bcname"], "a");
}

TEST(GatewayTest, CrossOriginHeadersOnlyWhenAllowed) {
  // Cross-origin handling is fixed by the configuration a gateway is made with, so both settings
  // need a gateway of their own.
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    servconf::ServConf c;
    c.adapter_allow_cros = allow;
    Fixture f(c);
    httplib::Headers origin = {{"Origin", "http://a.example"}};
    auto post = f.Client().Post("/v1/get_bcstatus", origin, "{}", "application/json");
    ASSERT_TRUE(post);
    // get_header_value gives an empty string for a missing header, so "" here means that no
    // cross-origin header was sent.
    EXPECT_EQ(post->get_header_value("Access-Control-Allow-Origin"),
              allow ? "http://a.example" : "");

    // The two headers together make a preflight request. With cross-origin calls allowed it is
    // answered before routing, with an empty 200, although the route itself takes only POST.
    httplib::Headers preflight = {{"Origin", "http://a.example"},
                                  {"Access-Control-Request-Method", "POST"}};
    auto pre = f.Client().Options("/v1/get_bcstatus", preflight);
    ASSERT_TRUE(pre);
    if (allow) {
      EXPECT_EQ(pre->status, 200);
      EXPECT_EQ(pre->body, "");
      EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "Content-Type,Accept");
      EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "GET,HEAD,POST,PUT,DELETE");
    } else {
      EXPECT_EQ(pre->status, 405);  // an OPTIONS request goes to the routes
      EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "");
    }
    // Without the request-method header the OPTIONS request reaches the routes.
    auto opt = f.Client().Options("/v1/get_bcstatus", origin);
    ASSERT_TRUE(opt);
    // 405 under both settings: Origin alone does not make a preflight, even when cross-origin
    // calls are allowed.
    EXPECT_EQ(opt->status, 405);
  }
}

TEST(GatewayTest, EndorserRouteWhenEnabled) {
  servconf::ServConf c;
  c.enable_endorser = true;
  Fixture f(c);
  auto empty = f.Client().Post("/v1/endorsercall", "", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(json::parse(empty->body)["ResponseName"], "empty");
  auto named =
      f.Client().Post("/v1/endorsercall", R"({"RequestName":"TxQuery"})", "application/json");
  ASSERT_TRUE(named);
  EXPECT_EQ(json::parse(named->body)["ResponseName"], "TxQuery");
}

// The calls are spread over several in-process channels, the endorser's apart; every turn of
// them reaches the server.
TEST(GatewayTest, CallsTakeTheInProcessChannelsInTurn) {
  servconf::ServConf c;
  c.enable_endorser = true;
  Fixture f(c, true, Reach::kInProcess);
  // Taken from the defaults the Fixture's gateway uses, so the test follows a change of the
  // default. More than one is needed for there to be turns to check.
  const int channels = static_cast<int>(GatewayOptions{}.channels);
  ASSERT_GT(channels, 1);
  // One channel more than configured: with 4 for the chain's calls, the endorser's own makes 5.
  EXPECT_EQ(f.channels_made.load(), channels + 1);
  httplib::Client client = f.Client();
  // With 4 channels this is 9 rounds, enough to go through them twice and start over once more, so
  // a channel that fails on first use or on reuse would show.
  for (int i = 0; i < 2 * channels + 1; ++i) {
    auto status = client.Post("/v1/get_bcstatus", R"({"bcname":"qovar"})", "application/json");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(json::parse(status->body)["bcname"], "qovar");
    auto endorsed =
        client.Post("/v1/endorsercall", R"({"RequestName":"TxQuery"})", "application/json");
    ASSERT_TRUE(endorsed);
    EXPECT_EQ(json::parse(endorsed->body)["ResponseName"], "TxQuery");
  }
}

TEST(GatewayTest, ExitBeforeRunLeavesNothingServing) {
  servconf::ServConf c;
  c.gw_port = 0;
  auto gw = std::move(*Gateway::New(c));
  // Exit() comes before the port was ever opened. The later Run() must see that and return at once
  // with success; if it served, the test would hang here.
  gw->Exit();
  EXPECT_TRUE(gw->Run().ok());
  EXPECT_EQ(gw->BoundPort(), 0);
}

TEST(GatewayTest, GrpcTimeoutTexts) {
  // Units are case-sensitive: S is seconds, m milliseconds, H hours, n nanoseconds, so "5S" parses
  // and "5s" does not. "100m" is 100 times 1,000,000 nanoseconds. `nanos` is compared only for
  // texts that parse.
  struct Case {
    const char* text;
    bool ok;
    int64_t nanos;
  } cases[] = {
      {"5S", true, 5'000'000'000},
      {"100m", true, 100'000'000},
      {"1H", true, 3'600'000'000'000},
      {"7n", true, 7},
      {"S", false, 0},
      {"5s", false, 0},
      {"-5S", false, 0},
      {"123456789S", false, 0},  // more than 8 digits
  };
  for (const Case& tc : cases) {
    int64_t n = 0;
    EXPECT_EQ(gateway_internal::ParseGrpcTimeout(tc.text, &n), tc.ok) << tc.text;
    if (tc.ok) {
      EXPECT_EQ(n, tc.nanos) << tc.text;
    }
  }
  // A bad header value never reaches the method.
  Fixture f;
  auto res =
      f.Client().Post("/v1/get_bcstatus", {{"Grpc-Timeout", "soon"}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(json::parse(res->body)["message"], "invalid grpc-timeout: soon");
}

TEST(GatewayTest, FirstJsonValue) {
  // The result is the text of the first value exactly as written, neither decoded nor reformatted.
  // A bare number ends at the white space after it, and a nested array ends at its outermost
  // bracket, so "[1,[2]] 3" gives "[1,[2]]".
  struct Case {
    const char* body;
    const char* first;
  } cases[] = {
      {"", ""},
      {"  \n", ""},
      {" {\"a\":\"}{\"} {}", "{\"a\":\"}{\"}"},     // braces inside strings do not count
      {"{\"a\":\"\\\"}\"}x", "{\"a\":\"\\\"}\"}"},  // an escaped quote stays inside
      {"[1,[2]] 3", "[1,[2]]"},
      {"12 13", "12"},
      {"{\"a\":", "{\"a\":"},  // unbalanced: handed on whole for the decoder to refuse
  };
  for (const Case& tc : cases) EXPECT_EQ(gateway_internal::FirstJsonValue(tc.body), tc.first);
}

// The metadata pairs of a call, in the order the gateway adds them, for sets of HTTP headers.
TEST(GatewayTest, CallMetadataFromHeaders) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  using std::string_literals::operator""s;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote;
    Pairs want;
    std::string error;  // the INVALID_ARGUMENT message, when the headers are refused
  } cases[] = {
      {"a plain client, with the headers the HTTP server adds itself",
       {{"Host", "127.0.0.1:37101"},
        {"User-Agent", "cpp-httplib/0.11.4"},
        {"Accept", "*/*"},
        {"Content-Type", "application/json"},
        {"Content-Length", "1325"},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"REMOTE_PORT", "50412"},
        {"LOCAL_ADDR", "127.0.0.1"},
        {"LOCAL_PORT", "37101"}},
       "127.0.0.1",
       {{"gateway-accept", "*/*"},
        {"gateway-content-type", "application/json"},
        {"gateway-host", "127.0.0.1:37101"},
        {"gateway-user-agent", "cpp-httplib/0.11.4"},
        {"x-forwarded-host", "127.0.0.1:37101"},
        {"x-forwarded-for", "127.0.0.1"}}},
      {"names in any case; Authorization is passed twice",
       {{"host", "h"}, {"AUTHORIZATION", "Bearer t"}, {"if-none-match", "\"e\""}},
       "::1",
       {{"gateway-authorization", "Bearer t"},
        {"authorization", "Bearer t"},
        {"gateway-host", "h"},
        {"gateway-if-none-match", "\"e\""},
        {"x-forwarded-host", "h"},
        {"x-forwarded-for", "::1"}}},
      {"Grpc-Metadata- headers, binary ones decoded; keys and values gRPC refuses left out",
       {{"Grpc-Metadata-Trace-Id", "abc"},
        {"grpc-metadata-blob-bin", "AAEC/w=="},
        {"Grpc-Metadata-Bad Key", "x"},
        {"Grpc-Metadata-Ctl", "a\x7f"},
        {"Grpc-Metadata-", "empty key"},
        {"Referer", "tab\there"}},
       "10.1.2.3",
       {{"blob-bin", "\x00\x01\x02\xff"s},
        {"trace-id", "abc"},
        {"x-forwarded-host", ""},
        {"x-forwarded-for", "10.1.2.3"}}},
      {"forwarded headers: the first taken, an empty one as none, text up to a NUL",
       {{"Host", "inner"},
        {"X-Forwarded-Host", ""},
        {"X-Forwarded-Host", "outer"},
        {"X-Forwarded-For", "10.0.0.1\0junk"s},
        {"Via", "1.1 proxy"}},
       "10.0.0.2",
       {{"gateway-host", "inner"},
        {"gateway-via", "1.1 proxy"},
        {"x-forwarded-host", "inner"},
        {"x-forwarded-for", "10.0.0.1, 10.0.0.2"}}},
      {"a header named twice is passed twice",
       {{"Cookie", "a=1"}, {"cookie", "b=2"}, {"X-Forwarded-Host", "fh"}},
       "127.0.0.1",
       {{"gateway-cookie", "a=1"},
        {"gateway-cookie", "b=2"},
        {"x-forwarded-host", "fh"},
        {"x-forwarded-for", "127.0.0.1"}}},
      {"a binary value that is not Base64",
       {{"Grpc-Metadata-Sig-Bin", "%%"}},
       "127.0.0.1",
       {},
       "invalid binary header Grpc-Metadata-Sig-Bin: illegal base64 data"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    httplib::Request req;
    // Headers may hold several entries under one name, whatever its letter case, so emplace keeps
    // both the Cookie and the cookie row; the table relies on this for repeated headers.
    for (const auto& [k, v] : tc.headers) req.headers.emplace(k, v);
    // Set by hand because no connection is involved; it supplies the address that ends
    // x-forwarded-for.
    req.remote_addr = tc.remote;
    Pairs got;
    grpc::Status st = gateway_internal::CallMetadata(
        req, [&got](const std::string& k, const std::string& v) { got.emplace_back(k, v); });
    if (!tc.error.empty()) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(st.error_message(), tc.error);
      // For refused headers only the error counts; pairs handed to the sink before the bad one was
      // met are not looked at.
      continue;
    }
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(got, tc.want);
  }
}

}  // namespace
}  // namespace qchain::rpc
