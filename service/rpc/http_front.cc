#include "service/rpc/http_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "lib/utils/utils.h"

namespace qchain::rpc {

using Clock = std::chrono::steady_clock;

// Bounds the raw bytes kept for one connection, which can exceed the decoded body. With a head cap
// of 16384 and a body cap of 1048576 it gives 16384 + 2097152 + 65536 = 2179072.
size_t MaxRequestBytes(const HttpFrontOptions& o) {
  // Chunk framing around a body of the cap: sizes, extensions and line ends, generously.
  return o.max_head_bytes + 2 * o.max_body_bytes + (64 << 10);
}

namespace {

// The request being run on a front's waiting thread, and whether its route took the slot.
struct DeferContext {
  std::shared_ptr<RoutedServer::Later> slot;
  bool taken = false;
};
thread_local DeferContext* tl_defer = nullptr;
thread_local const RoutedServer::Fill* tl_fill = nullptr;

}  // namespace

// Runs one request through the routes' own request handling. The value behind connection_closed is
// overwritten on every call, so a caller with its own reason to close has to keep that apart.
bool RoutedServer::Process(httplib::Stream& strm, bool close, bool* connection_closed) {
  bool closed = false;
  bool ok = process_request(strm, close, closed, [](httplib::Request&) {});
  *connection_closed = closed;
  return ok;
}

RoutedServer& RoutedServer::Get(const std::string& pattern, Handler handler) {
  plain_get_.push_back(Route{std::regex(pattern), pattern == ".*", handler});
  httplib::Server::Get(pattern, std::move(handler));
  return *this;
}

RoutedServer& RoutedServer::Post(const std::string& pattern, Handler handler) {
  plain_post_.push_back(Route{std::regex(pattern), pattern == ".*", handler});
  httplib::Server::Post(pattern, std::move(handler));
  return *this;
}

// httplib tries these before the plain handlers; so does it for every POST from now on.
RoutedServer& RoutedServer::Post(const std::string& pattern, HandlerWithContentReader handler) {
  plain_ok_ = false;
  httplib::Server::Post(pattern, std::move(handler));
  return *this;
}

RoutedServer& RoutedServer::set_error_handler(HandlerWithResponse handler) {
  plain_ok_ = false;
  httplib::Server::set_error_handler(std::move(handler));
  return *this;
}

RoutedServer& RoutedServer::set_error_handler(Handler handler) {
  plain_ok_ = false;
  httplib::Server::set_error_handler(std::move(handler));
  return *this;
}

RoutedServer& RoutedServer::set_exception_handler(ExceptionHandler handler) {
  plain_ok_ = false;
  httplib::Server::set_exception_handler(std::move(handler));
  return *this;
}

RoutedServer& RoutedServer::set_pre_routing_handler(HandlerWithResponse handler) {
  plain_ok_ = false;
  httplib::Server::set_pre_routing_handler(std::move(handler));
  return *this;
}

RoutedServer& RoutedServer::set_post_routing_handler(Handler handler) {
  plain_ok_ = false;
  httplib::Server::set_post_routing_handler(std::move(handler));
  return *this;
}

RoutedServer& RoutedServer::set_file_request_handler(Handler handler) {
  plain_ok_ = false;
  httplib::Server::set_file_request_handler(std::move(handler));
  return *this;
}

RoutedServer& RoutedServer::set_logger(httplib::Logger logger) {
  plain_ok_ = false;
  httplib::Server::set_logger(std::move(logger));
  return *this;
}

RoutedServer& RoutedServer::set_default_headers(httplib::Headers headers) {
  plain_ok_ = false;
  httplib::Server::set_default_headers(std::move(headers));
  return *this;
}

bool RoutedServer::set_mount_point(const std::string& mount_point, const std::string& dir,
                                   httplib::Headers headers) {
  plain_ok_ = false;
  return httplib::Server::set_mount_point(mount_point, dir, std::move(headers));
}

namespace {

// Bytes a plain request line or header line may hold: the line ends are the only controls.
bool PlainText(std::string_view s) {
  for (char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

bool TokenChar(char ch) {
  const auto u = static_cast<unsigned char>(ch);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(ch) == std::string_view::npos;
}

bool Contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

// Well inside httplib's own line limits, whose refusals only it writes.
constexpr size_t kPlainLineMax = 4000;

}  // namespace

bool RoutedServer::ReadPlain(std::string_view bytes, size_t head_len, const Peer& peer,
                             PlainRequest* out) const {
  if (!plain_ok_ || peer.fd >= FD_SETSIZE || head_len < 4 || head_len > bytes.size()) {
    return false;
  }
  httplib::Request& req = out->req;
  std::string_view head = bytes.substr(0, head_len - 2);  // each line with its CRLF
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  if (line.size() > kPlainLineMax || !PlainText(line)) return false;
  bool post;
  if (line.starts_with("GET ")) {
    post = false;
    line.remove_prefix(4);
  } else if (line.starts_with("POST ")) {
    post = true;
    line.remove_prefix(5);
  } else {
    return false;
  }
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view target = line.substr(0, sp);
  std::string_view version = line.substr(sp + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  if (target.empty() || target[0] != '/') return false;
  for (char ch : target) {
    // Escapes, fragments, spaces and tabs are httplib's to read.
    if (ch == '%' || ch == '+' || ch == '#' || ch == ' ' || ch == '\t') return false;
  }
  const size_t q = target.find('?');
  std::string_view query;
  if (q != std::string_view::npos) {
    query = target.substr(q + 1);
    if (Contains(query, "?")) return false;
  }
  req.method = post ? "POST" : "GET";
  req.version = std::string(version);
  req.target = std::string(target);
  req.path = std::string(target.substr(0, q));
  if (!query.empty()) httplib::detail::parse_query_text(std::string(query), req.params);

  size_t pos = eol + 2;
  while (pos < head.size()) {
    eol = head.find("\r\n", pos);
    line = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.size() > kPlainLineMax || !PlainText(line)) return false;
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    for (char ch : name) {
      if (!TokenChar(ch)) return false;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty() || Contains(value, "%")) return false;
    using utils::EqualsIgnoreAsciiCase;
    if (EqualsIgnoreAsciiCase(name, "Expect") || EqualsIgnoreAsciiCase(name, "Range") ||
        EqualsIgnoreAsciiCase(name, "Transfer-Encoding") ||
        EqualsIgnoreAsciiCase(name, "Upgrade") || EqualsIgnoreAsciiCase(name, "Content-Encoding")) {
      return false;
    }
    // httplib compresses a reply for a client that names a coding it has.
    if (EqualsIgnoreAsciiCase(name, "Accept-Encoding") &&
        (Contains(value, "gzip") || Contains(value, "br"))) {
      return false;
    }
    // Form bodies are read into the parameters.
    if (EqualsIgnoreAsciiCase(name, "Content-Type") &&
        (Contains(value, "multipart/form-data") ||
         Contains(value, "application/x-www-form-urlencoded"))) {
      return false;
    }
    req.headers.emplace(std::string(name), std::string(value));
  }
  // A GET's body, if any, is not read by httplib either.
  if (post) req.body.assign(bytes.substr(head_len));
  req.remote_addr = peer.ip;
  req.remote_port = peer.port;
  req.set_header("REMOTE_ADDR", req.remote_addr);
  req.set_header("REMOTE_PORT", std::to_string(req.remote_port));
  req.local_addr = peer.local_ip;
  req.local_port = peer.local_port;
  req.set_header("LOCAL_ADDR", req.local_addr);
  req.set_header("LOCAL_PORT", std::to_string(req.local_port));
  const Route* route = Find(post ? plain_post_ : plain_get_, req);
  if (route == nullptr) return false;
  out->handler = &route->handler;
  return true;
}

const RoutedServer::Route* RoutedServer::Find(const std::vector<Route>& routes,
                                              httplib::Request& req) const {
  for (const Route& r : routes) {
    if (r.any || std::regex_match(req.path, req.matches, r.pattern)) return &r;
  }
  return nullptr;
}

}  // namespace qchain::rpc

namespace httplib::detail {
// In the library, not its header: the reason phrase of a status line.
const char* status_message(int status);
}  // namespace httplib::detail

namespace qchain::rpc {

void RoutedServer::ServePlain(const PlainRequest& p, bool close, std::string* reply,
                              bool* closed) const {
  const httplib::Request& req = p.req;
  httplib::Response res;
  res.version = "HTTP/1.1";
  bool routed = true;
  try {
    (*p.handler)(req, res);
  } catch (const std::exception& e) {
    routed = false;
    res.status = 500;
    std::string val;
    for (const char* s = e.what(); *s != '\0'; ++s) {
      if (*s == '\r') {
        val += "\\r";
      } else if (*s == '\n') {
        val += "\\n";
      } else {
        val += *s;
      }
    }
    res.set_header("EXCEPTION_WHAT", val);
  } catch (...) {
    routed = false;
    res.status = 500;
    res.set_header("EXCEPTION_WHAT", "UNKNOWN");
  }
  if (tl_fill == nullptr && tl_defer != nullptr && tl_defer->taken) return;
  if (res.content_provider_ || res.content_length_ > 0) {
    // Streamed replies are httplib's to write; no route on this road gives one.
    *closed = true;
    *reply = "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    return;
  }

  const std::string connection = req.get_header_value("Connection");
  *closed = connection == "close" || (req.version == "HTTP/1.0" && connection != "Keep-Alive");
  if (routed) {
    if (res.status == -1) res.status = 200;
    if (!res.body.empty()) res.set_header("Content-Length", std::to_string(res.body.size()));
  } else if (res.status == -1) {
    res.status = 404;
  }
  if (close || connection == "close") {
    res.set_header("Connection", "close");
  } else {
    res.set_header("Keep-Alive", "timeout=" + std::to_string(keep_alive_timeout_sec_) +
                                     ", max=" + std::to_string(keep_alive_max_count_));
  }
  if (!res.has_header("Content-Type") && !res.body.empty()) {
    res.set_header("Content-Type", "text/plain");
  }
  if (!res.has_header("Content-Length") && res.body.empty()) res.set_header("Content-Length", "0");

  std::string& o = *reply;
  o.clear();
  o.reserve(256 + res.body.size());
  o += "HTTP/1.1 ";
  o += std::to_string(res.status);
  o += ' ';
  o += httplib::detail::status_message(res.status);
  o += "\r\n";
  for (const auto& [name, value] : res.headers) {
    // Written as C strings, as httplib does.
    o += name.c_str();
    o += ": ";
    o += value.c_str();
    o += "\r\n";
  }
  o += "\r\n";
  o += res.body;
}

std::shared_ptr<RoutedServer::Later> RoutedServer::Defer() {
  if (tl_defer == nullptr) return nullptr;
  tl_defer->taken = true;
  return tl_defer->slot;
}

const RoutedServer::Fill* RoutedServer::Filling() { return tl_fill; }

namespace http_front_internal {
namespace {

constexpr size_t kMaxChunkLine = 4096;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Takes the head with its closing blank line and settles how the body is framed. kMore here means
// only that the head is acceptable; Feed then decides whether the body is complete.
RequestFramer::State RequestFramer::ParseHead(std::string_view head) {
  bool has_length = false;
  bool has_te = false;
  size_t start = head.find("\r\n");  // the request line is the routes' to read
  if (start == std::string_view::npos) return Bad(400);
  start += 2;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    start = end + 2;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Bad(400);
    std::string_view name = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    if (utils::EqualsIgnoreAsciiCase(name, "Content-Length")) {
      // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the sum below
      // cannot overflow. Leading zeros count as digits too.
      if (value.empty() || value.size() > 19) return value.empty() ? Bad(400) : Bad(413);
      uint64_t n = 0;
      for (char ch : value) {
        if (ch < '0' || ch > '9') return Bad(400);
        n = n * 10 + static_cast<uint64_t>(ch - '0');
      }
      // A repeated Content-Length passes only if it names the same number; 10 followed by 12 is
      // refused, as the end of the body would be ambiguous.
      if (has_length && n != content_length_) return Bad(400);
      has_length = true;
      content_length_ = n;
    } else if (utils::EqualsIgnoreAsciiCase(name, "Transfer-Encoding")) {
      // Only "chunked" is read; any other coding cannot be framed.
      if (!utils::EqualsIgnoreAsciiCase(value, "chunked") || has_te) return Bad(400);
      has_te = true;
    } else if (utils::EqualsIgnoreAsciiCase(name, "Expect")) {
      expect_continue_ = utils::EqualsIgnoreAsciiCase(value, "100-continue");
    }
  }
  if (has_length && has_te) return Bad(400);  // two framings: which one a proxy saw is unknown
  chunked_ = has_te;
  // A body declared too large is refused from the head alone, before waiting for the rest of it.
  if (has_length && content_length_ > max_body_) return Bad(413);
  return State::kMore;
}

// Walks the chunks from pos_, which survives between calls, so buf must be the same bytes grown at
// the end. For "5\r\nhello\r\n0\r\n\r\n" it reads size 5, skips five data bytes and their line
// end, reads size 0, then meets the empty trailer line: length_ is the head plus 15 bytes.
RequestFramer::State RequestFramer::FeedChunked(std::string_view buf) {
  for (;;) {
    switch (chunk_) {
      case Chunk::kSize:
      case Chunk::kTrailer: {
        size_t end = buf.find("\r\n", pos_);
        // pos_ stays put on an unfinished line, so the next call searches it again from its start;
        // the line cap bounds that repeated work.
        if (end == std::string_view::npos) {
          return buf.size() - pos_ > kMaxChunkLine ? Bad(400) : State::kMore;
        }
        std::string_view line = buf.substr(pos_, end - pos_);
        if (line.size() > kMaxChunkLine) return Bad(400);
        pos_ = end + 2;
        if (chunk_ == Chunk::kTrailer) {
          // Trailer fields are skipped unread. The empty line ends the request, and length_ then
          // covers all the framing, not just the decoded body.
          if (line.empty()) {
            length_ = pos_;
            return State::kDone;
          }
          continue;
        }
        // Extensions after the semicolon are ignored. Without one, find gives npos and substr
        // keeps the whole line.
        size_t semi = line.find(';');
        std::string_view hex = Trim(line.substr(0, semi));
        // Fifteen hex digits are 60 bits, so n cannot overflow. "1a" gives 1 * 16 + 10 = 26.
        if (hex.empty() || hex.size() > 15) return hex.empty() ? Bad(400) : Bad(413);
        uint64_t n = 0;
        for (char ch : hex) {
          int d = std::isxdigit(static_cast<unsigned char>(ch))
                      ? (std::isdigit(static_cast<unsigned char>(ch))
                             ? ch - '0'
                             : std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10)
                      : -1;
          if (d < 0) return Bad(400);
          n = n * 16 + static_cast<uint64_t>(d);
        }
        // The declared size alone refuses the body: nothing past the cap is ever read.
        if (n > max_body_ || decoded_ + n > max_body_) return Bad(413);
        decoded_ += n;
        if (n == 0) {
          chunk_ = Chunk::kTrailer;
        } else {
          chunk_left_ = n;
          chunk_ = Chunk::kData;
        }
        continue;
      }
      case Chunk::kData: {
        uint64_t have = buf.size() - pos_;
        // The chunk goes on past what has arrived: with 10 bytes left and 4 here, 6 remain and
        // pos_ moves to the end of the buffer.
        if (have < chunk_left_) {
          chunk_left_ -= have;
          pos_ = buf.size();
          return State::kMore;
        }
        pos_ += static_cast<size_t>(chunk_left_);
        chunk_left_ = 0;
        chunk_ = Chunk::kDataEnd;
        continue;
      }
      case Chunk::kDataEnd:
        // The line end after the data may be split between two reads, so both bytes are awaited
        // before they are compared.
        if (buf.size() - pos_ < 2) return State::kMore;
        if (buf.substr(pos_, 2) != "\r\n") return Bad(400);
        pos_ += 2;
        chunk_ = Chunk::kSize;
        continue;
    }
  }
}

// Expects everything received since the start of the request, not just the newest piece, because
// the stored offsets count from there. After kDone, bytes beyond length() belong to the next
// request, and Reset must come before that one is fed.
RequestFramer::State RequestFramer::Feed(std::string_view buf) {
  if (!buf.empty()) started_ = true;
  if (!head_done_) {
    // The blank line may straddle two reads, so the last three bytes are searched again. If 100
    // bytes ended in "\r\n\r", the search restarts at 97 and finds the end once "\n" arrives.
    size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
    size_t end = buf.find("\r\n\r\n", from);
    if (end == std::string_view::npos) {
      scanned_ = buf.size();
      return buf.size() > max_head_ ? Bad(431) : State::kMore;
    }
    head_len_ = end + 4;
    // A head that arrives complete in one read skips the check above, so its length is tested here
    // as well.
    if (head_len_ > max_head_) return Bad(431);
    head_done_ = true;
    if (State s = ParseHead(buf.substr(0, head_len_)); s == State::kBad) return s;
    pos_ = head_len_;
  }
  if (chunked_) return FeedChunked(buf);
  // The head is complete here, so the subtraction cannot wrap. A head of 120 bytes with
  // Content-Length 30 is done at 150 bytes.
  if (buf.size() - head_len_ < content_length_) return State::kMore;
  length_ = head_len_ + static_cast<size_t>(content_length_);
  return State::kDone;
}

}  // namespace http_front_internal

namespace {

using http_front_internal::RequestFramer;

// A connection is watched edge-triggered for all it lives: while its request runs, arrivals
// are only noted, and read once the reply is out, without re-arming it for each request.
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

// These two tags share the epoll data field with the connection ids, so next_id_ must never hand
// them out.
constexpr uint64_t kListenId = 0;
constexpr uint64_t kWakeId = 1;
constexpr size_t kReadChunk = 64 << 10;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// Announces "Connection: close", so every user of this reply has to close the connection after it.
// Content-Length includes the newline: 18 for "Payload Too Large\n".
std::string PlainReply(int status) {
  std::string text = StatusText(status) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

// One buffered request in, the reply out.
class BufferStream : public httplib::Stream {
 public:
  // Keeps only a view of the request, so the string behind it must outlive the stream. The
  // descriptor is just handed on by socket(); reads and writes here touch memory alone.
  BufferStream(std::string_view in, int fd, std::string remote_ip, int remote_port,
               std::string local_ip, int local_port)
      : in_(in),
        fd_(fd),
        remote_ip_(std::move(remote_ip)),
        remote_port_(remote_port),
        local_ip_(std::move(local_ip)),
        local_port_(local_port) {}

  bool is_readable() const override { return pos_ < in_.size(); }
  bool is_writable() const override { return true; }
  // Returns 0 once the request is used up, which reads as end of input instead of blocking a
  // worker.
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return fd_; }
  std::string TakeOut() { return std::move(out_); }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  int fd_;
  std::string remote_ip_;
  int remote_port_;
  std::string local_ip_;
  int local_port_;
  std::string out_;
};

// The bytes of one request as they arrive. Small requests live on the heap; past kMapFrom the
// bytes move to a mapping of their own, grown by remapping and unmapped when the buffer goes.
// A heap string grown by doubling leaves each smaller copy behind as freed memory that the
// allocator keeps resident for a while in the arena of the thread that freed it, and each
// waiting thread has its own arena: under floods on several loops at once that was more than
// the bytes held. Pages of a mapping are resident only once written and leave with it.
class InBuffer {
 public:
  InBuffer() = default;
  InBuffer(InBuffer&& o) noexcept { *this = std::move(o); }
  InBuffer& operator=(InBuffer&& o) noexcept {
    if (this != &o) {
      Clear();
      small_.swap(o.small_);
      map_ = std::exchange(o.map_, nullptr);
      map_cap_ = std::exchange(o.map_cap_, 0);
      map_len_ = std::exchange(o.map_len_, 0);
    }
    return *this;
  }
  ~InBuffer() { Clear(); }

