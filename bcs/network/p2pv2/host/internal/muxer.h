// Stream multiplexers over one secured connection: "/yamux/1.0.0" and "/mplex/6.7.0".
//
// The host's reactor reads a muxed connection when its socket is readable and demultiplexes the
// frames into the streams' receive buffers, never waiting for the network itself: writes it
// makes (acknowledgements, pings, resets) are queued on the socket. Writers share the
// connection under a write lock, one frame at a time; data writers first wait for room in the
// socket's queue. A write that fails or passes its deadline ends the whole connection.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bcs/network/p2pv2/host/conn.h"
#include "bcs/network/p2pv2/host/internal/reactor.h"
#include "bcs/network/p2pv2/host/stream.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::p2pv2::host::mux {

inline constexpr char kYamux[] = "/yamux/1.0.0";
inline constexpr char kMplex[] = "/mplex/6.7.0";

struct Limits {
  size_t max_streams = 1024;
  size_t stream_buffer = 4 << 20;
  size_t conn_buffer = 32 << 20;
  size_t max_frame = 1 << 20;
};

class MuxedConn;

// Received bytes in pieces of at most kPiece, allocated as they arrive and never cleared first.
struct Chunk {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};
inline constexpr size_t kPiece = 64 << 10;

// A stream's buffers and states; the muxer supplies the frames.
class MuxStream : public Stream, public std::enable_shared_from_this<MuxStream> {
 public:
  MuxStream(MuxedConn* conn, std::shared_ptr<MuxedConn> keep, uint64_t id, bool initiator);
  ~MuxStream() override;

  Result<size_t> Read(char* buf, size_t n) override;
  Status Write(std::string_view data) override;
  void SetReadDeadline(Deadline d) override;
  void SetWriteDeadline(Deadline d) override;
  void SetReadCallback(std::function<void()> cb) override;
  Status CloseWrite() override;
  void Close() override;
  void Reset() override;
  const std::string& Protocol() const override { return protocol_; }
  const PeerID& RemotePeer() const override;
  const Multiaddr& RemoteAddr() const override;
  const Multiaddr& LocalAddr() const override;

  void SetProtocol(std::string p) { protocol_ = std::move(p); }
  uint64_t id() const { return id_; }
  bool initiator() const { return initiator_; }

  // Reactor side. Deliver returns false when the data overran the stream's or the
  // connection's buffer (the caller resets the stream).
  bool Deliver(Chunk data);
  void RemoteClosed();
  void RemoteReset();
  void ConnClosed();
  // Yamux flow control: credit from the remote; bytes the remote may still send us.
  void AddSendWindow(uint32_t delta);

 private:
  friend class Yamux;
  friend class Mplex;
  bool Finished() const REQUIRES(mu_);
  // Reading cannot go on any more: nothing will call the read callback again.
  bool ReadEnded() const REQUIRES(mu_);
  // Schedules the read callback (after a change Read may see).
  void Notify() EXCLUDES(mu_);
  void RunCallback() EXCLUDES(mu_);

  MuxedConn* const conn_;
  // The connection lives while a stream does (the host's reference may go first).
  const std::shared_ptr<MuxedConn> keep_;
  const uint64_t id_;
  const bool initiator_;
  std::string protocol_;

  utils::Mutex mu_;
  utils::CondVar cv_{&mu_};
  std::deque<Chunk> recv_ GUARDED_BY(mu_);
  size_t recv_off_ GUARDED_BY(mu_) = 0;   // consumed bytes of recv_.front()
  size_t buffered_ GUARDED_BY(mu_) = 0;   // bytes in recv_ not yet read
  uint32_t recv_window_ GUARDED_BY(mu_);  // yamux: what the remote may still send
  uint32_t send_window_ GUARDED_BY(mu_);  // yamux: what we may still send
  bool remote_closed_ GUARDED_BY(mu_) = false;
  bool local_closed_ GUARDED_BY(mu_) = false;
  bool read_closed_ GUARDED_BY(mu_) = false;
  bool reset_ GUARDED_BY(mu_) = false;
  bool remote_reset_ GUARDED_BY(mu_) = false;  // reset_ came from the remote
  bool conn_closed_ GUARDED_BY(mu_) = false;
  bool removed_ GUARDED_BY(mu_) = false;
  Deadline read_deadline_ GUARDED_BY(mu_) = kNoDeadline;
  Deadline write_deadline_ GUARDED_BY(mu_) = kNoDeadline;
  std::function<void()> on_readable_ GUARDED_BY(mu_);
  enum class CallbackState { kIdle, kQueued, kRunning, kAgain };
  CallbackState cb_state_ GUARDED_BY(mu_) = CallbackState::kIdle;
};

