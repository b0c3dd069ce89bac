/*
 * Moves bytes between one secured connection and its streams, leaving the frame format to the
 * subclass. Inbound, OnReadable fills in_, Consume lets ParseFrame read the headers and passes
 * payload pieces to Deliver, which wakes blocked readers and queues the read callback. Outbound,
 * MuxStream::Write cuts the data into chunks, spends the send window and calls SendData, which the
 * subclass builds on WriteFrame. A stream releases its own lock before it calls what takes the
 * connection's locks, sends a frame or runs a callback; keep that order when changing either
 * class.
 */
#include "bcs/network/p2pv2/host/internal/muxer.h"

#include <algorithm>
#include <cstring>

namespace qchain::p2pv2::host::mux {

namespace {
// The largest data frame a writer sends in one go.
constexpr size_t kMaxWriteChunk = 64 << 10;
// Yamux's initial window, which every stream starts with.
constexpr uint32_t kInitialWindow = 256 << 10;
// A data writer waits while the socket's queue holds this much.
constexpr size_t kWriteRoom = 1 << 20;
// Bytes one connection reads per turn of its loop before the loop's other connections.
constexpr size_t kReadTurn = 1 << 20;
}  // namespace

MuxStream::MuxStream(MuxedConn* conn, std::shared_ptr<MuxedConn> keep, uint64_t id, bool initiator)
    : conn_(conn),
      keep_(std::move(keep)),
      id_(id),
      initiator_(initiator),
      recv_window_(kInitialWindow),
      send_window_(kInitialWindow) {}

// Unread bytes still count against the connection's total and are given back here. conn_ is valid
// because keep_ is destroyed only after this body.
MuxStream::~MuxStream() {
  size_t left = 0;
  {
    utils::MutexLock l(&mu_);
    left = buffered_;
  }
  conn_->Release(left);
}

const PeerID& MuxStream::RemotePeer() const { return conn_->secure().RemotePeer(); }
const Multiaddr& MuxStream::RemoteAddr() const { return conn_->secure().RemoteAddr(); }
const Multiaddr& MuxStream::LocalAddr() const { return conn_->secure().LocalAddr(); }

// The signal makes a Read that is already waiting go round its loop and take up the new deadline.
void MuxStream::SetReadDeadline(Deadline d) {
  utils::MutexLock l(&mu_);
  read_deadline_ = d;
  cv_.SignalAll();
}

void MuxStream::SetWriteDeadline(Deadline d) {
  utils::MutexLock l(&mu_);
  write_deadline_ = d;
  cv_.SignalAll();
}

// The old callback is destroyed outside the lock, since what it captured may call back into the
// stream. The closing Notify reports data that arrived before there was a callback.
void MuxStream::SetReadCallback(std::function<void()> cb) {
  std::function<void()> old;
  {
    utils::MutexLock l(&mu_);
    old = std::move(on_readable_);
    on_readable_ = std::move(cb);
  }
  Notify();
}

// A remote close counts only once the buffer is drained, so the callback is kept while bytes wait;
// the other states end reading at once.
bool MuxStream::ReadEnded() const {
  return reset_ || conn_closed_ || read_closed_ || (remote_closed_ && buffered_ == 0);
}

// At most one RunCallback is queued or running per stream, so callbacks never overlap. A change
// during kQueued needs nothing, as the coming run will see it; one during kRunning sets kAgain,
// which makes RunCallback loop once more instead of losing the change.
void MuxStream::Notify() {
  {
    utils::MutexLock l(&mu_);
    if (!on_readable_) return;
    if (cb_state_ == CallbackState::kRunning) cb_state_ = CallbackState::kAgain;
    if (cb_state_ != CallbackState::kIdle) return;
    cb_state_ = CallbackState::kQueued;
  }
  if (conn_->Post([self = shared_from_this()] { self->RunCallback(); })) return;
  // Refused: the host is closing, and nothing reads this stream any more.
  std::function<void()> gone;
  utils::MutexLock l(&mu_);
  gone = std::move(on_readable_);
  on_readable_ = nullptr;
  cb_state_ = CallbackState::kIdle;
  l.Unlock();
}

void MuxStream::RunCallback() {
  for (;;) {
    std::function<void()> cb;
    {
      utils::MutexLock l(&mu_);
      if (!on_readable_) {
        cb_state_ = CallbackState::kIdle;
        return;
      }
      cb_state_ = CallbackState::kRunning;
      cb = on_readable_;
    }
    // Runs on a copy and without the lock, so the callback may read the stream or replace itself.
    // The copy is dropped before the lock is taken again, as it may be the last one.
    cb();
    cb = nullptr;
    std::function<void()> gone;
    utils::MutexLock l(&mu_);
    if (cb_state_ == CallbackState::kAgain) continue;
    cb_state_ = CallbackState::kIdle;
    // Nothing will call it again: what it holds (often this stream's owner) is let go.
    if (ReadEnded()) {
      gone = std::move(on_readable_);
      on_readable_ = nullptr;
    }
    l.Unlock();
    return;
  }
}

bool MuxStream::Finished() const { return reset_ || (local_closed_ && remote_closed_); }

// Returns as soon as there is something, possibly less than n. Buffered bytes are tested before
// the end states, so data sent ahead of a close is read before kErrEOF. A result of 0 comes only
// from n == 0 and does not mean the end.
Result<size_t> MuxStream::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  utils::MutexLock l(&mu_);
  for (;;) {
    // What arrived before the remote's reset stays readable; our own reset drops it.
    if (buffered_ > 0 && (!reset_ || remote_reset_)) {
      size_t got = 0;
      // With chunks of 5 and 3 bytes, recv_off_ 2 and n = 4, this takes 3 bytes from the first
      // chunk, pops it, and takes 1 from the second. recv_off_ ends at 1 and buffered_ goes from 6
      // to 2.
      while (got < n && !recv_.empty()) {
        Chunk& f = recv_.front();
        size_t k = std::min(n - got, f.size - recv_off_);
        std::memcpy(buf + got, f.data.get() + recv_off_, k);
        got += k;
        recv_off_ += k;
        if (recv_off_ == f.size) {
          recv_.pop_front();
          recv_off_ = 0;
        }
      }
      buffered_ -= got;
      l.Unlock();
      conn_->Release(got);
      conn_->Consumed(*this, got);
      return got;
    }
    if (reset_) return Status(kErrReset);
    if (remote_closed_) return Status(kErrEOF);
    if (conn_closed_ || read_closed_) return Status(kErrClosed);
    if (read_deadline_ != kNoDeadline) {
      if (Clock::now() >= read_deadline_) return Status(kErrDeadline);
      cv_.WaitUntil(read_deadline_);
    } else {
      cv_.Wait();
    }
  }
}

