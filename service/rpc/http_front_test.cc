#include "service/rpc/http_front.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qchain::rpc {
namespace {

using http_front_internal::RequestFramer;
using State = RequestFramer::State;

// Chunk sizes are hexadecimal: with the body cap of 64, a size line of 41 declares 65 bytes and is
// refused at once. Two chunks of 20 hold 32 bytes each and just fill the cap, so the following
// chunk of 1 passes it.
TEST(RequestFramer, Cases) {
  const std::string big(100, 'x');
  struct Case {
    const char* name;
    std::string in;
    State want;
    size_t length_or_status;  // kDone: the request's length; kBad: the status
  } cases[] = {
      {"head not ended", "GET / HTTP/1.1\r\nHost: a\r\n", State::kMore, 0},
      {"bodiless", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", State::kDone, 27},
      {"pipelined: the first only", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", State::kDone,
       18},
      {"length body whole", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", State::kDone, 41},
      {"length body short", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", State::kMore, 0},
      {"length over the cap", "POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n", State::kBad, 413},
      {"length of 30 digits",
       "POST / HTTP/1.1\r\nContent-Length: 999999999999999999999999999999\r\n\r\n", State::kBad,
       413},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", State::kBad, 400},
      {"two lengths that differ",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", State::kBad, 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", State::kBad,
       400},
      {"another coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", State::kBad, 400},
      {"header line without colon", "GET / HTTP/1.1\r\nnonsense\r\n\r\n", State::kBad, 400},
      {"head past its cap", "GET /" + big + " HTTP/1.1\r\n\r\n", State::kBad, 431},
      {"head past its cap, unended", "GET /" + big + big, State::kBad, 431},
      {"chunked whole",
       "POST / HTTP/1.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n",
       State::kDone, 73},
      {"chunked with a trailer",
       "POST / HTTP/1.1\r\ntransfer-encoding: Chunked\r\n\r\n1\r\na\r\n0\r\nX-T: 1\r\n\r\n",
       State::kDone, 66},
      {"chunked, last chunk missing",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", State::kMore, 0},
      // The size line alone refuses the body: nothing of it needs to arrive.
      {"one chunk declared past the cap",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n", State::kBad, 413},
      {"chunks adding up past the cap",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'a') +
           "\r\n20\r\n" + std::string(32, 'b') + "\r\n1\r\n",
       State::kBad, 413},
      {"chunk size of 40 hex digits",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(40, 'f') + "\r\n",
       State::kBad, 413},
      {"chunk size not hex", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       State::kBad, 400},
      {"chunk data not ended by CRLF",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc", State::kBad, 400},
      {"chunk size line never ends",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1" + std::string(5000, ';'),
       State::kBad, 400},
  };
  for (const Case& c : cases) {
    // Fed whole and fed one byte at a time, the answer is the same.
    for (bool bytewise : {false, true}) {
      // A fresh framer for each pass, because the scan position and the parsed head carry over
      // from one Feed to the next.
      RequestFramer f(/*max_head=*/100, /*max_body=*/64);
      State got = State::kMore;
      if (bytewise) {
        // Each call gets a longer prefix of the same bytes, as Feed expects, and the loop ends at
        // the first verdict. The pipelined case therefore stops at byte 18 and never feeds the
        // second request.
        for (size_t n = 1; n <= c.in.size() && got == State::kMore; ++n) {
          got = f.Feed(std::string_view(c.in).substr(0, n));
        }
      } else {
        got = f.Feed(c.in);
      }
      EXPECT_EQ(got, c.want) << c.name << (bytewise ? " (bytewise)" : "");
      // The number in the table means a length or a status depending on the state, so it is
      // compared only when the state itself matched; a mismatch has already been reported above.
      if (got == State::kDone && c.want == State::kDone) {
        EXPECT_EQ(f.length(), c.length_or_status) << c.name;
      }
      if (got == State::kBad && c.want == State::kBad) {
        EXPECT_EQ(f.status(), static_cast<int>(c.length_or_status)) << c.name;
      }
    }
  }
}

// The first string is a prefix of `head`, so the second Feed continues the same request. The
// Expect line has arrived by then, but without the empty line the head is not complete and nothing
// may be asked for yet.
TEST(RequestFramer, ExpectContinueOnceTheHeadIsIn) {
  RequestFramer f(1000, 1000);
  EXPECT_EQ(f.Feed("POST / HTTP/1.1\r\nExpect: 100-continue\r\n"), State::kMore);
  EXPECT_FALSE(f.wants_continue());
  std::string head = "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  EXPECT_EQ(f.Feed(head), State::kMore);
  EXPECT_TRUE(f.wants_continue());
  // Marks the interim reply as sent, so that it is not wanted again while the two body bytes are
  // still due.
  f.set_continued();
  EXPECT_FALSE(f.wants_continue());
  EXPECT_EQ(f.Feed(head + "ok"), State::kDone);
}

// ---- the front over real sockets

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connect succeeds once the kernel has queued the connection, which can be before the front
  // accepts it. Tests that need the front to know a connection must exchange a request on it
  // first. The caller closes the descriptor.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // The front may close while a test is still sending. MSG_NOSIGNAL turns the SIGPIPE that would
    // kill the test process into an error, and the rest of the bytes is dropped quietly.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// What the peer sends until it closes or `ms` pass.
std::string ReadUntilClosed(int fd, int ms = 5000) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts afresh after each read, so `ms` bounds one silence, not the whole call.
    if (::poll(&p, 1, ms) <= 0) return out;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Whole replies of a kept-alive connection, one at a time: a read may bring more than one.
class Replies {
 public:
  explicit Replies(int fd) : fd_(fd) {}
  // The next reply (through its Content-Length body), or what came before `ms` passed.
  std::string Next(int ms = 5000) {
    char buf[4096];
    for (;;) {
      size_t head = buf_.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t cl = buf_.find("Content-Length: ");
        // A Content-Length found beyond the end of this head belongs to a later reply, so this one
        // counts as bodiless. For "HTTP/1.1 200 OK", "Content-Length: 5" and a five-byte body, the
        // field is at 17, the head ends at 34, and the reply is 34 + 4 + 5 = 43 bytes long.
        size_t len = cl == std::string::npos || cl > head ? 0 : std::stoul(buf_.substr(cl + 16));
        if (buf_.size() >= head + 4 + len) {
          std::string one = buf_.substr(0, head + 4 + len);
          // What follows the first reply stays buffered for the next call, which may then return
          // without reading the socket.
          buf_.erase(0, one.size());
          return one;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      // Hands over the partial bytes and leaves the buffer empty, so a later call does not see
      // them again.
      if (::poll(&p, 1, ms) <= 0) return std::exchange(buf_, std::string());
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::exchange(buf_, std::string());
      buf_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// The buffer dies with the temporary, and so do bytes read past the first reply; use a lasting
// Replies object for pipelined requests.
std::string ReadOneReply(int fd, int ms = 5000) { return Replies(fd).Next(ms); }

// A front over test routes, serving on its own thread. "/slow" waits for Open(); "/later", on a
// front that runs its routes on the loops, answers through its slot when the test says.
struct Front {
  std::shared_ptr<RoutedServer> routes = std::make_shared<RoutedServer>();
  std::unique_ptr<HttpFront> front;
  std::thread serve;
  int port = 0;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = false;
  std::atomic<int> in_slow{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<RoutedServer::Later>> slots;

  explicit Front(HttpFrontOptions o) {
    routes->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "text/plain");
    });
    routes->Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("hello " + req.remote_addr, "text/plain");
    });
    routes->Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(8 << 20, 'b'), "text/plain");
    });
    routes->Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      ++in_slow;
      std::unique_lock<std::mutex> l(gate_mu);
      gate_cv.wait(l, [this] { return gate_open; });
      res.set_content("done", "text/plain");
    });
    routes->Post("/later", [this](const httplib::Request& req, httplib::Response& res) {
      if (const RoutedServer::Fill* fill = RoutedServer::Filling()) return (*fill)(req, res);
      std::shared_ptr<RoutedServer::Later> slot = RoutedServer::Defer();
      ASSERT_NE(slot, nullptr);
      res.set_content("dropped", "text/plain");  // the reply given now is not sent
      std::lock_guard<std::mutex> l(mu);
      slots.push_back(std::move(slot));
      cv.notify_all();
    });
    front = std::make_unique<HttpFront>(routes, o);
    auto bound = front->Bind("127.0.0.1", 0);
    EXPECT_TRUE(bound.ok()) << bound.status().ToString();
    port = *bound;
    serve = std::thread([this] { front->Serve(); });
  }
  void Open() {
    std::lock_guard<std::mutex> l(gate_mu);
    gate_open = true;
    gate_cv.notify_all();
  }
  // The slot of the n-th deferred request, once it is there.
  std::shared_ptr<RoutedServer::Later> Slot(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return slots.size() > n; });
    return slots[n];
  }
  static void Answer(RoutedServer::Later& slot, std::string text) {
    slot.Answer([text](const httplib::Request& req, httplib::Response& res) {
      res.set_content(text + " " + req.body, "text/plain");
    });
  }
  ~Front() {
    Open();
    front->Stop();
    if (serve.joinable()) serve.join();  // unless the test saw Serve return
  }
};

