// The endorser behind service "pb.qendorser".
//
// The local endorser does the named work on this node's chains through the API methods, called
// directly with the call's request context, and signs the result with the key in its key
// directory ("private.key", "public.key", "address", read anew on every signed request):
//   "PreExecWithFee"    PreExecWithSelectUTXO; not signed
//   "ComplianceCheck"   posts the request's Fee transaction, when present, then signs the
//                       signing digest of the transaction in RequestData
//   "CrossQueryPreExec" PreExec of the one invocation; signs SHA-256(RequestData + ResponseData)
//   "TxQuery"           QueryTx; signs SHA-256(RequestData + ResponseData)
// Its key therefore co-signs whatever transaction it is sent: the node warns of that at start.
//
// The forwarding endorser passes each request unchanged to one of the configured endorser hosts
// (one plain connection per host, made on first use) and returns its answer; a remote failure
// keeps its gRPC status.
#pragma once

#include <grpcpp/server_context.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"
#include "service/config/serv_conf.h"
#include "service/pb/qendorser.grpc.pb.h"
#include "service/rpc/req_ctx.h"
#include "service/rpc/rpc_serv.h"

namespace qchain::rpc {

inline constexpr ErrorCode kErrUnknownEndorserModule{"unknown endorser module"};
inline constexpr ErrorCode kErrRequestNameNotSupported{"request name not supported"};
inline constexpr ErrorCode kErrFeePostFailed{"Fee post to chain failed"};
inline constexpr ErrorCode kErrPreExecNotSuccess{"PreExec not success"};
inline constexpr ErrorCode kErrQueryTxNotSuccess{"QueryTx not success"};
inline constexpr ErrorCode kErrEndorserTxNotFound{"tx not found", ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrRequestDataEmpty{"request data is empty"};
inline constexpr ErrorCode kErrEmptyHost{"empty host"};
inline constexpr ErrorCode kErrEndorserKey{"endorser key"};
inline constexpr ErrorCode kErrEndorserJson{"endorser json"};

inline constexpr char kEndorserKeyDir[] = "./data/endorser/keys/";

class QEndorser {
 public:
  virtual ~QEndorser() = default;
  // `remote` receives the status of a forwarded call that failed, to be returned unchanged.
  virtual Status EndorserCall(grpc::ServerContext* sctx, ReqCtx& ctx, const pb::EndorserRequest& in,
                              pb::EndorserResponse* out, grpc::Status* remote) = 0;
};

class DefaultQEndorser : public QEndorser {
 public:
  // `svr` must outlive the endorser.
  DefaultQEndorser(RpcServ* svr, std::string key_dir = kEndorserKeyDir)
      : svr_(svr), key_dir_(std::move(key_dir)) {}
  Status EndorserCall(grpc::ServerContext* sctx, ReqCtx& ctx, const pb::EndorserRequest& in,
                      pb::EndorserResponse* out, grpc::Status* remote) override;

 private:
  // The signature of `digest` by the key directory's key, and its address.
  Status SignData(std::string_view digest, std::string* address, pb::SignatureInfo* sign) const;

  RpcServ* svr_;
  std::string key_dir_;
};

class ProxyQEndorser : public QEndorser {
 public:
  explicit ProxyQEndorser(const servconf::ServConf& conf) : hosts_(conf.endorser_hosts) {}
  Status EndorserCall(grpc::ServerContext* sctx, ReqCtx& ctx, const pb::EndorserRequest& in,
                      pb::EndorserResponse* out, grpc::Status* remote) override;

  // The number of clients made so far (one per target).
  size_t ClientCount() const EXCLUDES(mu_);

 private:
  std::string GetHost() EXCLUDES(mu_);
  Result<std::shared_ptr<pb::qendorser::Stub>> GetClient(const std::string& host) EXCLUDES(mu_);

  std::vector<std::string> hosts_;
  mutable utils::Mutex mu_;
  std::mt19937_64 rng_ GUARDED_BY(mu_){std::random_device{}()};
  std::map<std::string, std::shared_ptr<pb::qendorser::Stub>> clients_ GUARDED_BY(mu_);
};

// By `endorserModule`: "default" (local, over `svr`) or "proxy"; otherwise
// kErrUnknownEndorserModule.
Result<std::unique_ptr<QEndorser>> NewEndorserService(const servconf::ServConf& conf, RpcServ* svr);

}  // namespace qchain::rpc