  std::string_view view() const {
    return map_ != nullptr ? std::string_view(map_, map_len_) : std::string_view(small_);
  }
  size_t size() const { return map_ != nullptr ? map_len_ : small_.size(); }
  bool empty() const { return size() == 0; }

  // False, with the buffer as it was, when no memory could be had for the bytes.
  [[nodiscard]] bool Append(const char* p, size_t n) {
    if (map_ == nullptr && small_.size() + n <= kMapFrom) {
      small_.append(p, n);
      return true;
    }
    const size_t need = size() + n;
    if (need > map_cap_ && !Map(std::max(need, 2 * std::max(map_cap_, kMapFrom)))) return false;
    std::memcpy(map_ + map_len_, p, n);
    map_len_ += n;
    return true;
  }

  // Keeps the first `n` bytes and returns the rest in a buffer of its own.
  [[nodiscard]] bool Split(size_t n, InBuffer* rest) {
    const std::string_view tail = view().substr(n);
    InBuffer r;
    if (!r.Append(tail.data(), tail.size())) return false;
    if (map_ != nullptr) {
      map_len_ = n;
    } else {
      small_.resize(n);
    }
    *rest = std::move(r);
    return true;
  }

  void Clear() {
    if (map_ != nullptr) ::munmap(map_, map_cap_);
    map_ = nullptr;
    map_cap_ = map_len_ = 0;
    std::string().swap(small_);
  }

