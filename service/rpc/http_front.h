// The connection side of the node's HTTP servers (the gateway and the metrics page).
//
// A few waiting threads share the connections, each reading its own requests whole, head and
// body, chunked or not, within one deadline and one byte cap; only a complete request goes to
// the routes of an httplib::Server, run over the buffered bytes by a worker, or by the waiting
// thread itself when the routes answer later. The reply is written back by the waiting thread
// under a deadline of its own. Idle and slow clients therefore hold no
// worker; each client address has a connection cap, and the bytes held for all connections
// have a budget. What a flood can take is bounded by
//   max_conns * max_request_bytes()   and   max_buffered_bytes,
// whichever is less.
//
//   auto routes = std::make_shared<rpc::RoutedServer>();
//   routes->Get("/metrics", handler);
//   rpc::HttpFront front(routes, opts);
//   QC_ASSIGN_OR_RETURN(int port, front.Bind("0.0.0.0", 0));
//   workpool::Thread t("http-front", [&] { front.Serve(); });
//   ...; front.Stop(); t.Join();
//
// Bind and Serve are called by the owner, Serve on one thread; Stop and Counters from any
// thread. The routes must outlive the front.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"
#include "lib/workpool/workpool.h"

namespace qchain::rpc {

inline constexpr ErrorCode kErrHttpListen{"http listen failed"};

struct HttpFrontOptions {
  std::string name = "http";  // of the worker threads
  // The decoded body of one request, chunked or not; 413 as soon as it is passed.
  size_t max_body_bytes = 4 << 20;
  // Request line and headers; 431 past it.
  size_t max_head_bytes = 64 << 10;
  // From the first byte of a request to its last; 408 when it passes.
  std::chrono::milliseconds request_deadline{10000};
  // The whole reply; the connection is dropped when it passes.
  std::chrono::milliseconds write_deadline{10000};
  // A connection between requests (and before its first) is closed after it.
  std::chrono::milliseconds idle_timeout{5000};
  size_t max_conns_per_client = 16;  // open connections of one client address
  size_t max_conns = 1024;           // open connections in all
  size_t workers = 8;
  // Threads that wait on the connections, each on those it was given; Serve's own is one.
  size_t loops = 1;
  // Request and reply bytes held at once over all connections; a request that would pass it
  // is answered 503.
  size_t max_buffered_bytes = 256 << 20;
  size_t max_requests_per_conn = 1000;
  // The routes run on the waiting thread and answer through RoutedServer::Defer when they
  // would wait; the workers are not used.
  bool inline_routes = false;
  // With inline_routes: a plain GET or POST (see RoutedServer::ReadPlain) is read once and
  // answered by the front itself, with the bytes httplib would write; false sends every
  // request through httplib.
  bool plain_requests = true;
};

// The most raw bytes one request may take: its head, and its body with the chunk framing.
size_t MaxRequestBytes(const HttpFrontOptions& o);

// An httplib::Server used only for its routes: the front feeds it one buffered request at a
// time. Register handlers as on any httplib::Server, before serving; never call its listen
// functions.
//
// GET and POST routes registered here are also kept for the plain road: a request that needs
// none of httplib's optional handling is parsed once into an httplib::Request and its reply
// written as httplib writes it. Routes on that road answer with set_content (no content
// providers). Setting any of the hooks below sends every request through httplib again.
class RoutedServer : public httplib::Server {
 public:
  using httplib::Server::Get;
  using httplib::Server::Post;
  RoutedServer& Get(const std::string& pattern, Handler handler);
  RoutedServer& Post(const std::string& pattern, Handler handler);
  RoutedServer& Post(const std::string& pattern, HandlerWithContentReader handler);
  RoutedServer& set_error_handler(HandlerWithResponse handler);
  RoutedServer& set_error_handler(Handler handler);
  RoutedServer& set_exception_handler(ExceptionHandler handler);
  RoutedServer& set_pre_routing_handler(HandlerWithResponse handler);
  RoutedServer& set_post_routing_handler(Handler handler);
  RoutedServer& set_file_request_handler(Handler handler);
  RoutedServer& set_logger(httplib::Logger logger);
  RoutedServer& set_default_headers(httplib::Headers headers);
  bool set_mount_point(const std::string& mount_point, const std::string& dir,
                       httplib::Headers headers = httplib::Headers());

