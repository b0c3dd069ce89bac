/*
 * Opens TCP connections by dialling or accepting, and reads and writes length-prefixed frames over
 * connections and streams. DialTcp and TcpListener::Accept both wrap a nonblocking descriptor in a
 * TcpConn, which at first tries the socket directly and polls until the deadline when it would
 * block. Attach moves its writes to a second mode: what the socket takes goes out at once, the
 * rest joins a queue that Flush drains, and WaitRoom lets a writer hold back until that queue has
 * shrunk. Reads stay direct in both modes. The frame readers check the announced length before
 * they take memory for the payload.
 */
#include "bcs/network/p2pv2/host/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "bcs/network/p2pv2/host/stream.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::p2pv2::host {

namespace {

// Milliseconds until `d` for poll: -1 for none, 0 when passed.
int PollTimeout(Deadline d) {
  if (d == kNoDeadline) return -1;
  auto now = Clock::now();
  if (d <= now) return 0;
  // The cast rounds down, so one is added: with 0.4 ms left this gives 1, where 0 would read as a
  // passed deadline. The cap below keeps the value within int; callers loop, so a capped wait
  // merely resumes.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d - now).count() + 1;
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// Reads errno, so it must run before another call, such as close, can overwrite it.
Status Errno(std::string_view what) {
  return Status::Error(kErrIO, std::string(what) + ": " + std::strerror(errno));
}

// A family other than AF_INET is read as IPv6. The address bytes stay in network order; only the
// port is converted.
Multiaddr AddrOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return Multiaddr::FromTcp(std::string(reinterpret_cast<const char*>(&a->sin_addr), 4),
                              ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  return Multiaddr::FromTcp(std::string(reinterpret_cast<const char*>(&a->sin6_addr), 16),
                            ntohs(a->sin6_port));
}

// Returns the length that bind and connect need for the family. e.ip must hold 4 bytes for AF_INET
// and 16 otherwise, since that many are copied unchecked.
socklen_t SockaddrOf(const Multiaddr::TcpEndpoint& e, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof *ss);
  if (e.family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(e.port);
    std::memcpy(&a->sin_addr, e.ip.data(), 4);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(e.port);
  std::memcpy(&a->sin6_addr, e.ip.data(), 16);
  return sizeof *a;
}

// Bytes a socket's queue may hold beyond what writers waiting for room leave: replies to a peer
// that sends without reading what it is sent (pings, stream opens) stop there.
constexpr size_t kQueueHardBound = 16 << 20;

// Owns its descriptor from construction to destruction. Close only shuts the socket down, so a
// thread still inside recv or poll never meets a descriptor number reused for something else.
class TcpConn final : public Conn, public Socket {
 public:
  explicit TcpConn(int fd) : fd_(fd) {
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = AddrOf(ss);
    // getsockname wrote the actual length into len, so it is reset to the full buffer size for the
    // next call.
    len = sizeof ss;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) remote_ = AddrOf(ss);
  }
  ~TcpConn() override { ::close(fd_); }

  // Returns between 1 and n bytes, so callers needing an exact count use ReadFull. n must be
  // positive, because a zero-length recv returns 0, which is taken for the end of the stream. Data
  // already received is returned even when the deadline has passed.
  Result<size_t> Read(char* buf, size_t n, Deadline deadline) override {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return Status(kErrClosed);
      ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
      if (r > 0) return static_cast<size_t>(r);
      // The shutdown done by Close also makes recv return 0; the flag tells that local close from
      // the peer's end of stream.
      if (r == 0) return closed_.load() ? Status(kErrClosed) : Status(kErrEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Errno("recv");
      QC_RETURN_IF_ERROR(Wait(POLLIN, deadline));
    }
  }

  Status Write(std::string_view data, Deadline deadline) override {
    // Once attached, a write never waits and its deadline is not used; WaitRoom is where a writer
    // waits.
    if (attached_.load(std::memory_order_acquire)) return Queue(data, {});
    while (!data.empty()) {
      if (closed_.load(std::memory_order_acquire)) return Status(kErrClosed);
      // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a
      // SIGPIPE, which by default ends the process.
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Errno("send");
      QC_RETURN_IF_ERROR(Wait(POLLOUT, deadline));
    }
    return Status::OK();
  }

  // Hands both parts to one sendmsg, so a header and its body need no joining copy. SendSome
  // advances v, so each round continues at the first unsent byte.
  Status WriteParts(std::string_view head, std::string_view body, Deadline deadline) override {
    if (attached_.load(std::memory_order_acquire)) return Queue(head, body);
    iovec v[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<char*>(body.data()), body.size()}};
    while (v[0].iov_len + v[1].iov_len > 0) {
      if (closed_.load(std::memory_order_acquire)) return Status(kErrClosed);
      Result<size_t> sent = SendSome(v);
      if (!sent.ok()) return sent.status();
      if (*sent == 0) QC_RETURN_IF_ERROR(Wait(POLLOUT, deadline));
    }
    return Status::OK();
  }