 private:
  static constexpr size_t kMapFrom = 256 << 10;

  bool Map(size_t want) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t cap = (want + page - 1) / page * page;
    if (map_ != nullptr) {
      void* p = ::mremap(map_, map_cap_, cap, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) return false;
      map_ = static_cast<char*>(p);
      map_cap_ = cap;
      return true;
    }
    void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    map_ = static_cast<char*>(p);
    map_cap_ = cap;
    std::memcpy(map_, small_.data(), small_.size());
    map_len_ = small_.size();
    std::string().swap(small_);
    return true;
  }

  std::string small_;
  char* map_ = nullptr;
  size_t map_cap_ = 0;
  size_t map_len_ = 0;
};

// An address of another family leaves ip empty and port as the caller set it.
void AddressOf(const sockaddr_storage& ss, std::string* ip, int* port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    *port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    *port = ntohs(a->sin6_port);
  }
  *ip = buf;
}

}  // namespace

struct HttpFront::Conn {
  enum class Phase { kReading, kBusy, kWriting };
  uint64_t id = 0;
  int fd = -1;
  std::string ip, local_ip;
  int port = 0, local_port = 0;
  Phase phase = Phase::kReading;
  InBuffer in;  // received and not yet served
  std::string out;
  size_t out_pos = 0;
  bool out_armed = false;  // EPOLLOUT asked for, the reply not yet all sent
  // Bytes may wait in the socket: the last recv filled its buffer, or data came while the
  // connection was not reading. Its readiness is edge-triggered, so nothing else would tell.
  bool unread = false;
  bool peer_shut = false;  // its sending side ended: a read brings the end at last
  size_t held = 0;         // bytes counted against the budget
  size_t busy_bytes = 0;   // of them, the request being served
  bool close_after = false;
  bool counted = true;  // holds a place in the connection caps
  bool peer_gone = false;
  int requests = 0;
  // Has a different length per phase: idle wait, whole request, or whole reply. It is not looked
  // at while kBusy.
  Clock::time_point deadline;
  RequestFramer framer;
  Conn(size_t max_head, size_t max_body) : framer(max_head, max_body) {}
};

struct HttpFront::Shard {
  size_t index = 0;
  int epoll_fd = -1;
  int wake_fd = -1;
  // Owned by the shard's thread.
  std::map<uint64_t, std::unique_ptr<Conn>> conns;
  uint64_t next_id = 2;                                       // 0 is the listener, 1 the wake-up
  std::vector<char> scratch = std::vector<char>(kReadChunk);  // one recv, before it joins a conn

