// The server configuration's gRPC sizes as gRPC C++ 1.51 settings.
//
//   maxRecvMsgSize      -> ServerBuilder::SetMaxReceiveMessageSize (clamped to INT32_MAX)
//   readBufSize         -> "grpc.experimental.tcp_read_chunk_size": bytes read from a socket at
//                          a time, the nearest to a per-connection read buffer
//   writeBufSize        -> "grpc.http2.write_buffer_size": bytes queued per stream before a
//                          write, the nearest to a per-connection write buffer
//   initWindowSize      -> "grpc.http2.lookahead_bytes": the initial HTTP/2 window of each
//                          stream
//   initConnWindowSize  -> no setting: gRPC core opens each connection with the HTTP/2
//                          default window of 65535 bytes (the configured default is 65536)
//                          and grows it by bandwidth-delay probing; the value is read and
//                          kept only
// Values of zero or below leave gRPC's own default in place.
//
// The synchronous server's threads: gRPC's default of one or two threads waiting for calls
// makes it start a thread for nearly every call that finds them busy and end one as each
// call returns, so that under concurrent posts it made and ended about a thread per call.
// A thread per core waits for calls; one that ends a call keeps waiting while fewer than
// 64 per core wait, so that once the threads for the busiest moment are made they stay. A
// post holds its thread until its group is written, and a group's write answers many posts at
// once: with four per core, a node posted to with 256 calls in flight ended the threads of
// each answered group and started as many for the next calls, about one per 18 posts.
// The callback API, with each call's body on a fixed pool of our own (a post blocks until its
// group is written), took about 5% more node CPU per posted transfer: gRPC 1.51 runs its
// callbacks on threads of their own beside the pollers, one more hand-off per call. Tried
// again for PostTx alone with pools of 16 and 32 threads per core: over nine runs paired with
// this server, a median 9 us more node CPU per transfer and a later median answer. The body
// cannot run on gRPC's callback threads instead: there are half as many as cores, and every
// callback of the server would wait behind a post waiting for its group.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "service/config/serv_conf.h"

namespace grpc {
class ServerBuilder;
}

namespace qchain::rpc {

// The integer channel arguments, in the order above.
std::vector<std::pair<std::string, int>> ServerChannelArgs(const servconf::ServConf& conf);

struct SyncServerThreads {
  int min_pollers;  // threads waiting for calls below which another is started
  int max_pollers;  // threads waiting for calls above which one that ends a call ends
};
SyncServerThreads ServingThreads();

// Sets the message size limit, the channel arguments and the serving threads on `b`, and
// keeps the port exclusive.
void ApplyServerOptions(const servconf::ServConf& conf, grpc::ServerBuilder* b);

}  // namespace qchain::rpc