// Data goes out in chunks, each checked against the stream's state anew, so a reset or close in
// between stops the rest. With a window of 40 KiB, a write of 100 KiB sends 40 KiB and then waits
// for credit.
Status MuxStream::Write(std::string_view data) {
  const bool windowed = conn_->FlowControlled();
  while (!data.empty()) {
    size_t chunk = std::min(data.size(), kMaxWriteChunk);
    Deadline deadline;
    {
      utils::MutexLock l(&mu_);
      for (;;) {
        if (reset_) return Status(kErrReset);
        if (conn_closed_) return Status(kErrClosed);
        if (local_closed_) return Status::Error(kErrClosed, "stream closed for writing");
        if (!windowed || send_window_ > 0) break;
        // A deadline that passes here fails only this write; one that passes inside WriteFrame
        // ends the whole connection.
        if (write_deadline_ != kNoDeadline) {
          if (Clock::now() >= write_deadline_) return Status(kErrDeadline);
          cv_.WaitUntil(write_deadline_);
        } else {
          cv_.Wait();
        }
      }
      if (windowed) {
        // The credit is spent under the lock before sending, so two writers cannot both use it.
        chunk = std::min<size_t>(chunk, send_window_);
        send_window_ -= static_cast<uint32_t>(chunk);
      }
      deadline = write_deadline_;
    }
    QC_RETURN_IF_ERROR(conn_->SendData(*this, data.substr(0, chunk), deadline));
    data.remove_prefix(chunk);
  }
  return Status::OK();
}

// A repeated call is harmless and sends nothing. removed_ is claimed under the lock, so when this
// close and the remote's meet, one side alone takes the stream out of the table.
Status MuxStream::CloseWrite() {
  bool finished = false;
  {
    utils::MutexLock l(&mu_);
    if (local_closed_ || reset_) return Status::OK();
    if (conn_closed_) return Status(kErrClosed);
    local_closed_ = true;
    finished = Finished() && !removed_;
    if (finished) removed_ = true;
  }
  Status st = conn_->SendClose(*this);
  if (finished) conn_->Remove(conn_->KeyOf(*this));
  return st;
}