  utils::Mutex mu;
  std::deque<Done> done GUARDED_BY(mu);
  std::vector<std::unique_ptr<Conn>> handed GUARDED_BY(mu);  // accepted by the first shard
};

HttpFront::HttpFront(std::shared_ptr<RoutedServer> routes, HttpFrontOptions opts)
    : routes_(std::move(routes)), opts_(std::move(opts)) {}

HttpFront::~HttpFront() {
  Stop();
  {
    utils::MutexLock l(&serve_mu_);
    while (serving_) ended_.Wait();
  }
  workers_.reset();
  for (auto& s : shards_) {
    for (auto& [id, c] : s->conns) ::close(c->fd);
    if (s->epoll_fd >= 0) ::close(s->epoll_fd);
    if (s->wake_fd >= 0) ::close(s->wake_fd);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

Result<int> HttpFront::Bind(const std::string& host, int port) {
  if (listen_fd_ >= 0) return Status::Error(kErrHttpListen, "already bound");
  if (port < 0 || port > 65535) {
    return Status::Error(kErrHttpListen, "invalid port " + std::to_string(port));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
      rc != 0) {
    return Status::Error(kErrHttpListen,
                         "listen tcp " + host + ":" + service + ": " + gai_strerror(rc));
  }
  std::string why = "no address";
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) {
      listen_fd_ = fd;
      break;
    }
    why = std::strerror(errno);
    ::close(fd);
  }
  freeaddrinfo(res);
  if (listen_fd_ < 0) {
    return Status::Error(kErrHttpListen, "listen tcp " + host + ":" + service + ": " + why);
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  std::string ip;
  int bound = 0;
  AddressOf(ss, &ip, &bound);

  for (size_t i = 0; i < std::max<size_t>(1, opts_.loops); ++i) {
    auto s = std::make_unique<Shard>();
    s->index = i;
    s->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    s->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const bool ok = s->epoll_fd >= 0 && s->wake_fd >= 0;
    const int err = errno;
    shards_.push_back(std::move(s));
    if (!ok) return Status::Error(kErrHttpListen, std::string("epoll: ") + std::strerror(err));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    epoll_ctl(shards_.back()->epoll_fd, EPOLL_CTL_ADD, shards_.back()->wake_fd, &ev);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenId;
  epoll_ctl(shards_[0]->epoll_fd, EPOLL_CTL_ADD, listen_fd_, &ev);
  if (!opts_.inline_routes) {
    workers_ = std::make_unique<workpool::Pool>(opts_.name, std::max<size_t>(1, opts_.workers), 0);
  }
  return bound;
}

void HttpFront::Stop() {
  if (stopping_.exchange(true)) return;
  for (auto& s : shards_) {
    uint64_t one = 1;
    (void)!::write(s->wake_fd, &one, sizeof one);
  }
}

HttpFront::Counters HttpFront::counters() const {
  return Counters{refused_conns_.load(), refused_bodies_.load(), timed_out_.load(),
                  served_.load(),        plain_.load(),          peak_buffered_.load()};
}

void HttpFront::Serve() {
  {
    utils::MutexLock l(&serve_mu_);
    if (listen_fd_ < 0 || stopping_.load() || serving_) return;
    serving_ = true;
  }
  {
    std::vector<workpool::Thread> loops;
    for (size_t i = 1; i < shards_.size(); ++i) {
      loops.emplace_back(opts_.name + "-loop", [this, s = shards_[i].get()] { Run(*s); });
    }
    Run(*shards_[0]);
    for (auto& t : loops) t.Join();
  }
  // Connections handed to a shard after it had ended.
  for (auto& s : shards_) {
    std::vector<std::unique_ptr<Conn>> left;
    {
      utils::MutexLock l(&s->mu);
      left.swap(s->handed);
    }
    for (auto& c : left) {
      ::close(c->fd);
      Release(*c);
    }
  }
  utils::MutexLock l(&serve_mu_);
  serving_ = false;
  ended_.SignalAll();
}

void HttpFront::Run(Shard& s) {
  std::vector<epoll_event> events(256);
  bool listening = s.index == 0;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (stopping_.load()) {
      if (listening) {
        epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, listen_fd_, nullptr);
        listening = false;
      }
      Adopt(s);
      // Requests in progress finish and write their replies; nothing else is waited for.
      std::vector<uint64_t> idle;
      for (auto& [id, c] : s.conns) {
        if (c->phase == Conn::Phase::kReading) idle.push_back(id);
        if (c->phase == Conn::Phase::kWriting) c->close_after = true;
      }
      for (uint64_t id : idle) Close(s, id);
      if (s.conns.empty()) return;
    } else if (s.index == 0 && !listening && now >= accept_paused_until_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenId;
      epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, listen_fd_, &ev);
      listening = true;
    }
    int n = epoll_wait(s.epoll_fd, events.data(), static_cast<int>(events.size()),
                       NextTimeoutMs(s, now));
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kListenId) {
        Accept(s);
        if (!stopping_.load() && Clock::now() < accept_paused_until_) {
          epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, listen_fd_, nullptr);
          listening = false;
        }
        continue;
      }
      if (id == kWakeId) {
        uint64_t v;
        while (::read(s.wake_fd, &v, sizeof v) > 0) {
        }
        Adopt(s);
        TakeDone(s);
        continue;
      }
      auto it = s.conns.find(id);
      if (it == s.conns.end()) continue;
      Conn& c = *it->second;
      const uint32_t e = events[i].events;
      if (c.phase == Conn::Phase::kBusy) {
        // A peer gone while its request runs: its reply is dropped when ready. (A peer that
        // only shut its sending side still gets its reply.)
        if (e & (EPOLLHUP | EPOLLERR)) {
          c.peer_gone = true;
          epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
        } else {
          c.unread = true;
          c.peer_shut = c.peer_shut || (e & EPOLLRDHUP) != 0;
        }
        continue;
      }
      if (c.phase == Conn::Phase::kWriting) {
        if (e & (EPOLLHUP | EPOLLERR)) {
          Close(s, id);
          continue;
        }
        if (e & (EPOLLIN | EPOLLRDHUP)) c.unread = true;
        c.peer_shut = c.peer_shut || (e & EPOLLRDHUP) != 0;
        Write(s, c);
        continue;
      }
      c.peer_shut = c.peer_shut || (e & EPOLLRDHUP) != 0;
      OnReadable(s, c);
    }
    Expire(s, Clock::now());
  }
}