HttpFrontOptions Small() {
  HttpFrontOptions o;
  o.max_body_bytes = 1024;
  o.max_head_bytes = 1024;
  o.workers = 2;
  // Test clients all share the loopback address, and one test holds 51 connections open at once,
  // well past the default of 16.
  o.max_conns_per_client = 64;
  return o;
}

TEST(HttpFront, ServesKeptAliveRequestsAndChunkedBodies) {
  Front f(Small());
  httplib::Client cli("127.0.0.1", f.port);
  for (int i = 0; i < 3; ++i) {  // one connection, kept alive
    auto r = cli.Get("/hello");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello 127.0.0.1");
  }
  // Exactly at the body cap of 1024, which is still accepted.
  auto r = cli.Post("/echo", std::string(1024, 'a'), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 1024u);
  EXPECT_EQ(cli.Get("/none")->status, 404);

  int fd = Dial(f.port);
  SendAll(fd,
          "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
          "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
          "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");  // pipelined behind it
  Replies replies(fd);
  std::string first = replies.Next();
  EXPECT_NE(first.find("200 OK"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("abcde")) << first;
  std::string second = replies.Next();
  EXPECT_TRUE(second.ends_with("hello 127.0.0.1")) << second;
  ::close(fd);
  // Three kept-alive gets, the echo, the 404 and the two raw requests make seven; an unknown path
  // counts because it too is handed to the routes.
  EXPECT_EQ(f.front->counters().served, 7u);
}

// Bodies large enough to leave the heap for a mapping of their own arrive whole, with a large
// request pipelined behind them kept for its turn.
TEST(HttpFront, LargeBodiesAndTheRequestsBehindThemArriveWhole) {
  HttpFrontOptions o = Small();
  o.max_body_bytes = 4 << 20;
  Front f(o);
  // Marks along each body, so that bytes out of place show.
  auto body = [](char fill, size_t n) {
    std::string b(n, fill);
    for (size_t i = 0; i < n; i += 4093) b[i] = static_cast<char>('a' + i % 26);
    return b;
  };
  const std::string one = body('x', 3 << 20), two = body('y', 700 << 10), three = body('z', 5);
  auto sized = [](const std::string& b) {
    return "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(b.size()) +
           "\r\n\r\n" + b;
  };
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < two.size(); at += 100 << 10) {
    std::string part = two.substr(at, 100 << 10);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunked += size + part + "\r\n";
  }
  chunked += "0\r\n\r\n";
  int fd = Dial(f.port);
  std::thread send([&] { SendAll(fd, sized(one) + chunked + sized(three)); });
  Replies replies(fd);
  for (const std::string* want : {&one, &two, &three}) {
    std::string got = replies.Next();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got.substr(0, 200);
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + *want)) << got.substr(0, 200);
  }
  send.join();
  ::close(fd);
  EXPECT_EQ(f.front->counters().served, 3u);
}

