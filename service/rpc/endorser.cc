/*
 * Carries out endorsement requests, either on this node or by passing them to another host.
 * Locally, the request name selects a branch that decodes the data, calls the API method and
 * leaves an encoded answer and a digest; a shared tail then signs the digest and fills the reply.
 * Because the reply is written only in that tail, a failed request leaves it untouched. When
 * forwarding, a random host is drawn for each call, and one mutex guards both the generator and
 * the map of clients.
 */
#include "service/rpc/endorser.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <fstream>
#include <sstream>

#include "lib/crypto/client/registry.h"
#include "lib/crypto/hash/hash.h"
#include "lib/utils/mutex.h"
#include "service/common/convert.h"
#include "service/common/record_json.h"

namespace qchain::rpc {

namespace {

// Returns the file's bytes untrimmed, so a trailing newline in "address" would become part of the
// endorser address. An empty file gives an empty string, not an error.
Result<std::string> ReadKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error(kErrEndorserKey, "open " + path + ": no such file or directory");
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Status::Error(kErrEndorserKey, "read " + path + ": i/o error");
  return s.str();
}

Status DecodeData(const std::string& data, google::protobuf::Message* m) {
  Status st = service::FromRecordJson(data, m);
  if (!st.ok()) return Status::Error(kErrEndorserJson, st.message());
  return Status::OK();
}

Result<std::string> EncodeData(const google::protobuf::Message& m) {
  Result<std::string> j = service::ToRecordJson(m);
  if (!j.ok()) return Status::Error(kErrEndorserJson, j.status().message());
  return j;
}

// A reply of a direct call counts as a success when it has no header.
template <typename Rep>
bool Succeeded(const Rep& rep) {
  return !rep.has_header() || rep.header().error() == pb::SUCCESS;
}

}  // namespace

// Reads all three files and signs before touching the outputs, so an error leaves `address` and
// `sign` as they were.
Status DefaultQEndorser::SignData(std::string_view digest, std::string* address,
                                  pb::SignatureInfo* sign) const {
  QC_ASSIGN_OR_RETURN(std::string sk_json, ReadKeyFile(key_dir_ + "private.key"));
  QC_ASSIGN_OR_RETURN(std::string pk_json, ReadKeyFile(key_dir_ + "public.key"));
  QC_ASSIGN_OR_RETURN(std::string addr, ReadKeyFile(key_dir_ + "address"));
  QC_ASSIGN_OR_RETURN(std::shared_ptr<crypto::base::CryptoClient> crypto,
                      crypto::client::CreateCryptoClientFromJSONPrivateKey(sk_json));
  QC_ASSIGN_OR_RETURN(auto key, crypto->GetEcdsaPrivateKeyFromJsonStr(sk_json));
  QC_ASSIGN_OR_RETURN(std::string sig, crypto->SignECDSA(key, digest));
  *address = std::move(addr);
  // The file's whole JSON text is sent, so a verifier must parse it to get the key.
  sign->set_publickey(std::move(pk_json));
  sign->set_sign(std::move(sig));
  return Status::OK();
}

Status DefaultQEndorser::EndorserCall(grpc::ServerContext*, ReqCtx& ctx,
                                      const pb::EndorserRequest& in, pb::EndorserResponse* out,
                                      grpc::Status*) {
  pb::Header header;
  header.set_logid(in.has_header() ? in.header().logid() : "");
  header.set_error(pb::SUCCESS);
  const std::string& name = in.requestname();
  const std::string& data = in.requestdata();

  std::string response;
  // A new branch is signed unless it clears this flag, and must then set `digest`, or an empty
  // digest gets signed.
  bool signed_work = true;
  std::string digest;
  if (name == "PreExecWithFee") {
    pb::PreExecWithSelectUTXORequest req;
    QC_RETURN_IF_ERROR(DecodeData(data, &req));
    pb::PreExecWithSelectUTXOResponse rep;
    QC_RETURN_IF_ERROR(svr_->PreExecWithSelectUTXO(ctx, req, &rep));
    QC_ASSIGN_OR_RETURN(response, EncodeData(rep));
    signed_work = false;
  } else if (name == "ComplianceCheck") {
    // The fee goes first, so a refused one returns before anything is signed.
    if (in.has_fee()) {
      pb::TxStatus fee;
      fee.set_txid(in.fee().txid());
      fee.set_bcname(in.bcname());
      *fee.mutable_tx() = in.fee();
      pb::CommonReply rep;
      QC_RETURN_IF_ERROR(svr_->PostTx(ctx, fee, &rep));
      // Both checks are needed: the call can return OK while the reply's header carries the
      // chain's error.
      if (!Succeeded(rep)) return Status(kErrFeePostFailed);
    }
    if (data.empty()) return Status(kErrRequestDataEmpty);
    pb::TxStatus req;
    QC_RETURN_IF_ERROR(DecodeData(data, &req));
    // Null stands for a missing transaction and makes the conversion fail; passing the default
    // message would hide its absence.
    QC_ASSIGN_OR_RETURN(digest, service::MakeTxDigestHash(req.has_tx() ? &req.tx() : nullptr));
    pb::CommonReply empty;
    // Touching the header makes it present, so the answer encodes as {"header":{}} and not as {}.
    empty.mutable_header();
    QC_ASSIGN_OR_RETURN(response, EncodeData(empty));
  } else if (name == "CrossQueryPreExec") {
    pb::CrossQueryRequest req;
    QC_RETURN_IF_ERROR(DecodeData(data, &req));
    pb::InvokeRPCRequest pre;
    if (in.has_header()) *pre.mutable_header() = in.header();
    pre.set_bcname(req.bcname());
    pre.set_initiator(req.initiator());
    *pre.mutable_auth_require() = req.auth_require();
    *pre.add_requests() = req.request();
    pb::InvokeRPCResponse rep;
    QC_RETURN_IF_ERROR(svr_->PreExec(ctx, pre, &rep));
    if (!Succeeded(rep)) return Status(kErrPreExecNotSuccess);
    pb::CrossQueryResponse answer;
    const auto& responses = rep.response().responses();
    // With responses "first" and "last", index 2 - 1 = 1 selects "last". With none, the answer
    // keeps no response and is still signed.
    if (!responses.empty()) *answer.mutable_response() = responses[responses.size() - 1];
    QC_ASSIGN_OR_RETURN(response, EncodeData(answer));
    // Hashes the data as received, not re-encoded: a verifier needs the exact bytes sent, spaces
    // included, followed by the exact answer.
    digest = hash::UsingSha256(data + response);
  } else if (name == "TxQuery") {
    pb::TxStatus req;
    QC_RETURN_IF_ERROR(DecodeData(data, &req));
    pb::TxStatus rep;
    QC_RETURN_IF_ERROR(svr_->QueryTx(ctx, req, &rep));
    if (!Succeeded(rep)) return Status(kErrQueryTxNotSuccess);
    if (!rep.has_tx()) return Status(kErrEndorserTxNotFound);
    // Only the inner transaction is encoded and signed; the other fields of the query's reply are
    // left out.
    QC_ASSIGN_OR_RETURN(response, EncodeData(rep.tx()));
    digest = hash::UsingSha256(data + response);
  } else {
    return Status(kErrRequestNameNotSupported);
  }

  if (signed_work) {
    std::string address;
    pb::SignatureInfo sign;
    QC_RETURN_IF_ERROR(SignData(digest, &address, &sign));
    out->set_endorseraddress(std::move(address));
    *out->mutable_endorsersign() = std::move(sign);
  }
  *out->mutable_header() = std::move(header);
  out->set_responsename(name);
  out->set_responsedata(std::move(response));
  return Status::OK();
}