int HttpFront::NextTimeoutMs(const Shard& s, Clock::time_point now) const {
  Clock::time_point next = now + std::chrono::seconds(1);
  for (const auto& [id, c] : s.conns) {
    if (c->phase != Conn::Phase::kBusy) next = std::min(next, c->deadline);
  }
  if (s.index == 0 && accept_paused_until_ > now) next = std::min(next, accept_paused_until_);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<int64_t>(ms + 1, 0, 1000));
}

void HttpFront::Expire(Shard& s, Clock::time_point now) {
  std::vector<uint64_t> late;
  for (const auto& [id, c] : s.conns) {
    if (c->phase != Conn::Phase::kBusy && now >= c->deadline) late.push_back(id);
  }
  for (uint64_t id : late) {
    Conn& c = *s.conns[id];
    timed_out_.fetch_add(1);
    if (c.phase == Conn::Phase::kReading && c.framer.started()) {
      // A request begun and not finished in time is told so, once, without waiting.
      std::string r = PlainReply(408);
      (void)!::send(c.fd, r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    Close(s, id);
  }
}

void HttpFront::Accept(Shard& s) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd =
        accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: leave the backlog alone for a moment instead of spinning.
        accept_paused_until_ = Clock::now() + std::chrono::milliseconds(100);
      }
      return;
    }
    std::string ip;
    int port = 0;
    AddressOf(ss, &ip, &port);
    bool admitted = false;
    if (!stopping_.load()) {
      utils::MutexLock l(&admit_mu_);
      size_t& mine = per_client_[ip];
      if (open_ < opts_.max_conns && mine < opts_.max_conns_per_client) {
        ++mine;
        ++open_;
        admitted = true;
      } else if (mine == 0) {
        per_client_.erase(ip);
      }
    }
    if (!admitted) {
      refused_conns_.fetch_add(1);
      std::string r = PlainReply(stopping_.load() ? 503 : 429);
      (void)!::send(fd, r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>(opts_.max_head_bytes, opts_.max_body_bytes);
    c->fd = fd;
    c->ip = ip;
    c->port = port;
    sockaddr_storage ls{};
    socklen_t llen = sizeof ls;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ls), &llen) == 0) {
      AddressOf(ls, &c->local_ip, &c->local_port);
    }
    c->deadline = Clock::now() + opts_.idle_timeout;
    Shard& to = *shards_[next_shard_++ % shards_.size()];
    {
      utils::MutexLock l(&to.mu);
      to.handed.push_back(std::move(c));
    }
    if (&to == &s) {
      Adopt(s);
    } else {
      uint64_t v = 1;
      (void)!::write(to.wake_fd, &v, sizeof v);
    }
  }
}