// Sends the close frame first, then drops what is unread. buffered_ goes to zero together with the
// Release below, so the destructor does not give the same bytes back twice.
void MuxStream::Close() {
  (void)CloseWrite();
  size_t dropped = 0;
  bool remove = false;
  {
    utils::MutexLock l(&mu_);
    read_closed_ = true;
    dropped = buffered_;
    buffered_ = 0;
    recv_.clear();
    recv_off_ = 0;
    // Whatever the remote still sends is dropped by the reader, so a remote that never closes
    // its side holds no slot of the stream table.
    remove = !removed_;
    removed_ = true;
    cv_.SignalAll();
  }
  conn_->Release(dropped);
  Notify();
  if (remove) conn_->Remove(conn_->KeyOf(*this));
}

void MuxStream::Reset() {
  size_t dropped = 0;
  {
    utils::MutexLock l(&mu_);
    // Clearing remote_reset_ while reset_ stays true makes Read answer kErrReset from now on. The
    // test below then returns without sending a frame, for the remote has already ended the
    // stream.
    if (remote_reset_ && buffered_ > 0) {  // our reset drops what the remote's left behind
      dropped = buffered_;
      buffered_ = 0;
      recv_.clear();
      recv_off_ = 0;
      remote_reset_ = false;
    }
    if (reset_ || conn_closed_) {
      l.Unlock();
      conn_->Release(dropped);
      return;
    }
    reset_ = true;
    dropped = buffered_;
    buffered_ = 0;
    recv_.clear();
    removed_ = true;
    cv_.SignalAll();
  }
  conn_->Release(dropped);
  Notify();
  (void)conn_->SendReset(*this);
  conn_->Remove(conn_->KeyOf(*this));
}

// False asks the caller to reset the stream. After a reset the data is dropped and true returned,
// as there is nothing left to reset.
bool MuxStream::Deliver(Chunk data) {
  size_t n = data.size;
  bool discard = false;
  {
    utils::MutexLock l(&mu_);
    if (reset_) return true;
    if (conn_->FlowControlled()) {
      if (n > recv_window_) return false;
      recv_window_ -= static_cast<uint32_t>(n);
    }
    // The window was charged above, so bytes dropped for a closed reader are reported to Consumed
    // just like bytes that were read.
    if (read_closed_) {
      discard = true;
    } else {
      // The stream's own bound is tested before Reserve, so a refusal there leaves nothing
      // reserved on the connection.
      if (buffered_ + n > conn_->limits().stream_buffer || !conn_->Reserve(n)) return false;
      buffered_ += n;
      recv_.push_back(std::move(data));
      cv_.SignalAll();
    }
  }
  if (discard) {
    conn_->Consumed(*this, n);
  } else {
    Notify();
  }
  return true;
}

// The stream leaves the table here only if our side closed first; otherwise CloseWrite or Close
// takes it out later.
void MuxStream::RemoteClosed() {
  bool finished = false;
  {
    utils::MutexLock l(&mu_);
    remote_closed_ = true;
    cv_.SignalAll();
    finished = Finished() && !removed_;
    if (finished) removed_ = true;
  }
  Notify();
  if (finished) conn_->Remove(conn_->KeyOf(*this));
}

// recv_ is kept, since Read still serves what came before the remote's reset. If we reset first,
// this changes nothing.
void MuxStream::RemoteReset() {
  {
    utils::MutexLock l(&mu_);
    if (reset_) return;
    reset_ = true;
    remote_reset_ = true;
    removed_ = true;
    cv_.SignalAll();
  }
  Notify();
  conn_->Remove(conn_->KeyOf(*this));
}

// Bytes already buffered stay readable; kErrClosed follows once they are gone.
void MuxStream::ConnClosed() {
  {
    utils::MutexLock l(&mu_);
    conn_closed_ = true;
    cv_.SignalAll();
  }
  Notify();
}

void MuxStream::AddSendWindow(uint32_t delta) {
  utils::MutexLock l(&mu_);
  // Added in 64 bits and capped: a window of 4294967000 plus 1000 becomes UINT32_MAX instead of
  // wrapping to a small number.
  uint64_t w = uint64_t{send_window_} + delta;
  send_window_ = w > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(w);
  cv_.SignalAll();
}

MuxedConn::MuxedConn(std::unique_ptr<SecureConn> conn, bool client, Limits limits)
    : conn_(std::move(conn)), client_(client), limits_(limits) {}

