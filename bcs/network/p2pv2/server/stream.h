// One libp2p stream of "/qovar/2.0.0" with one peer: envelopes in varint-length frames both
// ways, a receive loop that hands each envelope to the transport, and the two sends of a peer
// exchange. It is also the reply path of the envelopes it received.
//
// Thread model: the receiving side runs on the host's read callbacks, one at a time (or in Recv
// on one thread); Send, SendMessage and SendMessageWithResponse from any thread (frames never
// interleave); Reset from any thread. The owner outlives its streams' receiving.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "bcs/network/p2pv2/host/stream.h"
#include "kernel/common/qcontext/qcontext.h"
#include "kernel/network/config/config.h"
#include "kernel/network/p2p/dispatcher.h"
#include "kernel/network/p2p/subscriber.h"
#include "lib/logs/logs.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::network {
class NetCtx;
}

namespace qchain::p2pv2 {

class Stream;

// What a stream needs of its transport.
class StreamOwner {
 public:
  virtual ~StreamOwner() = default;
  // This node's base58 peer id, written as `from` of every envelope sent.
  virtual const std::string& LocalBase58() const = 0;
  virtual std::shared_ptr<network::NetCtx> NetContext() const = 0;
  virtual network::p2p::Dispatcher& MessageDispatcher() = 0;
  // One received envelope (its sender already checked); blocks the stream's reading.
  virtual void HandleMessage(const std::shared_ptr<Stream>& s,
                             const network::p2p::MessagePtr& msg) = 0;
  // The receive loop ended and the stream was reset: it leaves the pool and is uncounted.
  virtual void StreamEnded(const std::shared_ptr<Stream>& s) = 0;
};

class Stream : public network::p2p::Stream, public std::enable_shared_from_this<Stream> {
 public:
  Stream(StreamOwner* owner, std::shared_ptr<host::Stream> stream, const network::NetConf& conf,
         std::shared_ptr<logs::Logger> log);
  ~Stream() override;

  // Handles frames as they arrive, on the host's read callbacks, until the stream ends, a frame
  // is too long or does not decode; then resets the stream and tells the owner. An envelope
  // whose `from` is not the base58 id of the stream's authenticated peer is logged and dropped;
  // reading goes on. No thread waits for the frames meanwhile.
  void StartRecv();
  // The same on the calling thread, for a stream whose reads wait: returns at the end.
  void Recv() { ReadAvailable(); }

  // One frame; kErrStreamNotValid after a reset. The envelope is sent with `from` set to this
  // node's id (a copy is encoded when it carries another).
  Status Send(const network::p2p::MessagePtr& msg) override;
  Status SendMessage(const qcontext::QContext& ctx, const network::p2p::MessagePtr& msg);
  // Sends and waits at most `timeout` seconds for the reply of the paired type, from this
  // stream's peer, with the request's log id; kErrNoneMessageType for a request without one.
  Result<network::p2p::MessagePtr> SendMessageWithResponse(const qcontext::QContext& ctx,
                                                           const network::p2p::MessagePtr& msg);

  // Aborts both directions once; later sends fail.
  void Reset();
  void Close() { Reset(); }
  bool Valid() const { return valid_.load(); }

  const host::PeerID& PeerID() const { return peer_; }
  const std::string& PeerBase58() const { return peer_b58_; }
  const host::Multiaddr& MultiAddr() const { return addr_; }
  const std::string& AddrText() const { return addr_text_; }

  // Admission bookkeeping of the pool: set when the address was counted; Uncount is true once.
  void MarkCounted() { counted_ = true; }
  bool Uncount() { return counted_.exchange(false); }

  // Use counting, so that a stream leaving the pool while an exchange or a handler uses it is
  // ended only when that use ends. Acquire is false once the stream was retired; Retire ends
  // the stream at once (true) or at the last Release (false). Ending a retired stream closes it
  // (the frames written are delivered) and makes it invalid; its reading then stops.
  bool Acquire() EXCLUDES(use_mu_);
  void Release() EXCLUDES(use_mu_);
  bool Retire() EXCLUDES(use_mu_);

 private:
  void Finish();
  // Reads until Read fails: kErrDeadline (nothing more yet) returns, anything else ends.
  void ReadAvailable();
  // The whole frames of rbuf_; false when reading ended.
  bool HandleFrames();
  void EndRecv();

  StreamOwner* const owner_;
  const std::shared_ptr<host::Stream> stream_;
  const std::shared_ptr<logs::Logger> log_;
  const std::chrono::seconds timeout_;
  const uint64_t max_frame_;
  const host::PeerID peer_;
  const std::string peer_b58_;
  const host::Multiaddr addr_;
  const std::string addr_text_;
  utils::Mutex stream_mu_;  // writes and reset
  std::atomic<bool> valid_{true};
  // Receiving side: bytes read, from rpos_ on not yet handled.
  std::string rbuf_;
  size_t rpos_ = 0;
  bool recv_ended_ = false;
  std::atomic<bool> counted_{false};
  utils::Mutex use_mu_;
  int users_ GUARDED_BY(use_mu_) = 0;
  bool retired_ GUARDED_BY(use_mu_) = false;
};

}  // namespace qchain::p2pv2
