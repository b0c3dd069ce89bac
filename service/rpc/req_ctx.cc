/*
 * Builds the context an API call runs with, and reduces a gRPC peer text to the bare client
 * address such a context stores. A null engine or a failed logger yields an error and no context.
 */
#include "service/rpc/req_ctx.h"

namespace qchain::rpc {

Result<std::unique_ptr<ReqCtx>> NewReqCtx(qovaros::common::Engine* engine, std::string req_id,
                                          std::string client_ip) {
  if (engine == nullptr) {
    return Status::Coded(kErrNewReqCtx, "new request context failed because engine is nil");
  }
  Result<std::shared_ptr<logs::LogFitter>> log = logs::NewLogger(std::move(req_id), "qchain");
  if (!log.ok()) {
    return Status::Coded(
        kErrNewReqCtx,
        "new request context failed because new logger failed.err:" + log.status().message());
  }
  return std::make_unique<ReqCtx>(engine, std::move(*log), std::move(client_ip));
}

std::string ClientIpOfPeer(std::string_view peer) {
  // Tested first, since this text has no colon and would otherwise be returned as it is.
  if (peer == kInProcessPeer) return "127.0.0.1";
  size_t scheme = peer.find(':');
  if (scheme == std::string_view::npos) return std::string(peer);
  std::string_view scheme_name = peer.substr(0, scheme);
  std::string_view addr = peer.substr(scheme + 1);
  if (scheme_name == "ipv6") {
    // "[addr]:port"; the address itself holds colons.
    if (!addr.empty() && addr[0] == '[') {
      // For "[::1]:5" the bracket closes at index 4, so three characters from index 1 give "::1".
      size_t close = addr.find(']');
      if (close != std::string_view::npos) return std::string(addr.substr(1, close - 1));
    }
    return std::string(addr);
  }
  // Without a port, find gives npos and the whole address is kept.
  if (scheme_name == "ipv4") return std::string(addr.substr(0, addr.find(':')));
  return std::string(addr);
}

}  // namespace qchain::rpc
