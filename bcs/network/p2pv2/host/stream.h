// A multiplexed stream of one connection, after its protocol was agreed.
//
// Thread model: one reader and one writer at a time (they may be different threads); Close,
// Reset and the deadline setters from any thread. The host keeps the connection alive while a
// stream is held; the stream outlives a closed host safely (its calls then fail).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bcs/network/p2pv2/host/conn.h"

namespace qchain::p2pv2::host {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads between 1 and n bytes: kErrEOF when the remote closed its side, kErrReset when the
  // stream was reset (by either side, or by an overrun of its receive buffer), kErrDeadline
  // past the read deadline, kErrClosed when the connection ended.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all of `data` (waiting for the muxer's window); kErrDeadline past the write deadline.
  virtual Status Write(std::string_view data) = 0;
  // kNoDeadline (the default) waits for ever; kNoWait reads what has arrived and fails with
  // kErrDeadline when nothing has.
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  // Reading without a thread that waits: `cb` is called on one of the host's threads whenever
  // Read may return without waiting (data, the remote's close, a reset, the end of the
  // connection), at once if it already may, and never twice at a time. It reads (with kNoWait)
  // until Read fails; kErrDeadline means "wait for the next call". After the end of reading it
  // is called no more and let go. Null stops the calls.
  virtual void SetReadCallback(std::function<void()> cb) = 0;
  // Half-close: no more writes from this side; reads go on.
  virtual Status CloseWrite() = 0;
  // Closes the write side and stops reading (further data from the remote is dropped).
  virtual void Close() = 0;
  // Aborts both directions at once; the remote's reads fail with kErrReset. Idempotent.
  virtual void Reset() = 0;

  virtual const std::string& Protocol() const = 0;
  virtual const PeerID& RemotePeer() const = 0;
  virtual const Multiaddr& RemoteAddr() const = 0;  // the connection's remote transport address
  virtual const Multiaddr& LocalAddr() const = 0;
};

// Reads exactly n bytes.
Status ReadFull(Stream& s, char* buf, size_t n);
// Varint-prefixed frames on a stream, with the rules of ReadVarintFrame.
Status WriteVarintFrame(Stream& s, std::string_view payload);
Result<std::string> ReadVarintFrame(Stream& s, size_t max_len);

}  // namespace qchain::p2pv2::host