TEST(HttpFront, AReplyPastTheSocketBufferGoesOutWhenTheClientReads) {
  Front f(Small());
  int fd = Dial(f.port);
  SendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the front meets a full socket
  std::string big;
  std::vector<char> buf(1 << 16);
  size_t want = std::string::npos;
  while (big.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    big.append(buf.data(), static_cast<size_t>(n));
    if (size_t head = big.find("\r\n\r\n"); want == std::string::npos && head != big.npos) {
      want = head + 4 + (8 << 20);
    }
  }
  EXPECT_TRUE(big.starts_with("HTTP/1.1 200 OK")) << big.substr(0, 200);
  EXPECT_EQ(big.size(), want);
  EXPECT_EQ(big.find_first_not_of('b', want - (8 << 20)), std::string::npos);
  // The connection reads requests again once the reply is out.
  SendAll(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ReadOneReply(fd).ends_with("hello 127.0.0.1"));
  ::close(fd);
  EXPECT_EQ(f.front->counters().served, 2u);
}

// The refused sizes sit just past the caps set by Small: 1025 declared in decimal, and 401 in
// hexadecimal, which is 1025 as well.
TEST(HttpFront, RefusesBodiesPastTheCapBeforeReadingThem) {
  Front f(Small());
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"declared length", "POST /echo HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", 413},
      {"one chunk", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n401\r\n", 413},
      {"a long head", "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n", 431},
  };
  for (const Case& c : cases) {
    int fd = Dial(f.port);
    SendAll(fd, c.head);
    std::string got = ReadUntilClosed(fd);  // answered and closed with no body sent
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.name << ": " << got;
    ::close(fd);
  }
  // Many small chunks: refused as soon as their sum passes the cap, the rest never read.
  int fd = Dial(f.port);
  SendAll(fd, "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Each chunk carries 32 bytes, so 32 of them fill the cap of 1024 and the 33rd passes it, with
  // seven more behind it.
  for (int i = 0; i < 40; ++i) SendAll(fd, "20\r\n" + std::string(32, 'z') + "\r\n");
  std::string got = ReadUntilClosed(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
  ::close(fd);
  // Three refusals from the table and one from the small chunks.
  EXPECT_GE(f.front->counters().refused_bodies, 4u);
  // The connections come one after another, so the bytes held at once must stay within the
  // allowance of a single request.
  EXPECT_LE(f.front->counters().peak_buffered, MaxRequestBytes(Small()));
}

TEST(HttpFront, SlowClientsHoldNoWorker) {
  HttpFrontOptions o = Small();
  // With a single worker, one slow client holding it would be enough to stall the request below.
  o.workers = 1;
  // Both limits are far longer than the client's read time-out of 5 seconds, so the request cannot
  // succeed merely because the slow clients were timed out first.
  o.request_deadline = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::seconds(30);
  Front f(o);
  // Far more slow clients than workers, each with half a head sent and the rest withheld.
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    int fd = Dial(f.port);
    SendAll(fd, "GET /hello HTTP/1.1\r\nHo");
    slow.push_back(fd);
  }
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) idle.push_back(Dial(f.port));
  httplib::Client cli("127.0.0.1", f.port);
  cli.set_read_timeout(5, 0);
  auto r = cli.Get("/hello");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  // The slow ones still get their answer once they finish.
  SendAll(slow[0], "st: x\r\n\r\n");
  // The bytes just sent complete the withheld "Ho" to "Host: x" and end the head, which shows that
  // the connection kept its partial request.
  EXPECT_TRUE(ReadOneReply(slow[0]).ends_with("hello 127.0.0.1"));
  for (int fd : slow) ::close(fd);
  for (int fd : idle) ::close(fd);
}