void HttpFront::Adopt(Shard& s) {
  std::vector<std::unique_ptr<Conn>> handed;
  {
    utils::MutexLock l(&s.mu);
    handed.swap(s.handed);
  }
  for (auto& c : handed) {
    c->id = s.next_id++;
    epoll_event ev{};
    ev.events = kReadEvents;
    ev.data.u64 = c->id;
    epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, c->fd, &ev);
    s.conns.emplace(c->id, std::move(c));
  }
}

void HttpFront::Interest(Shard& s, Conn& c, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  epoll_ctl(s.epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
}

void HttpFront::Hold(Conn& c, int64_t delta) {
  if (delta < 0) {
    const size_t d = std::min(c.held, static_cast<size_t>(-delta));
    c.held -= d;
    buffered_.fetch_sub(d);
    return;
  }
  c.held += static_cast<size_t>(delta);
  const size_t now = buffered_.fetch_add(static_cast<size_t>(delta)) + static_cast<size_t>(delta);
  uint64_t peak = peak_buffered_.load();
  while (now > peak && !peak_buffered_.compare_exchange_weak(peak, now)) {
  }
}

void HttpFront::Release(Conn& c) {
  utils::MutexLock l(&admit_mu_);
  ReleaseLocked(c);
}

void HttpFront::ReleaseLocked(Conn& c) {
  if (!c.counted) return;
  c.counted = false;
  --open_;
  auto pc = per_client_.find(c.ip);
  if (pc != per_client_.end() && --pc->second == 0) per_client_.erase(pc);
}

ssize_t HttpFront::SendLast(Conn& c) {
  // Accept takes the same lock: a client that reconnects as soon as it reads the end of the
  // reply finds the place freed, whichever loop accepts it.
  utils::MutexLock l(&admit_mu_);
  ssize_t n =
      ::send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0 && c.out_pos + static_cast<size_t>(n) == c.out.size()) ReleaseLocked(c);
  return n;
}