class MuxedConn : public Reactor::Watcher, public std::enable_shared_from_this<MuxedConn> {
 public:
  using OnStream = std::function<void(std::shared_ptr<MuxStream>)>;
  using OnClosed = std::function<void()>;
  // Runs a task on some other thread; false when it refuses (the host is closing).
  using Executor = std::function<bool(std::function<void()>)>;

  ~MuxedConn() override = default;
  // Starts reading on `reactor`: `on_stream` gets every stream the remote opens (on the
  // reactor's thread: it must hand the stream on, not negotiate on it), `on_closed` runs once
  // when the connection ends, `exec` runs the streams' read callbacks. A connection without a
  // socket (tests, fuzzing) is read to its end in this call instead.
  Status Start(std::shared_ptr<Reactor> reactor, Executor exec, OnStream on_stream,
               OnClosed on_closed);
  virtual Result<std::shared_ptr<MuxStream>> OpenStream(Deadline deadline) = 0;
  // Ends the connection: every stream fails with kErrClosed. Idempotent, any thread.
  void Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  SecureConn& secure() { return *conn_; }
  const Limits& limits() const { return limits_; }
  size_t NumStreams() const;

  // Reactor::Watcher
  bool OnReadable() override;
  void OnWritable() override;

 protected:
  friend class MuxStream;
  MuxedConn(std::unique_ptr<SecureConn> conn, bool client, Limits limits);

  // One frame header at the front of `in` (which may hold only part of one): *used is its
  // length, 0 while incomplete. A header with a payload calls BeginPayload.
  virtual Status ParseFrame(std::string_view in, size_t* used) = 0;
  // The payload BeginPayload announced has all been read.
  virtual Status PayloadDone() = 0;
  // Frames for a stream; called by MuxStream without its lock held.
  virtual Status SendData(MuxStream& s, std::string_view data, Deadline deadline) = 0;
  virtual Status SendClose(MuxStream& s) = 0;
  virtual Status SendReset(MuxStream& s) = 0;
  // Yamux: the reader freed `consumed` bytes; mplex ignores it.
  virtual void Consumed(MuxStream& s, size_t consumed) {}

  Status WriteFrame(std::string_view frame, Deadline deadline);
  // A frame of a header and the data it carries, written without joining them.
  Status WriteFrame(std::string_view head, std::string_view body, Deadline deadline);
  // The next `len` bytes are a payload for `s` (null: dropped), handed over piece by piece as
  // they arrive; a stream that overruns is reset and the rest dropped. PayloadDone follows
  // (at once for an empty one).
  Status BeginPayload(size_t len, std::shared_ptr<MuxStream> s);
  // Stream table: by key (the muxer makes the key).
  std::shared_ptr<MuxStream> Find(uint64_t key);
  bool Insert(uint64_t key, std::shared_ptr<MuxStream> s);
  void Remove(uint64_t key);
  std::shared_ptr<MuxStream> NewStream(uint64_t id, bool initiator);
  virtual uint64_t KeyOf(const MuxStream& s) const { return s.id(); }
  // Yamux counts windows; mplex has none.
  virtual bool FlowControlled() const { return false; }

  // Connection-wide receive accounting.
  bool Reserve(size_t n);
  void Release(size_t n);
  bool Post(std::function<void()> task);

  std::unique_ptr<SecureConn> conn_;
  const bool client_;
  const Limits limits_;
  OnStream on_stream_;
  std::atomic<bool> closed_{false};

 private:
  // Runs the frames of in_; the unparsed rest (part of a header) stays.
  Status Consume();

  utils::Mutex write_mu_;
  mutable utils::Mutex mu_;
  std::map<uint64_t, std::shared_ptr<MuxStream>> streams_ GUARDED_BY(mu_);
  std::atomic<size_t> conn_buffered_{0};
  // Start sets them while another thread may already close the connection or open a stream.
  utils::Mutex reg_mu_;
  OnClosed on_closed_ GUARDED_BY(reg_mu_);
  Executor exec_ GUARDED_BY(reg_mu_);
  std::shared_ptr<Reactor> reactor_ GUARDED_BY(reg_mu_);
  std::optional<Reactor::Registration> reg_ GUARDED_BY(reg_mu_);
  std::atomic<bool> attached_{false};

  // Reactor side (one loop thread at a time): received bytes not yet parsed, the payload
  // being read. The stream is held weakly: it holds the connection, and a connection that
  // ends mid-payload must not keep itself.
  std::string in_;
  size_t payload_left_ = 0;
  std::weak_ptr<MuxStream> payload_to_;
  bool payload_dropping_ = false;
  bool ended_ = false;
};

// The dialler is the client (odd yamux ids).
std::shared_ptr<MuxedConn> NewYamux(std::unique_ptr<SecureConn> conn, bool client, Limits limits);
std::shared_ptr<MuxedConn> NewMplex(std::unique_ptr<SecureConn> conn, bool client, Limits limits);

}  // namespace qchain::p2pv2::host::mux