// The request is 30 bytes sent 20 ms apart, about 600 ms against a deadline of 200 ms, and the
// empty line that would end its head is never sent.
TEST(HttpFront, DeadlinesCloseSlowAndIdleClients) {
  HttpFrontOptions o = Small();
  o.request_deadline = std::chrono::milliseconds(200);
  o.idle_timeout = std::chrono::milliseconds(200);
  Front f(o);
  int slow = Dial(f.port);
  int idle = Dial(f.port);
  // A byte at a time, each well within any per-read time-out: the total deadline ends it.
  for (char ch : std::string("GET /hello HTTP/1.1\r\nHost: x\r\n")) {
    pollfd p{slow, POLLIN, 0};
    // Bytes sent to a connection the front has closed can draw a reset, which may discard the 408
    // before it is read.
    if (::poll(&p, 1, 0) > 0) break;  // answered: stop sending
    SendAll(slow, std::string_view(&ch, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string got = ReadUntilClosed(slow);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408")) << got;
  EXPECT_EQ(ReadUntilClosed(idle), "");  // closed without a word
  ::close(slow);
  ::close(idle);
  // An empty read could also mean that the idle connection was still open after 5 seconds; the
  // count tells the two apart.
  EXPECT_GE(f.front->counters().timed_out, 2u);
}

TEST(HttpFront, CapsConnectionsPerClient) {
  for (size_t loops : {1, 4}) {  // with several loops, the cap counts the connections of all
    SCOPED_TRACE(loops);
    HttpFrontOptions o = Small();
    o.max_conns_per_client = 3;
    o.loops = loops;
    Front f(o);
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) fds.push_back(Dial(f.port));
    // Held open, the three are known to the front before the fourth comes.
    for (int fd : fds) {
      SendAll(fd, "GET /hello HTTP/1.1\r\n\r\n");
      EXPECT_TRUE(ReadOneReply(fd).ends_with("hello 127.0.0.1"));
    }
    int extra = Dial(f.port);
    std::string got = ReadUntilClosed(extra);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 429")) << got;
    ::close(extra);
    ::close(fds[0]);
    // A place freed is taken again.
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
      int again = Dial(f.port);
      SendAll(again, "GET /hello HTTP/1.1\r\n\r\n");
      served = ReadOneReply(again).ends_with("hello 127.0.0.1");
      ::close(again);
      if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served);
    for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);
    EXPECT_GE(f.front->counters().refused_conns, 1u);
  }
}

