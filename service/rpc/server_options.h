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

// Sets the message size limit and the channel arguments on `b`, and keeps the port exclusive.
void ApplyServerOptions(const servconf::ServConf& conf, grpc::ServerBuilder* b);

}  // namespace qchain::rpc