// The empty check must come first, since 0 - 1 wraps to the largest size_t. Bounds are inclusive:
// three hosts draw from 0 to 2. The lock is for the generator, which each draw changes.
std::string ProxyQEndorser::GetHost() {
  if (hosts_.empty()) return "";
  utils::MutexLock l(&mu_);
  std::uniform_int_distribution<size_t> pick(0, hosts_.size() - 1);
  return hosts_[pick(rng_)];
}

size_t ProxyQEndorser::ClientCount() const {
  utils::MutexLock l(&mu_);
  return clients_.size();
}

// Lookup and insertion share one lock, so two first calls to a host cannot make two clients.
// Creating a channel does not wait for a connection, and the call itself runs after the lock is
// released.
Result<std::shared_ptr<pb::qendorser::Stub>> ProxyQEndorser::GetClient(const std::string& host) {
  if (host.empty()) return Status(kErrEmptyHost);
  utils::MutexLock l(&mu_);
  auto it = clients_.find(host);
  if (it != clients_.end()) return it->second;
  std::shared_ptr<grpc::Channel> ch = grpc::CreateChannel(host, grpc::InsecureChannelCredentials());
  if (!ch) return Status::Error("failed to open connection to " + host);
  std::shared_ptr<pb::qendorser::Stub> stub = pb::qendorser::NewStub(ch);
  clients_.emplace(host, stub);
  return stub;
}

Status ProxyQEndorser::EndorserCall(grpc::ServerContext* sctx, ReqCtx& ctx,
                                    const pb::EndorserRequest& in, pb::EndorserResponse* out,
                                    grpc::Status* remote) {
  QC_ASSIGN_OR_RETURN(std::shared_ptr<pb::qendorser::Stub> client, GetClient(GetHost()));
  // The caller's deadline and cancellation carry over to the forwarded call.
  std::unique_ptr<grpc::ClientContext> cc = sctx ? grpc::ClientContext::FromServerContext(*sctx)
                                                 : std::make_unique<grpc::ClientContext>();
  pb::EndorserResponse rep;
  grpc::Status st = client->EndorserCall(cc.get(), in, &rep);
  // The returned Status keeps only the message; the gRPC code survives through `remote`, when the
  // caller gave one.
  if (!st.ok()) {
    if (remote) *remote = st;
    return Status::Error(st.error_message());
  }
  // Fields are copied one by one because the remote's header is not passed on.
  out->set_responsename(rep.responsename());
  out->set_endorseraddress(rep.endorseraddress());
  // Without the check, an unsigned answer would gain an empty signature message.
  if (rep.has_endorsersign()) *out->mutable_endorsersign() = rep.endorsersign();
  out->set_responsedata(rep.responsedata());
  ctx.GetLog().SetInfoField("bc_name", in.bcname());
  ctx.GetLog().SetInfoField("request_name", in.requestname());
  return Status::OK();
}

// Names match exactly, including case. A proxy without hosts is still built here; its calls then
// fail with kErrEmptyHost.
Result<std::unique_ptr<QEndorser>> NewEndorserService(const servconf::ServConf& conf,
                                                      RpcServ* svr) {
  if (conf.endorser_module == "default") {
    return std::unique_ptr<QEndorser>(std::make_unique<DefaultQEndorser>(svr));
  }
  if (conf.endorser_module == "proxy") {
    return std::unique_ptr<QEndorser>(std::make_unique<ProxyQEndorser>(conf));
  }
  return Status(kErrUnknownEndorserModule);
}

}  // namespace qchain::rpc