TEST(HttpFront, AClientToldToCloseMayReconnectAtOnce) {
  // Every reply ends its connection, and the client may hold one: the next connection, often
  // taken by another loop than the one closing the last, must find its place free.
  HttpFrontOptions o = Small();
  o.loops = 4;
  o.max_conns_per_client = 1;
  o.max_requests_per_conn = 1;
  Front f(o);
  for (int i = 0; i < 300; ++i) {
    int fd = Dial(f.port);
    SendAll(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = ReadOneReply(fd);
    ::close(fd);
    ASSERT_TRUE(got.ends_with("hello 127.0.0.1")) << i << ": " << got;
    ASSERT_NE(got.find("Connection: close"), std::string::npos) << got;
  }
  EXPECT_EQ(f.front->counters().refused_conns, 0u);
}

TEST(HttpFront, StopLetsARequestInProgressFinish) {
  Front f(Small());
  int fd = Dial(f.port);
  SendAll(fd, "GET /slow HTTP/1.1\r\n\r\n");
  while (f.in_slow.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int idle = Dial(f.port);
  f.front->Stop();
  f.Open();
  std::string got = ReadUntilClosed(fd);
  EXPECT_TRUE(got.ends_with("done")) << got;
  f.serve.join();  // Serve returned
  // The idle one is closed unserved: silently, or with 503 when it was still waiting to be
  // taken from the listener's queue.
  std::string idle_got = ReadUntilClosed(idle);
  EXPECT_TRUE(idle_got.empty() || idle_got.starts_with("HTTP/1.1 503")) << idle_got;
  ::close(fd);
  ::close(idle);
}

// Routes run on `loops` loops, answering later where they would wait.
HttpFrontOptions Later(size_t loops) {
  HttpFrontOptions o = Small();
  o.inline_routes = true;
  o.loops = loops;
  return o;
}

std::string LaterRequest(std::string_view body) {
  return "POST /later HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

TEST(HttpFront, LaterAnswersReachTheirConnection) {
  Front f(Later(3));
  // Three connections, answered out of order from another thread, each on its own.
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(Dial(f.port));
    SendAll(fds.back(), LaterRequest("req" + std::to_string(i)));
    f.Slot(i);
  }
  std::thread answers([&] {
    for (int i = 2; i >= 0; --i) Front::Answer(*f.Slot(i), "later" + std::to_string(i));
    Front::Answer(*f.Slot(0), "twice");  // a second answer is ignored
  });
  answers.join();
  for (int i = 0; i < 3; ++i) {
    Replies replies(fds[i]);
    std::string got = replies.Next();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
    EXPECT_TRUE(got.ends_with("later" + std::to_string(i) + " req" + std::to_string(i))) << got;
    // The connection is kept alive and reads its next request, which is answered at once.
    SendAll(fds[i], "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    got = replies.Next();
    EXPECT_TRUE(got.ends_with("\r\n\r\nhello 127.0.0.1")) << got;
    ::close(fds[i]);
  }
  EXPECT_EQ(f.front->counters().served, 6u);
}

// What arrives while a request runs is read once its reply is out: a request sent behind it,
// in pieces, and the end of the client's sending side.
TEST(HttpFront, WhatArrivesWhileARequestRunsIsReadAfterItsReply) {
  Front f(Later(1));
  int fd = Dial(f.port);
  Replies replies(fd);
  SendAll(fd, LaterRequest("one"));
  std::shared_ptr<RoutedServer::Later> slot = f.Slot(0);
  SendAll(fd, "GET /hello HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  SendAll(fd, "Host: x\r\n\r\n" + LaterRequest("two"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Front::Answer(*slot, "first");
  EXPECT_TRUE(replies.Next().ends_with("first one"));
  EXPECT_TRUE(replies.Next().ends_with("hello 127.0.0.1"));
  slot = f.Slot(1);
  ::shutdown(fd, SHUT_WR);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Front::Answer(*slot, "second");
  std::string got = ReadUntilClosed(fd);  // the reply, then the close
  EXPECT_TRUE(got.ends_with("second two")) << got;
  ::close(fd);
  EXPECT_EQ(f.front->counters().served, 3u);
}

TEST(HttpFront, LateAnswersOfGoneConnectionsAreDropped) {
  Front f(Later(2));
  int gone = Dial(f.port);
  SendAll(gone, LaterRequest("a"));
  std::shared_ptr<RoutedServer::Later> slot = f.Slot(0);
  ::close(gone);
  // Its loop notices the peer gone before the answer comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Front::Answer(*slot, "late");
  slot.reset();
  // A slot dropped without an answer answers 500, and its connection closes.
  int dropped = Dial(f.port);
  SendAll(dropped, LaterRequest("b"));
  f.Slot(1);
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.slots[1].reset();
  }
  std::string got = ReadUntilClosed(dropped);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 500 Internal Server Error")) << got;
  ::close(dropped);
  // The front serves on, and Stop waits for a slot still open, whose reply then goes out.
  int last = Dial(f.port);
  SendAll(last, LaterRequest("c"));
  std::shared_ptr<RoutedServer::Later> pending = f.Slot(2);
  f.front->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Front::Answer(*pending, "at stop");
  got = ReadUntilClosed(last);
  EXPECT_TRUE(got.ends_with("at stop c")) << got;  // and closed after it
  f.serve.join();
  ::close(last);
}

// ---- the plain road against httplib's, byte for byte

// Routes shaped like the gateway's: every path on GET and POST under /v1/, answered now or,
// under /v1/later/, through the slot from another thread. Each reply tells what the route
// saw of its request, ports left out (the two fronts differ in them).
void PlainRoutes(RoutedServer& routes, std::mutex* mu, std::vector<std::thread>* answers) {
  auto seen = [](const httplib::Request& req) {
    std::string s = req.method + " " + req.version + " " + req.target + " path=" + req.path +
                    " remote=" + req.remote_addr + " local=" + req.local_addr + "\n";
    for (const auto& [k, v] : req.params) s += "param " + k + "=" + v + "\n";
    for (const auto& [k, v] : req.headers) {
      s += "header " + k + ": " + (k == "REMOTE_PORT" || k == "LOCAL_PORT" ? "*" : v) + "\n";
    }
    return s + "body " + req.body;
  };
  auto answer = [seen](const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    if (p.ends_with("/throw")) throw std::runtime_error("bad\r\nthing");
    if (p.ends_with("/empty")) return;
    if (p.ends_with("/meta")) {
      res.headers.emplace("Grpc-Metadata-x-id", "7");
      res.headers.emplace("Grpc-Metadata-a", "1");
    }
    if (p.ends_with("/cors") && !req.get_header_value("Origin").empty()) {
      res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
    }
    if (req.method == "POST" && !req.body.empty() && req.body[0] != '{') {
      res.status = 400;
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content("{\"code\":3,\"message\":\"bad json\"}", "application/json");
      return;
    }
    if (p.ends_with("/status503")) res.status = 503;
    if (p.ends_with("/typed")) {
      res.set_content(seen(req), "application/json");
    } else {
      res.body = seen(req);  // no type: httplib adds one
    }
  };
  auto handler = [answer, mu, answers](const httplib::Request& req, httplib::Response& res) {
    if (const RoutedServer::Fill* fill = RoutedServer::Filling()) return (*fill)(req, res);
    if (!req.path.starts_with("/v1/later/")) return answer(req, res);
    std::shared_ptr<RoutedServer::Later> slot = RoutedServer::Defer();
    ASSERT_NE(slot, nullptr);
    res.set_content("dropped", "text/plain");
    std::lock_guard<std::mutex> l(*mu);
    answers->emplace_back([slot, answer] { slot->Answer(answer); });
  };
  routes.Get("/v1/.*", handler);
  routes.Post("/v1/.*", handler);
  routes.Get(".*", handler);  // after the others: never reached for /v1/
  routes.Options(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
}

struct PlainTwin {
  std::mutex mu;
  std::vector<std::thread> answers;
  std::shared_ptr<RoutedServer> routes = std::make_shared<RoutedServer>();
  std::unique_ptr<HttpFront> front;
  std::thread serve;
  int port = 0;

  explicit PlainTwin(bool plain) {
    PlainRoutes(*routes, &mu, &answers);
    HttpFrontOptions o = Later(2);
    o.plain_requests = plain;
    o.max_requests_per_conn = 4;
    front = std::make_unique<HttpFront>(routes, o);
    port = *front->Bind("127.0.0.1", 0);
    serve = std::thread([this] { front->Serve(); });
  }
  // All the client gets for `in`, sent at once, until the front closes or its last reply is in.
  std::string Exchange(const std::string& in) {
    int fd = Dial(port);
    SendAll(fd, in);
    ::shutdown(fd, SHUT_WR);
    std::string out = ReadUntilClosed(fd);
    ::close(fd);
    return out;
  }
  ~PlainTwin() {
    front->Stop();
    serve.join();
    std::lock_guard<std::mutex> l(mu);
    for (auto& t : answers) t.join();
  }
};

std::string Post(std::string_view path, std::string_view body, std::string_view extra = "",
                 std::string_view version = "HTTP/1.1") {
  return "POST " + std::string(path) + " " + std::string(version) +
         "\r\nHost: node:8080\r\nContent-Type: application/json\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string Get(std::string_view target, std::string_view extra = "",
                std::string_view version = "HTTP/1.1") {
  return "GET " + std::string(target) + " " + std::string(version) + "\r\nHost: node\r\n" +
         std::string(extra) + "\r\n";
}

TEST(HttpFront, PlainRequestsGetTheRepliesHttplibWrites) {
  const std::string tx = R"({"tx":{"from":"a","nonce":"1"}})";
  const std::string at_cap(1024, '{');
  struct Case {
    std::string name, in;
    uint64_t plain;  // requests the plain road takes
  };
  const std::vector<Case> cases = {
      {"post", Post("/v1/sendtx", tx), 1},
      {"post typed", Post("/v1/typed", tx), 1},
      {"post deferred", Post("/v1/later/typed", tx), 1},
      {"post deferred untyped", Post("/v1/later/x", tx), 1},
      {"close", Post("/v1/later/typed", tx, "Connection: close\r\n"), 1},
      {"close, other case", Post("/v1/typed", tx, "connection: Close\r\n"), 1},
      {"keep-alive named", Post("/v1/typed", tx, "Connection: keep-alive\r\n"), 1},
      {"http/1.0", Post("/v1/later/typed", tx, "", "HTTP/1.0"), 1},
      // A request behind one that closes its connection is not read.
      {"close, then another", Post("/v1/typed", tx, "Connection: close\r\n") + Get("/v1/x"), 1},
      {"http/1.0, then another", Post("/v1/later/x", tx, "", "HTTP/1.0") + Get("/v1/x"), 1},
      {"http/1.0 kept alive",
       Post("/v1/typed", tx, "Connection: Keep-Alive\r\n", "HTTP/1.0") +
           Get("/v1/x", "", "HTTP/1.0"),
       2},
      {"get with query", Get("/v1/get_bcchains?chain_id=c1&b=2&a=1&a=0&b=2&=x&y="), 1},
      {"get deferred with query", Get("/v1/later/get_bcchains?chain_id=c1"), 1},
      {"get, empty query", Get("/v1/get_bcchains?"), 1},
      {"get, plus in query", Get("/v1/get_bcchains?a=b+c"), 0},
      {"get, escape in path", Get("/v1/get%5Fbcchains"), 0},
      {"get, fragment", Get("/v1/x#frag"), 0},
      {"get with a body", "GET /v1/x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 1},
      {"post without length", "POST /v1/typed HTTP/1.1\r\nHost: x\r\n\r\n", 1},
      {"post, empty body", Post("/v1/typed", ""), 1},
      {"bad json", Post("/v1/sendtx", "not json"), 1},
      {"bad json deferred", Post("/v1/later/sendtx", "[1,"), 1},
      {"body at the cap", Post("/v1/typed", at_cap), 1},
      {"body past the cap", Post("/v1/typed", at_cap + "{"), 0},
      {"head past the cap", Get("/v1/x", "X-Big: " + std::string(1100, 'h') + "\r\n"), 0},
      {"empty reply", Post("/v1/empty", tx), 1},
      {"status 503", Post("/v1/status503", tx), 1},
      {"metadata headers", Post("/v1/later/meta", tx), 1},
      {"cors", Post("/v1/cors", tx, "Origin: http://a.example\r\n"), 1},
      {"cors pre-flight",
       "OPTIONS /v1/cors HTTP/1.1\r\nOrigin: http://a\r\nAccess-Control-Request-Method: POST\r\n"
       "\r\n",
       0},
      {"throws", Post("/v1/throw", tx), 1},
      {"unknown route", Post("/nowhere", tx), 0},
      {"unknown method", "PUT /v1/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0},
      {"head", "HEAD /v1/x HTTP/1.1\r\n\r\n", 0},
      {"headers: case, repeats, tabs",
       Post("/v1/typed", tx, "x-b: 1\r\nX-A:\t two \t\r\nX-B: 3\r\nx-a: 4\r\nGrpc-Timeout: 5S\r\n"),
       1},
      {"header, empty value", Post("/v1/typed", tx, "X-Empty:\r\n"), 0},
      {"header, escape", Post("/v1/typed", tx, "X-E: a%20b\r\n"), 0},
      {"header, space before colon", Post("/v1/typed", tx, "X-S : v\r\n"), 0},
      {"accept-encoding gzip", Post("/v1/x", tx, "Accept-Encoding: gzip, deflate\r\n"), 0},
      {"accept-encoding identity", Post("/v1/x", tx, "Accept-Encoding: identity\r\n"), 1},
      {"expect", Post("/v1/typed", tx, "Expect: 100-continue\r\n"), 0},
      {"range", Get("/v1/x", "Range: bytes=0-3\r\n"), 0},
      {"chunked",
       "POST /v1/typed HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{ab\r\n0\r\n\r\n", 0},
      {"form body",
       "POST /v1/typed HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 3\r\n\r\na=b",
       0},
      {"bad request line", "GET  /v1/x HTTP/1.1\r\n\r\n", 0},
      {"http/2 version", "GET /v1/x HTTP/2.0\r\n\r\n", 0},
      {"pipelined",
       Post("/v1/later/typed", tx) + Get("/v1/get_bcchains?x=1") + Post("/v1/typed", "oops"), 3},
      {"pipelined past the request cap",  // the fourth reply closes the connection
       Get("/v1/a") + Post("/v1/later/b", tx) + Get("/v1/c") + Get("/v1/d") + Get("/v1/e"), 4},
  };
  PlainTwin old_road(false), new_road(true);
  uint64_t plain = 0;
  for (const Case& c : cases) {
    const std::string want = old_road.Exchange(c.in);
    const std::string got = new_road.Exchange(c.in);
    EXPECT_FALSE(want.empty()) << c.name;
    EXPECT_EQ(got, want) << c.name;
    plain += c.plain;
    EXPECT_EQ(new_road.front->counters().plain, plain) << c.name;
  }
  EXPECT_EQ(old_road.front->counters().plain, 0u);
  EXPECT_EQ(new_road.front->counters().served, old_road.front->counters().served);
}

}  // namespace
}  // namespace qchain::rpc