  // Runs the routes over one request read from `strm`, writing the reply to it; `close`
  // asks for "Connection: close". False when the request could not be served at all.
  bool Process(httplib::Stream& strm, bool close, bool* connection_closed);

  // The peer of a buffered request.
  struct Peer {
    int fd = -1;
    std::string ip;
    int port = 0;
    std::string local_ip;
    int local_port = 0;
  };
  // A plain request, parsed, and the route it goes to.
  struct PlainRequest {
    httplib::Request req;
    const Handler* handler = nullptr;
  };
  // Parses a whole buffered request (its head the first `head_len` bytes) when it is plain:
  // GET or POST on a route of this server, HTTP/1.1 or 1.0, a body framed by Content-Length
  // or none, and no header that asks httplib for more (Expect, Range, Upgrade, codings, form
  // bodies, URL escapes). False, with `out` unusable, sends the request through Process.
  bool ReadPlain(std::string_view bytes, size_t head_len, const Peer& peer,
                 PlainRequest* out) const;
  // Runs the route of a plain request, then writes its reply as Process would; `*closed` as
  // Process's. The reply of a run whose route deferred is not written.
  void ServePlain(const PlainRequest& p, bool close, std::string* reply, bool* closed) const;

  // Fills the reply of a request answered later.
  using Fill = std::function<void(const httplib::Request&, httplib::Response&)>;
  // The reply slot of a request whose route answers later.
  class Later {
   public:
    virtual ~Later() = default;
    // Runs the routes over the same request again, with `fill` in place of the route's
    // handler (see Filling), and hands the reply to the connection. Once, from any thread.
    virtual void Answer(const Fill& fill) = 0;
  };
  // Inside a handler run by a front that takes later answers: the request's slot, after which
  // the reply the handler gives now is dropped. Null elsewhere: answer now.
  static std::shared_ptr<Later> Defer();
  // Inside the second run of Later::Answer: what fills the reply; null otherwise.
  static const Fill* Filling();

 private:
  struct Route {
    std::regex pattern;
    bool any = false;  // ".*": every path a plain request can have
    Handler handler;
  };
  const Route* Find(const std::vector<Route>& routes, httplib::Request& req) const;

  std::vector<Route> plain_get_, plain_post_;
  bool plain_ok_ = true;  // no hook set that changes what a reply holds
};

namespace http_front_internal {

// Finds where one HTTP/1.1 request ends in a growing buffer, checking the caps on the way.
// Each Feed is given every byte of the request received so far and scans only the new ones.
class RequestFramer {
 public:
  enum class State { kMore, kDone, kBad };
  RequestFramer(size_t max_head, size_t max_body) : max_head_(max_head), max_body_(max_body) {}

  // kDone: the request is the first `length()` bytes. kBad: refuse with `status()`.
  State Feed(std::string_view buf);
  size_t length() const { return length_; }
  size_t head_length() const { return head_len_; }
  bool chunked() const { return chunked_; }
  int status() const { return status_; }
  // The head is complete and asked for "100-continue" before its body.
  bool wants_continue() const { return head_done_ && expect_continue_ && !continued_; }
  void set_continued() { continued_ = true; }
  bool started() const { return started_; }
  void Reset() { *this = RequestFramer(max_head_, max_body_); }

 private:
  State Bad(int status) {
    status_ = status;
    return State::kBad;
  }
  State ParseHead(std::string_view head);
  State FeedChunked(std::string_view buf);