// The callbacks are stored before reading can begin, because the first frame may already open a
// stream.
Status MuxedConn::Start(std::shared_ptr<Reactor> reactor, Executor exec, OnStream on_stream,
                        OnClosed on_closed) {
  on_stream_ = std::move(on_stream);
  Socket* sk = conn_->socket();
  {
    utils::MutexLock l(&reg_mu_);
    on_closed_ = std::move(on_closed);
    exec_ = std::move(exec);
  }
  if (sk == nullptr || reactor == nullptr) {
    while (OnReadable()) {
    }
    return Status::OK();
  }
  {
    utils::MutexLock l(&reg_mu_);
    // Close sets closed_ before it takes reg_mu_. So either this test sees it, or Close waits for
    // the lock and then finds reg_ to remove; a closed connection is not left registered.
    if (IsClosed()) return Status(kErrClosed);
    Result<Reactor::Registration> r = reactor->Add(
        sk->fd(), weak_from_this(), [&](const Reactor::Registration& reg) {
          sk->Attach(reg.epoll_fd, reg.token);
          // Pairs with the acquire load in WriteFrame: a writer that sees true also sees the
          // attached socket.
          attached_.store(true, std::memory_order_release);
        });
    if (!r.ok()) {
      // Close takes reg_mu_ itself, so the lock must go first.
      l.Unlock();
      Close();
      return r.status();
    }
    reactor_ = std::move(reactor);
    reg_ = *r;
  }
  // Bytes queued before the socket was watched ask for write events now.
  sk->Flush();
  return Status::OK();
}

// True asks for another turn because the budget ran out with bytes perhaps still waiting; false
// means the socket is drained or the connection has ended. A turn of 1 MiB is 16 full reads of 64
// KiB.
bool MuxedConn::OnReadable() {
  if (ended_) return false;
  Status st;
  for (size_t turn = 0; turn < kReadTurn;) {
    const size_t old = in_.size();
    // Grown for the read, then cut to what came. On failure it returns to the old size, so a
    // partial header from before is kept.
    in_.resize(old + kPiece);
    Result<size_t> got = conn_->Read(in_.data() + old, kPiece, kNoWait);
    in_.resize(old + (got.ok() ? *got : 0));
    if (!got.ok()) {
      if (got.status().Is(kErrDeadline)) return false;  // all read: wait for the socket
      st = got.status();
      break;
    }
    turn += *got;
    st = Consume();
    if (!st.ok()) break;
  }
  if (st.ok()) return true;  // more may be there: after the loop's other connections
  // Stops a later event from parsing on after a failure, when the position in the frames is lost.
  ended_ = true;
  Close();
  return false;
}

void MuxedConn::OnWritable() {
  if (Socket* sk = conn_->socket()) sk->Flush();
}

// payload_left_ outlives the call: with 64 KiB of a 100 KiB payload in in_, this delivers 64 KiB
// and the next call goes on with the remaining 36 KiB.
Status MuxedConn::Consume() {
  size_t pos = 0;
  while (pos < in_.size()) {
    if (payload_left_ > 0) {
      const size_t k = std::min({payload_left_, in_.size() - pos, kPiece});
      std::shared_ptr<MuxStream> to = payload_dropping_ ? nullptr : payload_to_.lock();
      if (to != nullptr) {
        Chunk c{std::unique_ptr<char[]>(new char[k]), k};
        std::memcpy(c.data.get(), in_.data() + pos, k);
        if (!to->Deliver(std::move(c))) {
          // The remote ignored the window, or the buffers are full: the reader is too slow.
          to->Reset();
          payload_dropping_ = true;
        }
      }
      // Dropped bytes are counted too, or the next header would be looked for in the middle of the
      // payload.
      pos += k;
      payload_left_ -= k;
      if (payload_left_ == 0) {
        payload_to_.reset();
        QC_RETURN_IF_ERROR(PayloadDone());
      }
      continue;
    }
    size_t used = 0;
    QC_RETURN_IF_ERROR(ParseFrame(std::string_view(in_).substr(pos), &used));
    // Only part of a header is there; it moves to the front of in_ and waits for more bytes.
    if (used == 0) break;
    pos += used;
  }
  in_.erase(0, pos);
  return Status::OK();
}

Status MuxedConn::BeginPayload(size_t len, std::shared_ptr<MuxStream> s) {
  // An empty payload must finish here, since Consume calls PayloadDone only when payload_left_
  // counts down to zero.
  if (len == 0) return PayloadDone();
  payload_left_ = len;
  payload_dropping_ = s == nullptr;
  payload_to_ = std::move(s);
  return Status::OK();
}

