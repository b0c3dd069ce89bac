// Byte connections under the host: raw TCP, the secured channel over it, the security
// transports that make one from the other, and the length-prefixed frames the protocols use.
//
// Thread model: one reader and one writer may use a connection at once (they do not share
// state); Close may come from any thread and wakes both. Every call takes a deadline; a write
// past it fails with kErrDeadline and leaves the connection unusable for framed protocols. A
// read with kNoWait takes what has arrived and fails with kErrDeadline when nothing has: the
// secured channels keep a frame they have only part of and go on with it at the next read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bcs/network/p2pv2/host/errors.h"
#include "bcs/network/p2pv2/host/multiaddr.h"
#include "bcs/network/p2pv2/host/peer.h"

namespace qchain::p2pv2::host {

// A deadline already passed: the call does not wait.
inline constexpr Deadline kNoWait = Deadline::min();

// The TCP socket under a connection, as the host's reactor drives it once the connection is
// upgraded. Safe from any thread.
class Socket {
 public:
  virtual ~Socket() = default;
  virtual int fd() const = 0;
  // From now on writes never wait for the socket: what it does not take at once is queued, and
  // the socket asks the epoll loop `epoll_fd` for write events under `token` while the queue
  // holds bytes. A write that would take the queue past its hard bound fails (the peer does not
  // read): writers of data wait for room first (WaitRoom).
  virtual void Attach(int epoll_fd, uint64_t token) = 0;
  // Writes what the socket takes of the queue (on a write event), and asks for write events
  // while bytes are left.
  virtual void Flush() = 0;
  // Until the queue holds less than `room` bytes; kErrDeadline or kErrClosed otherwise.
  virtual Status WaitRoom(size_t room, Deadline deadline) = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads between 1 and n bytes; kErrEOF at the end of the stream, kErrDeadline, kErrClosed,
  // kErrIO, or the secured channel's kErrMac.
  virtual Result<size_t> Read(char* buf, size_t n, Deadline deadline) = 0;
  // Writes all of `data`.
  virtual Status Write(std::string_view data, Deadline deadline) = 0;
  // Writes `head` then `body`, as one Write of both would, without joining them first: TCP
  // hands both to one system call, a secured channel seals them into the frame one Write of
  // both would make.
  virtual Status WriteParts(std::string_view head, std::string_view body, Deadline deadline);
  // Ends the connection in both directions; blocked calls return kErrClosed. Idempotent.
  virtual void Close() = 0;
  virtual const Multiaddr& LocalAddr() const = 0;
  virtual const Multiaddr& RemoteAddr() const = 0;
  // The TCP socket under this connection (itself for TCP); null for one without.
  virtual Socket* socket() { return nullptr; }
};

// Reads exactly n bytes.
Status ReadFull(Conn& c, char* buf, size_t n, Deadline deadline);

// A connection whose far end proved it holds the private key of RemotePeer.
class SecureConn : public Conn {
 public:
  virtual const PeerID& LocalPeer() const = 0;
  virtual const PeerID& RemotePeer() const = 0;
  virtual const PublicKey& RemotePublicKey() const = 0;
};

// A security protocol ("/secio/1.0.0", "/tls/1.0.0", "/plaintext/2.0.0") chosen by
// multistream-select on the raw connection. Implementations are shared by all connections of a
// host and must be safe for concurrent use.
class SecureTransport {
 public:
  virtual ~SecureTransport() = default;
  virtual std::string Protocol() const = 0;
  // Runs the handshake as the side that accepted the TCP connection.
  virtual Result<std::unique_ptr<SecureConn>> SecureInbound(std::unique_ptr<Conn> raw,
                                                            Deadline deadline) = 0;
  // Runs the handshake as the dialler. A non-empty `expected` must equal the remote's proven id
  // (else kErrPeerIDMismatch and the connection is closed).
  virtual Result<std::unique_ptr<SecureConn>> SecureOutbound(std::unique_ptr<Conn> raw,
                                                             const PeerID& expected,
                                                             Deadline deadline) = 0;
};

// "/secio/1.0.0" with this identity (P-256/P-384/P-521, AES-128/256-CTR, HMAC-SHA256/512).
std::shared_ptr<SecureTransport> NewSecio(std::shared_ptr<const PrivateKey> identity);

// ---- TCP ----

// Dials /ip4|ip6/../tcp/.. (a trailing /p2p/ is ignored here). Refuses other addresses with
// kErrUnsupportedAddr.
Result<std::unique_ptr<Conn>> DialTcp(const Multiaddr& addr, Deadline deadline);

class TcpListener {
 public:
  // Binds and listens (port 0 picks a free port; LocalAddr tells which).
  static Result<std::unique_ptr<TcpListener>> Listen(const Multiaddr& addr);
  ~TcpListener();
  // Waits for the next connection; kErrClosed after Close.
  Result<std::unique_ptr<Conn>> Accept();
  // Wakes a blocked Accept. Idempotent, any thread.
  void Close();
  const Multiaddr& LocalAddr() const { return local_; }

 private:
  TcpListener() = default;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  Multiaddr local_;
};

// ---- frames ----

// Writes varint(len(payload)) || payload in one Write.
Status WriteVarintFrame(Conn& c, std::string_view payload, Deadline deadline);
// Reads one varint-prefixed frame. A declared length above `max_len` fails with
// kErrFrameTooLarge before any payload byte is read; the buffer grows with the bytes that
// arrive, never from the declared length alone.
Result<std::string> ReadVarintFrame(Conn& c, size_t max_len, Deadline deadline);
// The same over big-endian 32-bit lengths (secio).
Result<std::string> ReadU32Frame(Conn& c, size_t max_len, Deadline deadline);

}  // namespace qchain::p2pv2::host