void HttpFront::Close(Shard& s, uint64_t id) {
  auto it = s.conns.find(id);
  if (it == s.conns.end()) return;
  Conn& c = *it->second;
  Hold(c, -static_cast<int64_t>(c.held));
  epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
  // Bytes left unread would make the close a reset, which can destroy the refusal just sent
  // before the client reads it: take what has arrived (a little at most) first.
  char scratch[4096];
  for (int i = 0; i < 64 && ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(c.fd);
  Release(c);
  s.conns.erase(it);
}

void HttpFront::OnReadable(Shard& s, Conn& c) {
  const size_t cap = MaxRequestBytes(opts_);
  c.unread = false;
  for (;;) {
    if (c.in.size() >= cap) {
      refused_bodies_.fetch_add(1);
      return StartWrite(s, c, PlainReply(413), true);
    }
    // The bytes one recv may bring are taken from the budget before it, so that loops reading
    // at once cannot pass it together.
    const size_t want = std::min(kReadChunk, cap - c.in.size());
    size_t cur = buffered_.load();
    do {
      if (cur + want > opts_.max_buffered_bytes) {
        refused_bodies_.fetch_add(1);
        return StartWrite(s, c, PlainReply(503), true);
      }
    } while (!buffered_.compare_exchange_weak(cur, cur + want));
    // Into the loop's scratch buffer: growing `in` by a whole chunk would zero it each time.
    ssize_t n = ::recv(c.fd, s.scratch.data(), want, 0);
    buffered_.fetch_sub(want);
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return Close(s, c.id);
      }
      if (errno == EINTR) continue;
      break;
    }
    if (!c.in.Append(s.scratch.data(), static_cast<size_t>(n))) {
      refused_bodies_.fetch_add(1);
      return StartWrite(s, c, PlainReply(503), true);
    }
    Hold(c, n);
    // A short read took all there was, but the end of the stream, if it came, is still to read.
    c.unread = static_cast<size_t>(n) == want || c.peer_shut;
    if (!c.framer.started()) c.deadline = Clock::now() + opts_.request_deadline;
    RequestFramer::State st = c.framer.Feed(c.in.view());
    if (st == RequestFramer::State::kBad) {
      refused_bodies_.fetch_add(1);
      return StartWrite(s, c, PlainReply(c.framer.status()), true);
    }
    if (st == RequestFramer::State::kDone) return Dispatch(s, c, c.framer.length());
    if (c.framer.wants_continue()) {
      c.framer.set_continued();
      (void)!::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
}

// A request answered later: what the second run of the routes needs. Dropped unanswered once
// taken, it answers 500, so that its connection and the front's end are not held forever.
class HttpFront::Slot : public RoutedServer::Later {
 public:
  Slot(HttpFront* front, Shard* shard, const Conn& c, std::shared_ptr<const InBuffer> request,
       std::shared_ptr<const RoutedServer::PlainRequest> plain, bool close)
      : front_(front),
        shard_(shard),
        id_(c.id),
        request_(std::move(request)),
        plain_(std::move(plain)),
        fd_(c.fd),
        ip_(c.ip),
        port_(c.port),
        local_ip_(c.local_ip),
        local_port_(c.local_port),
        close_(close) {}
  ~Slot() override {
    if (taken_ && !answered_.exchange(true)) {
      front_->Finish(*shard_, id_, PlainReply(500), true, true);
    }
  }

  void Take() { taken_ = true; }
  bool taken() const { return taken_; }

  void Answer(const RoutedServer::Fill& fill) override {
    if (answered_.exchange(true)) return;
    if (plain_) {
      std::string reply;
      bool closed = close_;
      tl_fill = &fill;
      front_->routes_->ServePlain(*plain_, close_, &reply, &closed);
      tl_fill = nullptr;
      front_->Finish(*shard_, id_, std::move(reply), true, closed || close_);
      return;
    }
    BufferStream strm(request_->view(), fd_, ip_, port_, local_ip_, local_port_);
    bool closed = close_;
    tl_fill = &fill;
    bool ok = front_->routes_->Process(strm, close_, &closed);
    tl_fill = nullptr;
    // The front waits for this reply before it ends, so it is still there; it is not
    // touched once the reply is handed over.
    front_->Finish(*shard_, id_, strm.TakeOut(), ok, closed || close_);
  }

 private:
  HttpFront* front_;
  Shard* shard_;
  uint64_t id_;
  std::shared_ptr<const InBuffer> request_;                  // for httplib's road
  std::shared_ptr<const RoutedServer::PlainRequest> plain_;  // or the plain one
  int fd_;
  std::string ip_;
  int port_;
  std::string local_ip_;
  int local_port_;
  bool close_;
  bool taken_ = false;  // the loop's thread only, before the slot is handed out
  std::atomic<bool> answered_{false};
};

void HttpFront::Finish(Shard& s, uint64_t id, std::string out, bool ok, bool closed) {
  // The continue line went out while the body was read.
  while (std::string_view(out).starts_with(kContinue)) out.erase(0, kContinue.size());
  if (!ok && out.empty()) {
    out = PlainReply(400);
    closed = true;
  }
  utils::MutexLock l(&s.mu);
  s.done.push_back(Done{id, std::move(out), closed});
  // Under the lock: the front cannot end between the reply's queueing and its wake-up.
  uint64_t one = 1;
  (void)!::write(s.wake_fd, &one, sizeof one);
}

void HttpFront::Dispatch(Shard& s, Conn& c, size_t length) {
  // The request leaves with its buffer; a pipelined next one stays, counted, for later.
  InBuffer rest;
  if (length < c.in.size() && !c.in.Split(length, &rest)) {
    refused_bodies_.fetch_add(1);
    return StartWrite(s, c, PlainReply(503), true);
  }
  auto request = std::make_shared<const InBuffer>(std::exchange(c.in, std::move(rest)));
  c.phase = Conn::Phase::kBusy;
  ++c.requests;
  c.busy_bytes = length;  // held until the reply is ready
  served_.fetch_add(1);
  const bool close =
      stopping_.load() || c.requests >= static_cast<int>(opts_.max_requests_per_conn);
  if (opts_.inline_routes && opts_.plain_requests && !c.framer.chunked()) {
    auto plain = std::make_shared<RoutedServer::PlainRequest>();
    RoutedServer::Peer peer{c.fd, c.ip, c.port, c.local_ip, c.local_port};
    if (routes_->ReadPlain(request->view(), c.framer.head_length(), peer, plain.get())) {
      request.reset();  // the parsed request holds what is needed of it
      plain_.fetch_add(1, std::memory_order_relaxed);
      DeferContext ctx;
      auto slot = std::make_shared<Slot>(this, &s, c, nullptr, plain, close);
      ctx.slot = slot;
      std::string reply;
      bool closed = close;
      tl_defer = &ctx;
      routes_->ServePlain(*plain, close, &reply, &closed);
      tl_defer = nullptr;
      if (ctx.taken) {
        slot->Take();
        return;
      }
      Finish(s, c.id, std::move(reply), true, closed || close);
      return;
    }
  }
  if (opts_.inline_routes) {
    DeferContext ctx;
    auto slot = std::make_shared<Slot>(this, &s, c, request, nullptr, close);
    ctx.slot = slot;
    BufferStream strm(request->view(), c.fd, c.ip, c.port, c.local_ip, c.local_port);
    bool closed = close;
    tl_defer = &ctx;
    bool ok = routes_->Process(strm, close, &closed);
    tl_defer = nullptr;
    if (ctx.taken) {
      slot->Take();
      return;
    }
    // Answered now, the reply still goes through the done list: writing it here could frame
    // and run a pipelined request from inside this one.
    Finish(s, c.id, strm.TakeOut(), ok, closed || close);
    return;
  }
  auto job = [this, sh = &s, id = c.id, fd = c.fd, ip = c.ip, port = c.port, lip = c.local_ip,
              lport = c.local_port, request = std::move(request), close] {
    BufferStream strm(request->view(), fd, ip, port, lip, lport);
    bool closed = close;
    bool ok = routes_->Process(strm, close, &closed);
    Finish(*sh, id, strm.TakeOut(), ok, closed || close);
  };
  workers_->Submit(std::move(job));
}

void HttpFront::TakeDone(Shard& s) {
  std::deque<Done> done;
  {
    utils::MutexLock l(&s.mu);
    done.swap(s.done);
  }
  for (Done& d : done) {
    auto it = s.conns.find(d.id);
    if (it == s.conns.end()) continue;
    Conn& c = *it->second;
    Hold(c, -static_cast<int64_t>(c.busy_bytes));
    c.busy_bytes = 0;
    if (c.peer_gone) {
      Close(s, d.id);
      continue;
    }
    StartWrite(s, c, std::move(d.reply), d.close);
  }
}

void HttpFront::StartWrite(Shard& s, Conn& c, std::string reply, bool close) {
  c.phase = Conn::Phase::kWriting;
  c.close_after = c.close_after || close;
  c.out = std::move(reply);
  c.out_pos = 0;
  Hold(c, static_cast<int64_t>(c.out.size()));
  c.deadline = Clock::now() + opts_.write_deadline;
  Write(s, c);  // most replies go out at once; EPOLLOUT is asked for only when they do not
}

void HttpFront::Write(Shard& s, Conn& c) {
  while (c.out_pos < c.out.size()) {
    // The reply that ends its connection gives up its place in the caps as it goes out.
    ssize_t n = c.close_after || stopping_.load()
                    ? SendLast(c)
                    : ::send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!c.out_armed) {
          c.out_armed = true;
          Interest(s, c, kReadEvents | EPOLLOUT);  // brings us back
        }
        return;
      }
      return Close(s, c.id);
    }
    c.out_pos += static_cast<size_t>(n);
  }
  AfterWrite(s, c);
}