// The executor is copied so that it runs without reg_mu_, which Close also takes. Before Start
// there is none, and the task is refused.
bool MuxedConn::Post(std::function<void()> task) {
  Executor exec;
  {
    utils::MutexLock l(&reg_mu_);
    exec = exec_;
  }
  return exec ? exec(std::move(task)) : false;
}

void MuxedConn::Close() {
  // The first caller does the work; a later one returns at once, perhaps before the streams have
  // been told.
  if (closed_.exchange(true)) return;
  OnClosed told;
  {
    utils::MutexLock l(&reg_mu_);
    if (reg_) reactor_->Remove(*reg_);
    reg_.reset();
    told = on_closed_;
  }
  conn_->Close();
  std::map<uint64_t, std::shared_ptr<MuxStream>> streams;
  {
    utils::MutexLock l(&mu_);
    // Insert tests closed_ under this same lock, so no stream can enter the table after the swap.
    // The streams are told outside it, because ConnClosed posts callbacks and dropping the last
    // reference runs a destructor.
    streams.swap(streams_);
  }
  for (auto& [k, s] : streams) s->ConnClosed();
  if (told) told();
}

size_t MuxedConn::NumStreams() const {
  utils::MutexLock l(&mu_);
  return streams_.size();
}

Status MuxedConn::WriteFrame(std::string_view frame, Deadline deadline) {
  return WriteFrame(frame, {}, deadline);
}

Status MuxedConn::WriteFrame(std::string_view head, std::string_view body, Deadline deadline) {
  Status st;
  if (!body.empty() && attached_.load(std::memory_order_acquire)) {
    // Data waits for room in the socket's queue before it takes the write lock, so that the
    // reactor's own frames never wait behind it.
    st = conn_->socket()->WaitRoom(kWriteRoom, deadline);
    if (!st.ok()) {
      Close();
      return st;
    }
  }
  {
    utils::MutexLock l(&write_mu_);
    // Tested again because the connection may have closed while this writer waited for room or for
    // the lock. Holding write_mu_ over head and body keeps frames from mixing.
    if (IsClosed()) return Status(kErrClosed);
    st = body.empty() ? conn_->Write(head, deadline) : conn_->WriteParts(head, body, deadline);
  }
  // A frame cut short leaves the peer's reader out of step: the connection cannot go on.
  if (!st.ok()) Close();
  return st;
}

std::shared_ptr<MuxStream> MuxedConn::Find(uint64_t key) {
  utils::MutexLock l(&mu_);
  auto it = streams_.find(key);
  return it == streams_.end() ? nullptr : it->second;
}

bool MuxedConn::Insert(uint64_t key, std::shared_ptr<MuxStream> s) {
  utils::MutexLock l(&mu_);
  // A full table and a key already in use both give false; OpenStream tells a closed connection
  // apart by asking IsClosed afterwards.
  if (IsClosed() || streams_.size() >= limits_.max_streams || streams_.count(key) != 0) {
    return false;
  }
  streams_.emplace(key, std::move(s));
  return true;
}

void MuxedConn::Remove(uint64_t key) {
  std::shared_ptr<MuxStream> gone;
  utils::MutexLock l(&mu_);
  auto it = streams_.find(key);
  if (it == streams_.end()) return;
  // This may be the last reference, and the stream in turn holds the connection that owns mu_, so
  // it is let go only after the unlock.
  gone = std::move(it->second);
  streams_.erase(it);
  l.Unlock();
}

// The connection must already be owned by a shared_ptr. Table and stream then hold each other
// until Remove or Close takes the stream out.
std::shared_ptr<MuxStream> MuxedConn::NewStream(uint64_t id, bool initiator) {
  return std::make_shared<MuxStream>(this, shared_from_this(), id, initiator);
}

bool MuxedConn::Reserve(size_t n) {
  size_t cur = conn_buffered_.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the limit is tested against the newest total. With 31 MiB
  // held and a limit of 32 MiB, 2 MiB more is refused and the total stays as it was.
  do {
    if (cur + n > limits_.conn_buffer) return false;
  } while (!conn_buffered_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

// Each byte reserved in Deliver must come back here exactly once, on a read, a drop or the
// stream's destruction; a second release would wrap the unsigned total.
void MuxedConn::Release(size_t n) {
  if (n > 0) conn_buffered_.fetch_sub(n, std::memory_order_relaxed);
}

}  // namespace qchain::p2pv2::host::mux