  void Close() override {
    // The first caller does the work. Setting the flag before taking out_mu_ means that a Queue
    // call which gets the lock later refuses its data, so nothing enters the queue after it is
    // cleared.
    if (closed_.exchange(true)) return;
    {
      utils::MutexLock l(&out_mu_);
      // What is queued goes out as far as the socket takes it now, as a write done before the
      // close would have.
      if (!out_.empty()) {
        iovec v[2] = {{out_.data(), out_.size()}, {nullptr, 0}};
        (void)SendSome(v);
      }
      out_.clear();
      // Wakes the writers in WaitRoom, which then find closed_ set.
      room_.SignalAll();
    }
    ::shutdown(fd_, SHUT_RDWR);
  }
  const Multiaddr& LocalAddr() const override { return local_; }
  const Multiaddr& RemoteAddr() const override { return remote_; }
  Socket* socket() override { return this; }

  // Socket
  int fd() const override { return fd_; }
  // Sets the epoll descriptor and token before publishing attached_. A write that tested the flag
  // earlier still sends straight to the socket, so no write may be under way during this call.
  void Attach(int epoll_fd, uint64_t token) override {
    utils::MutexLock l(&out_mu_);
    epoll_fd_ = epoll_fd;
    token_ = token;
    attached_.store(true, std::memory_order_release);
  }
  void Flush() override {
    utils::MutexLock l(&out_mu_);
    while (!out_.empty()) {
      iovec v[2] = {{out_.data(), out_.size()}, {nullptr, 0}};
      Result<size_t> sent = SendSome(v);
      if (!sent.ok()) {
        out_.clear();  // the reader sees the error and ends the connection
        break;
      }
      if (*sent == 0) break;
      out_.erase(0, *sent);
    }
    // Write events stay on only while bytes remain. The registration is level-triggered, so an
    // idle writable socket would otherwise report an event on each wait.
    Watch(!out_.empty());
    room_.SignalAll();
  }
  // `room` is a limit on the queued bytes, not an amount of free space: 1 waits for an empty
  // queue, 65536 for fewer than 65536 queued bytes, and 0 is never met. The size is tested before
  // the deadline, so an expired deadline still succeeds when the queue is short enough.
  Status WaitRoom(size_t room, Deadline deadline) override {
    utils::MutexLock l(&out_mu_);
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return Status(kErrClosed);
      if (out_.size() < room) return Status::OK();
      if (Clock::now() >= deadline) return Status(kErrDeadline);
      if (deadline == kNoDeadline) {
        room_.Wait();
      } else {
        room_.WaitUntil(deadline);
      }
    }
  }

 private:
  // Sends what the socket takes of v (advanced past it) without waiting: the bytes sent, 0 when
  // it takes none now.
  Result<size_t> SendSome(iovec (&v)[2]) {
    msghdr m{};
    m.msg_iov = v[0].iov_len > 0 ? v : v + 1;
    m.msg_iovlen = v[0].iov_len > 0 ? 2 : 1;
    for (;;) {
      ssize_t r = ::sendmsg(fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r >= 0) {
        auto sent = static_cast<size_t>(r);
        // Spreads the count over the parts in order: with a head of 10, a body of 100 and 30 sent,
        // the head drops to 0 and the body to 80.
        for (iovec& e : v) {
          size_t k = std::min(sent, e.iov_len);
          e.iov_base = static_cast<char*>(e.iov_base) + k;
          e.iov_len -= k;
          sent -= k;
        }
        return static_cast<size_t>(r);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
      return Errno("sendmsg");
    }
  }

  // Attached: sends what the socket takes now and queues the rest, in order after the queue.
  Status Queue(std::string_view head, std::string_view body) {
    utils::MutexLock l(&out_mu_);
    if (closed_.load(std::memory_order_acquire)) return Status(kErrClosed);
    // Only an empty queue allows a direct send; otherwise the new bytes would overtake older ones.
    if (out_.empty()) {
      iovec v[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
      QC_RETURN_IF_ERROR(SendSome(v).status());
      head = std::string_view(static_cast<const char*>(v[0].iov_base), v[0].iov_len);
      body = std::string_view(static_cast<const char*>(v[1].iov_base), v[1].iov_len);
      if (head.empty() && body.empty()) return Status::OK();
    }
    // The data is refused whole rather than queued in part. If the queue was empty, some of it may
    // already have been sent above, so a failed call cannot simply be repeated.
    if (out_.size() + head.size() + body.size() > kQueueHardBound) {
      return Status::Error(kErrIO, "peer does not read what it is sent");
    }
    const bool was_empty = out_.empty();
    out_.append(head).append(body);
    // A queue that already held bytes has write events on, so only the step from empty to filled
    // needs the system call.
    if (was_empty) Watch(true);
    return Status::OK();
  }

  // Asks the loop for write events while the queue holds bytes.
  void Watch(bool writes) REQUIRES(out_mu_) {
    // EPOLL_CTL_MOD replaces the whole registration, so the read events and the token are given
    // again each time. It needs a descriptor already added to the epoll set.
    if (epoll_fd_ < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (writes ? EPOLLOUT : 0u);
    ev.data.u64 = token_;
    (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd_, &ev);
  }

  Status Wait(short events, Deadline deadline) {
    pollfd p{fd_, events, 0};
    for (;;) {
      int t = PollTimeout(deadline);
      if (t == 0) return Status(kErrDeadline);
      int r = ::poll(&p, 1, t);
      // poll also returns for an error or a hang-up; the caller's next recv or send then reports
      // what happened.
      if (r > 0) return Status::OK();
      if (r == 0) {
        if (Clock::now() >= deadline) return Status(kErrDeadline);
        continue;
      }
      if (errno != EINTR) return Errno("poll");
    }
  }

  const int fd_;
  std::atomic<bool> closed_{false};
  Multiaddr local_, remote_;
  std::atomic<bool> attached_{false};
  utils::Mutex out_mu_;
  utils::CondVar room_{&out_mu_};
  // Bytes accepted from writers that the kernel has not taken yet, oldest first.
  std::string out_ GUARDED_BY(out_mu_);
  int epoll_fd_ GUARDED_BY(out_mu_) = -1;
  uint64_t token_ GUARDED_BY(out_mu_) = 0;
};

}  // namespace

// Fallback for connections without a gathered write: one copy keeps both parts in a single Write.
Status Conn::WriteParts(std::string_view head, std::string_view body, Deadline deadline) {
  std::string both;
  both.reserve(head.size() + body.size());
  both.append(head).append(body);
  return Write(both, deadline);
}

// On an error, including an end of stream halfway, buf may be partly filled and the count is lost.
Status ReadFull(Conn& c, char* buf, size_t n, Deadline deadline) {
  while (n > 0) {
    QC_ASSIGN_OR_RETURN(size_t got, c.Read(buf, n, deadline));
    buf += got;
    n -= got;
  }
  return Status::OK();
}

Result<std::unique_ptr<Conn>> DialTcp(const Multiaddr& addr, Deadline deadline) {
  QC_ASSIGN_OR_RETURN(Multiaddr::TcpEndpoint e, addr.Tcp());
  int fd = ::socket(e.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errno("socket");
  sockaddr_storage ss;
  socklen_t len = SockaddrOf(e, &ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      Status st = Errno("connect " + addr.ToString());
      ::close(fd);
      return st;
    }
    // A nonblocking connect finishes in the background, and the socket turns writable when it is
    // done. Until TcpConn takes fd over, each failing path has to close it.
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      int t = PollTimeout(deadline);
      int r = t == 0 ? 0 : ::poll(&p, 1, t);
      if (r > 0) break;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 && Clock::now() < deadline) continue;
      ::close(fd);
      return Status::Error(kErrDeadline, "connect " + addr.ToString());
    }
    // Writable only means that the attempt ended; SO_ERROR tells whether it succeeded or, for
    // example, was refused.
    int err = 0;
    socklen_t el = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) {
      ::close(fd);
      return Status::Error(kErrIO, "connect " + addr.ToString() + ": " + std::strerror(err));
    }
  }
  return std::unique_ptr<Conn>(new TcpConn(fd));
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const Multiaddr& addr) {
  QC_ASSIGN_OR_RETURN(Multiaddr::TcpEndpoint e, addr.Tcp());
  std::unique_ptr<TcpListener> l(new TcpListener());
  l->fd_ = ::socket(e.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l->fd_ < 0) return Errno("socket");
  int one = 1;
  // Lets a restarted node bind its port while old connections linger in TIME_WAIT.
  setsockopt(l->fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 wildcard listener off the IPv4 side, so an IPv4 listener can hold the same port.
  if (e.family == AF_INET6) setsockopt(l->fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage ss;
  socklen_t len = SockaddrOf(e, &ss);
  if (::bind(l->fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Errno("listen " + addr.ToString());
  }
  if (::listen(l->fd_, 128) != 0) return Errno("listen " + addr.ToString());
  if (::pipe2(l->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Errno("pipe");
  len = sizeof ss;
  // Reads the bound address back, which gives the real port when port 0 was requested.
  getsockname(l->fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  l->local_ = AddrOf(ss);
  return l;
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

// The byte is never read, so the pipe stays readable and both a waiting Accept and later ones
// return kErrClosed. The descriptors stay open until the destructor.
void TcpListener::Close() {
  char c = 1;
  if (wake_[1] >= 0) (void)!::write(wake_[1], &c, 1);
}

Result<std::unique_ptr<Conn>> TcpListener::Accept() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errno("poll");
    }
    // Tested before accepting, so a close wins over connections still pending.
    if (p[1].revents != 0) return Status(kErrClosed);
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return std::unique_ptr<Conn>(new TcpConn(fd));
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
    // The pending connection keeps fd_ readable, so retrying at once would loop. The pause polls
    // the wake pipe, which lets Close cut it short.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors: back off instead of spinning.
      ::poll(&p[1], 1, 100);
      continue;
    }
    return Errno("accept");
  }
}

Status WriteVarintFrame(Conn& c, std::string_view payload, Deadline deadline) {
  std::string buf;
  // A 64-bit length takes at most 10 varint bytes, at 7 bits each.
  buf.reserve(payload.size() + 10);
  PutUvarint(&buf, payload.size());
  buf += payload;
  return c.Write(buf, deadline);
}

namespace {

// Reads `len` bytes into *out, growing it by what arrives (at most 64 KiB ahead).
template <typename Reader>
Status ReadGrowing(Reader&& read_some, size_t len, std::string* out) {
  // A large announced length costs memory only as data arrives. For 100 KiB the first read asks
  // for 64 KiB; if 10 KiB come, the string shrinks to 10 KiB and the next read asks for 64 KiB
  // again.
  out->clear();
  while (out->size() < len) {
    size_t want = std::min<size_t>(len - out->size(), 64 << 10);
    size_t old = out->size();
    out->resize(old + want);
    Result<size_t> got = read_some(out->data() + old, want);
    if (!got.ok()) {
      Status st = got.status();
      return st.Is(kErrEOF) ? Status::Error(kErrEOF, "truncated frame") : st;
    }
    out->resize(old + *got);
  }
  return Status::OK();
}

// Reads the length one byte at a time, so nothing past this frame is consumed. An end of stream
// here is passed on as it is, without the "truncated frame" text of ReadGrowing.
template <typename Reader>
Result<std::string> ReadVarintFrameWith(Reader&& read_some, size_t max_len) {
  uint64_t len = 0;
  for (int i = 0;; ++i) {
    // Nine bytes carry 63 bits, so the shift below stays at 56 or less.
    if (i == 9) return Status::Error(kErrProtocol, "frame length varint too long");
    char c = 0;
    QC_ASSIGN_OR_RETURN(size_t got, read_some(&c, 1));
    (void)got;
    // Low groups come first: AC 02 gives 44 + (2 << 7) = 300.
    len |= uint64_t{static_cast<uint8_t>(c) & 0x7Fu} << (7 * i);
    if ((static_cast<uint8_t>(c) & 0x80) == 0) break;
  }
  if (len > max_len) {
    return Status::Error(kErrFrameTooLarge,
                         std::to_string(len) + " > " + std::to_string(max_len) + " bytes");
  }
  std::string out;
  QC_RETURN_IF_ERROR(ReadGrowing(read_some, static_cast<size_t>(len), &out));
  return out;
}

}  // namespace

// The deadline is a point in time shared by all reads of the frame, so a peer that trickles bytes
// cannot extend it.
Result<std::string> ReadVarintFrame(Conn& c, size_t max_len, Deadline deadline) {
  return ReadVarintFrameWith([&](char* b, size_t n) { return c.Read(b, n, deadline); }, max_len);
}

Result<std::string> ReadU32Frame(Conn& c, size_t max_len, Deadline deadline) {
  unsigned char h[4];
  QC_RETURN_IF_ERROR(ReadFull(c, reinterpret_cast<char*>(h), 4, deadline));
  // Big-endian: 00 00 01 2C gives 300. The bytes are widened to unsigned first, since a top byte
  // of 0x80 or more would not fit a signed int after the shift.
  uint32_t len = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
  if (len > max_len) {
    return Status::Error(kErrFrameTooLarge,
                         std::to_string(len) + " > " + std::to_string(max_len) + " bytes");
  }
  std::string out;
  QC_RETURN_IF_ERROR(
      ReadGrowing([&](char* b, size_t n) { return c.Read(b, n, deadline); }, len, &out));
  return out;
}

// Same loop as for a Conn, but without a deadline argument.
Status ReadFull(Stream& s, char* buf, size_t n) {
  while (n > 0) {
    QC_ASSIGN_OR_RETURN(size_t got, s.Read(buf, n));
    buf += got;
    n -= got;
  }
  return Status::OK();
}

Status WriteVarintFrame(Stream& s, std::string_view payload) {
  std::string buf;
  buf.reserve(payload.size() + 10);
  PutUvarint(&buf, payload.size());
  buf += payload;
  return s.Write(buf);
}

Result<std::string> ReadVarintFrame(Stream& s, size_t max_len) {
  return ReadVarintFrameWith([&](char* b, size_t n) { return s.Read(b, n); }, max_len);
}

}  // namespace qchain::p2pv2::host