void HttpFront::AfterWrite(Shard& s, Conn& c) {
  Hold(c, -static_cast<int64_t>(c.out.size()));
  std::string().swap(c.out);
  c.out_pos = 0;
  if (c.close_after || stopping_.load()) return Close(s, c.id);
  c.phase = Conn::Phase::kReading;
  c.framer.Reset();
  c.deadline = Clock::now() + opts_.idle_timeout;
  if (std::exchange(c.out_armed, false)) Interest(s, c, kReadEvents);
  if (!c.in.empty()) {
    // A request that came behind the last one is framed at once.
    c.deadline = Clock::now() + opts_.request_deadline;
    RequestFramer::State st = c.framer.Feed(c.in.view());
    if (st == RequestFramer::State::kBad) {
      refused_bodies_.fetch_add(1);
      return StartWrite(s, c, PlainReply(c.framer.status()), true);
    }
    if (st == RequestFramer::State::kDone) return Dispatch(s, c, c.framer.length());
  }
  if (c.unread) OnReadable(s, c);
}

namespace http_front_internal {

std::string ServeBuffered(RoutedServer& routes, std::string_view bytes, size_t head_len,
                          const RoutedServer::Peer& peer, bool plain,
                          const RoutedServer::Fill& fill) {
  // The slot a deferring route takes: the second run, as the front's Slot makes it.
  class Once : public RoutedServer::Later {
   public:
    Once(RoutedServer& routes, std::string_view bytes, const RoutedServer::Peer& peer,
         const RoutedServer::PlainRequest* plain)
        : routes_(routes), bytes_(bytes), peer_(peer), plain_(plain) {}
    void Answer(const RoutedServer::Fill& fill) override {
      tl_fill = &fill;
      if (plain_ != nullptr) {
        bool closed = false;
        routes_.ServePlain(*plain_, false, &reply, &closed);
      } else {
        BufferStream strm(bytes_, peer_.fd, peer_.ip, peer_.port, peer_.local_ip, peer_.local_port);
        bool closed = false;
        routes_.Process(strm, false, &closed);
        reply = strm.TakeOut();
      }
      tl_fill = nullptr;
    }
    std::string reply;

   private:
    RoutedServer& routes_;
    std::string_view bytes_;
    const RoutedServer::Peer& peer_;
    const RoutedServer::PlainRequest* plain_;
  };
  RoutedServer::PlainRequest p;
  const bool plain_road = plain && routes.ReadPlain(bytes, head_len, peer, &p);
  auto slot = std::make_shared<Once>(routes, bytes, peer, plain_road ? &p : nullptr);
  DeferContext ctx;
  ctx.slot = slot;
  std::string reply;
  tl_defer = &ctx;
  if (plain_road) {
    bool closed = false;
    routes.ServePlain(p, false, &reply, &closed);
  } else {
    BufferStream strm(bytes, peer.fd, peer.ip, peer.port, peer.local_ip, peer.local_port);
    bool closed = false;
    routes.Process(strm, false, &closed);
    reply = strm.TakeOut();
  }
  tl_defer = nullptr;
  if (!ctx.taken) return reply;
  slot->Answer(fill);
  return std::move(slot->reply);
}

}  // namespace http_front_internal

}  // namespace qchain::rpc
