/*
 * Translates the configured sizes into channel arguments and a receive limit on a gRPC server
 * builder, then adds thread counts taken from the machine instead of the configuration.
 */
#include "service/rpc/server_options.h"

#include <grpc/impl/codegen/grpc_types.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <climits>
#include <thread>

namespace qchain::rpc {

namespace {
// Bounds the top only, which suffices because callers pass values above zero: 3221225472 becomes
// 2147483647, where a bare cast would wrap to a negative number.
int Clamp(int64_t v) { return static_cast<int>(std::min<int64_t>(v, INT_MAX)); }
}  // namespace

std::vector<std::pair<std::string, int>> ServerChannelArgs(const servconf::ServConf& conf) {
  std::vector<std::pair<std::string, int>> args;
  if (conf.read_buf_size > 0) {
    args.emplace_back(GRPC_ARG_TCP_READ_CHUNK_SIZE, Clamp(conf.read_buf_size));
  }
  if (conf.write_buf_size > 0) {
    args.emplace_back(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, Clamp(conf.write_buf_size));
  }
  if (conf.init_window_size > 0) {
    args.emplace_back(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, conf.init_window_size);
  }
  return args;
}

void ApplyServerOptions(const servconf::ServConf& conf, grpc::ServerBuilder* b) {
  if (conf.max_recv_msg_size > 0) b->SetMaxReceiveMessageSize(Clamp(conf.max_recv_msg_size));
  for (const auto& [key, value] : ServerChannelArgs(conf)) b->AddChannelArgument(key, value);
  // The port is this node's alone: a second process asking for it fails instead of sharing it.
  b->AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  const SyncServerThreads t = ServingThreads();
  // gRPC counts pollers per completion queue, so with a single queue the two limits below hold for
  // the whole server.
  b->SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  b->SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, t.min_pollers);
  b->SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, t.max_pollers);
}

SyncServerThreads ServingThreads() {
  // hardware_concurrency() may return 0 when the count is unknown; the floor then gives 2 and 128
  // pollers, while 8 cores give 8 and 512.
  const int cores = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  return {cores, 64 * cores};
}

}  // namespace qchain::rpc