  size_t max_head_, max_body_;
  bool started_ = false;
  bool head_done_ = false;
  size_t scanned_ = 0;   // bytes of the head already searched for its end
  size_t head_len_ = 0;  // head with its final empty line
  bool chunked_ = false;
  bool expect_continue_ = false;
  bool continued_ = false;
  uint64_t content_length_ = 0;
  // Chunked bodies: where the next unread framing byte is, and what it is.
  enum class Chunk { kSize, kData, kDataEnd, kTrailer } chunk_ = Chunk::kSize;
  size_t pos_ = 0;
  uint64_t chunk_left_ = 0;
  uint64_t decoded_ = 0;
  size_t length_ = 0;
  int status_ = 0;
};

// One whole buffered request through a front's inline dispatch and reply, without sockets:
// on the plain road when `plain` and the request is plain, else through httplib. A route that
// defers is answered with `fill` as soon as it returns. The reply's bytes.
std::string ServeBuffered(RoutedServer& routes, std::string_view bytes, size_t head_len,
                          const RoutedServer::Peer& peer, bool plain,
                          const RoutedServer::Fill& fill);

}  // namespace http_front_internal

class HttpFront {
 public:
  HttpFront(std::shared_ptr<RoutedServer> routes, HttpFrontOptions opts);
  ~HttpFront();  // stops, and waits for Serve to return
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Listens on host:port (0 picks a port); the bound port. Once only.
  Result<int> Bind(const std::string& host, int port);
  // Serves until Stop: requests in progress then finish and write their replies, other
  // connections are closed, and Serve returns. Returns at once when not bound or stopped.
  void Serve() EXCLUDES(serve_mu_);
  // Only the first call acts.
  void Stop();

  struct Counters {
    uint64_t refused_conns = 0;   // over a connection cap
    uint64_t refused_bodies = 0;  // over the body or head cap, or the byte budget
    uint64_t timed_out = 0;       // a request or reply past its deadline, an idle client
    uint64_t served = 0;          // requests handed to the routes
    uint64_t plain = 0;           // of them, read and answered on the plain road
    uint64_t peak_buffered = 0;   // most request and reply bytes held at once
  };
  Counters counters() const;

 private:
  struct Conn;
  struct Shard;
  class Slot;
  struct Done {
    uint64_t id;
    std::string reply;
    bool close;
  };

  void Run(Shard& s);
  void Accept(Shard& s);
  void Adopt(Shard& s);
  void OnReadable(Shard& s, Conn& c);
  void Dispatch(Shard& s, Conn& c, size_t length);
  void Finish(Shard& s, uint64_t id, std::string out, bool ok, bool closed);
  void TakeDone(Shard& s);
  void StartWrite(Shard& s, Conn& c, std::string reply, bool close);
  void Write(Shard& s, Conn& c);
  void AfterWrite(Shard& s, Conn& c);
  void Close(Shard& s, uint64_t id);
  void Release(Conn& c) EXCLUDES(admit_mu_);
  void ReleaseLocked(Conn& c) REQUIRES(admit_mu_);
  ssize_t SendLast(Conn& c) EXCLUDES(admit_mu_);
  void Interest(Shard& s, Conn& c, uint32_t events);
  void Hold(Conn& c, int64_t delta);
  void Expire(Shard& s, std::chrono::steady_clock::time_point now);
  int NextTimeoutMs(const Shard& s, std::chrono::steady_clock::time_point now) const;

  std::shared_ptr<RoutedServer> routes_;
  const HttpFrontOptions opts_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};

  // One per waiting thread; the first also accepts, and hands connections out in turn.
  std::vector<std::unique_ptr<Shard>> shards_;
  size_t next_shard_ = 0;                                        // the first shard's thread only
  std::chrono::steady_clock::time_point accept_paused_until_{};  // likewise

  utils::Mutex admit_mu_;
  std::map<std::string, size_t> per_client_ GUARDED_BY(admit_mu_);
  size_t open_ GUARDED_BY(admit_mu_) = 0;
  std::atomic<size_t> buffered_{0};

  std::atomic<uint64_t> refused_conns_{0}, refused_bodies_{0}, timed_out_{0}, served_{0}, plain_{0},
      peak_buffered_{0};

  utils::Mutex serve_mu_;
  utils::CondVar ended_{&serve_mu_};
  bool serving_ GUARDED_BY(serve_mu_) = false;

  std::unique_ptr<workpool::Pool> workers_;  // last: its tasks end before the members go
};

}  // namespace qchain::rpc
