/*
 * Serves an HTTP/JSON front to the node's gRPC services: a request is matched to a route, its
 * query or JSON body becomes a protobuf message, its headers become call metadata, and the reply
 * goes back as JSON. Listen builds the channels, the route tables, one Handler and the front
 * before it takes the port; Run then serves until Exit stops it. The Handler either blocks in the
 * call or, with completion threads, starts it on a queue whose thread answers when it ends.
 * Ownership of a started call passes through that queue, and a call may also hold the local server
 * open until it has ended. The mutex of Gateway guards what Listen publishes and the exit flag, so
 * Exit may come at any point.
 */
#include "service/rpc/gateway.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "lib/utils/base64.h"
#include "lib/utils/mutex.h"
#include "lib/utils/utils.h"
#include "lib/workpool/workpool.h"
#include "service/common/errors.h"
#include "service/common/record_json.h"
#include "service/pb/qchain.grpc.pb.h"
#include "service/pb/qendorser.grpc.pb.h"

namespace qchain::rpc {

namespace gp = google::protobuf;

namespace gateway_internal {

// The table is indexed by the gRPC code itself, so its order is that of the codes: 5 (NOT_FOUND)
// gives 404 and 14 (UNAVAILABLE) gives 503. A new entry can only go at the end.
int HttpStatusOfGrpcCode(int code) {
  static constexpr int kStatus[] = {
      200,  // OK
      408,  // CANCELLED
      500,  // UNKNOWN
      400,  // INVALID_ARGUMENT
      504,  // DEADLINE_EXCEEDED
      404,  // NOT_FOUND
      409,  // ALREADY_EXISTS
      403,  // PERMISSION_DENIED
      429,  // RESOURCE_EXHAUSTED
      400,  // FAILED_PRECONDITION
      409,  // ABORTED
      400,  // OUT_OF_RANGE
      501,  // UNIMPLEMENTED
      500,  // INTERNAL
      503,  // UNAVAILABLE
      500,  // DATA_LOSS
      401,  // UNAUTHENTICATED
  };
  // A code outside the table, negative ones included, is answered as 500, the same as UNKNOWN.
  if (code < 0 || code >= static_cast<int>(std::size(kStatus))) return 500;
  return kStatus[code];
}

// Cuts the first JSON value out of a body and leaves the rest unread, as a stream decoder would:
// {"a":"}"} {"b":1} gives the first nine characters. It finds only where the value ends; whether
// it is valid JSON is left to the decoder. The result is a view into `body`, so the body must
// outlive it.
std::string_view FirstJsonValue(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) ++i;
  body.remove_prefix(i);
  // A body that is empty or all whitespace gives an empty view, which Serve takes as a request
  // with no fields set.
  if (body.empty()) return body;
  const char c = body[0];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_str = false;
    for (size_t j = 0; j < body.size(); ++j) {
      char ch = body[j];
      if (in_str) {
        if (ch == '\\') {
          ++j;
        } else if (ch == '"') {
          in_str = false;
          if (depth == 0) return body.substr(0, j + 1);
        }
        // Brackets inside a string do not count towards the depth.
        continue;
      }
      if (ch == '"') {
        in_str = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        // Braces and square brackets share one depth, so a mismatched pair such as {] also ends
        // the value here and fails in the decoder.
        if (--depth == 0) return body.substr(0, j + 1);
      }
    }
    return body;  // unbalanced: the decoder reports it
  }
  // A number, true, false or null ends at whitespace or where another value opens: "12 34" gives
  // "12".
  size_t j = 0;
  while (j < body.size() && !std::isspace(static_cast<unsigned char>(body[j])) && body[j] != '{' &&
         body[j] != '[' && body[j] != '"')
    ++j;
  return body.substr(0, j);
}

// Reads the gRPC wire form of a timeout, digits and one unit letter: "250m" is 250 × 1,000,000 =
// 250,000,000 ns. The case of the letter matters, since M is minutes and m is milliseconds.
// `nanos` may be relied on only when the result is true.
bool ParseGrpcTimeout(std::string_view v, int64_t* nanos) {
  if (v.size() < 2 || v.size() > 9) return false;  // at most 8 digits, as gRPC itself sends
  int64_t n = 0;
  for (char c : v.substr(0, v.size() - 1)) {
    if (c < '0' || c > '9') return false;
    // Cannot overflow: the length check leaves at most 99,999,999.
    n = n * 10 + (c - '0');
  }
  int64_t unit = 0;
  switch (v.back()) {
    case 'H':
      unit = 3600'000'000'000;
      break;
    case 'M':
      unit = 60'000'000'000;
      break;
    case 'S':
      unit = 1'000'000'000;
      break;
    case 'm':
      unit = 1'000'000;
      break;
    case 'u':
      unit = 1'000;
      break;
    case 'n':
      unit = 1;
      break;
    default:
      return false;
  }
  // Eight digits of hours can pass what 64 bits of nanoseconds hold: 2562047H still fits, 2562048H
  // does not and is refused instead of wrapping round to a wrong deadline.
  return !__builtin_mul_overflow(n, unit, nanos);
}

}  // namespace gateway_internal

namespace {

using gateway_internal::FirstJsonValue;
using gateway_internal::HttpStatusOfGrpcCode;
using gateway_internal::ParseGrpcTimeout;

// Falls back to a default logger when none can be made, so log_ is never null and its users need
// not test it.
std::shared_ptr<logs::Logger> GatewayLogger() {
  Result<std::shared_ptr<logs::LogFitter>> l = logs::NewLogger("", "qchain");
  if (l.ok()) return std::move(*l);
  return std::make_shared<logs::LogFitter>();
}

constexpr char kJson[] = "application/json";
constexpr char kForm[] = "application/x-www-form-urlencoded";

// Calls one method: fills a fresh reply, returns the call's status.
using CallFn = std::function<grpc::Status(grpc::ClientContext*, const gp::Message&,
                                          std::unique_ptr<gp::Message>*)>;

// One call started on a completion queue; its tag. Done runs once it has ended. The request is
// not part of it: the call serialises the request as it starts.
struct AsyncCall {
  // Virtual because the completion thread deletes the call through this base type.
  virtual ~AsyncCall() = default;
  virtual const gp::Message& reply() const = 0;
  grpc::ClientContext ctx;
  grpc::Status status;
  LocalServer server;  // held for the whole call
  std::function<void(AsyncCall&)> done;
};

// One HTTP endpoint with the gRPC method behind it. The closures belong together: `call` and
// `start` cast the request, and `start` the call object, to the concrete types that new_request
// and new_call of the same route create, so they must not be mixed between routes.
struct Route {
  std::string method;  // HTTP method
  std::string path;
  // An empty request message on `arena`.
  std::function<gp::Message*(gp::Arena*)> new_request;
  CallFn call;
  std::function<std::unique_ptr<AsyncCall>()> new_call;
  // Starts the call on `cq` with the request `req`, serialised before it returns; the call's
  // end comes out of the queue with the call as tag.
  std::function<void(AsyncCall*, const gp::Message& req, grpc::CompletionQueue*)> start;
};

// The reply and reader of one method's call. `reader` is destroyed before the context in the base,
// with which it was made. AsyncCall has to stay the only base: the queue's tag goes in as a
// TypedCall pointer and is read back as an AsyncCall pointer, so both must be the same address.
template <typename Rep, typename Reader>
struct TypedCall : AsyncCall {
  const gp::Message& reply() const override { return rep; }
  Rep rep;
  std::unique_ptr<Reader> reader;
};

// Binds one stub method in both its forms, the blocking one and the one prepared for a completion
// queue. The closures share ownership of the stub, which therefore lives as long as a route does.
template <typename Stub, typename Req, typename Rep, typename Reader>
Route MakeRoute(const char* method, const char* path, std::shared_ptr<Stub> stub,
                grpc::Status (Stub::*fn)(grpc::ClientContext*, const Req&, Rep*),
                std::unique_ptr<Reader> (Stub::*prepare)(grpc::ClientContext*, const Req&,
                                                         grpc::CompletionQueue*)) {
  Route r;
  r.method = method;
  r.path = path;
  r.new_request = [](gp::Arena* arena) { return gp::Arena::CreateMessage<Req>(arena); };
  r.call = [stub, fn](grpc::ClientContext* c, const gp::Message& req,
                      std::unique_ptr<gp::Message>* out) {
    // The reply is handed out even when the call fails, because Serve dereferences it without
    // looking at the status first.
    auto rep = std::make_unique<Rep>();
    grpc::Status st = ((*stub).*fn)(c, static_cast<const Req&>(req), rep.get());
    *out = std::move(rep);
    return st;
  };
  r.new_call = [] { return std::make_unique<TypedCall<Rep, Reader>>(); };
  r.start = [stub, prepare](AsyncCall* call, const gp::Message& req, grpc::CompletionQueue* cq) {
    auto* c = static_cast<TypedCall<Rep, Reader>*>(call);
    c->reader = ((*stub).*prepare)(&c->ctx, static_cast<const Req&>(req), cq);
    // Prepare only sets the call up; StartCall sends it, and Finish asks for reply and status to
    // be written into `c`, which is also the tag. So `c` must stay alive until the queue returns
    // it.
    c->reader->StartCall();
    c->reader->Finish(&c->rep, &c->status, c);
  };
  return r;
}

std::vector<Route> QchainRoutes(std::shared_ptr<pb::Qchain::Stub> s) {
  using S = pb::Qchain::Stub;
// Derives both forms of a method from one name, so a route cannot block on one method and start
// another. The one GET route is written out in full.
#define QC_ROUTE(path, name) MakeRoute("POST", path, s, &S::name, &S::PrepareAsync##name)
  return {
      QC_ROUTE("/v1/select_utxo_by_size", SelectUTXOBySize),
      QC_ROUTE("/v1/post_tx", PostTx),
      QC_ROUTE("/v1/query_acl", QueryACL),
      QC_ROUTE("/v1/query_utxo_record", QueryUtxoRecord),
      QC_ROUTE("/v1/query_contract_stat_data", QueryContractStatData),
      QC_ROUTE("/v1/get_account_contracts", GetAccountContracts),
      QC_ROUTE("/v1/query_tx", QueryTx),
      QC_ROUTE("/v1/get_balance", GetBalance),
      QC_ROUTE("/v1/get_balance_detail", GetBalanceDetail),
      QC_ROUTE("/v1/get_frozen_balance", GetFrozenBalance),
      QC_ROUTE("/v1/get_block", GetBlock),
      QC_ROUTE("/v1/get_block_by_height", GetBlockByHeight),
      QC_ROUTE("/v1/get_bcstatus", GetBlockChainStatus),
      MakeRoute("GET", "/v1/get_bcchains", s, &S::GetBlockChains, &S::PrepareAsyncGetBlockChains),
      QC_ROUTE("/v1/get_sysstatus", GetSystemStatus),
      QC_ROUTE("/v1/get_consensusstatus", GetConsensusStatus),
      QC_ROUTE("/v1/select_utxos_v2", SelectUTXO),
      QC_ROUTE("/v1/preexec_select_utxo", PreExecWithSelectUTXO),
      QC_ROUTE("/v1/get_account_by_ak", GetAccountByAK),
      QC_ROUTE("/v1/get_address_contracts", GetAddressContracts),
      QC_ROUTE("/v1/preexec", PreExec),
  };
#undef QC_ROUTE
}

// The first arena block of a request, on the loop's stack: a signed transfer fits in it.
constexpr size_t kRequestBlock = 4096;

// ---- query parameters into a message

const gp::FieldDescriptor* FieldByName(const gp::Descriptor* d, std::string_view name) {
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    // Either spelling is taken, the name in the proto file or its lowerCamelCase JSON name.
    if (f->name() == name || f->json_name() == name) return f;
  }
  return nullptr;
}

// Reads a decimal integer with an optional sign and accepts it only within [lo, hi]. `out` is left
// alone on failure. No spaces, hex or fractions are taken.
bool ParseInt(std::string_view v, int64_t lo, int64_t hi, int64_t* out) {
  if (v.empty()) return false;
  bool neg = v[0] == '-';
  std::string_view digits = neg || v[0] == '+' ? v.substr(1) : v;
  if (digits.empty()) return false;
  __int128 n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
    // Stops a long run of digits while the 128-bit value is still far from overflow. The bound
    // lies above every range asked for, so no valid number is lost: the magnitude of INT64_MIN is
    // 2^63 and passes.
    if (n > (static_cast<__int128>(1) << 64)) return false;
  }
  if (neg) n = -n;
  if (n < lo || n > hi) return false;
  *out = static_cast<int64_t>(n);
  return true;
}

// Sets the singular scalar field named by `path` from text. Unknown names are skipped.
Status SetQueryParam(gp::Message* m, const std::vector<std::string>& path, const std::string& v) {
  // Walks the dotted name one message at a time: for "a.b" the first round moves `m` into message
  // a, creating it if absent, and the second sets b there. Message a stays present even if b then
  // turns out to be unknown.
  for (size_t i = 0; i < path.size(); ++i) {
    const gp::FieldDescriptor* f = FieldByName(m->GetDescriptor(), path[i]);
    if (f == nullptr) return Status::OK();
    const gp::Reflection* r = m->GetReflection();
    if (i + 1 < path.size()) {
      // A path that leads through a scalar or a repeated field is skipped like an unknown name,
      // not reported.
      if (f->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE || f->is_repeated()) {
        return Status::OK();
      }
      m = r->MutableMessage(m, f);
      continue;
    }
    if (f->is_repeated() || f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      return Status::OK();
    }
    auto bad = [&] { return Status::Error("bad value " + v + " for field " + f->name()); };
    int64_t n = 0;
    switch (f->cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_STRING:
        // Protobuf keeps string and bytes under the same C++ type, so the declared type decides
        // whether the text is base64 or taken as it is.
        if (f->type() == gp::FieldDescriptor::TYPE_BYTES) {
          std::optional<std::string> b = Base64Decode(v);
          if (!b) return bad();
          r->SetString(m, f, *b);
        } else {
          r->SetString(m, f, v);
        }
        return Status::OK();
      case gp::FieldDescriptor::CPPTYPE_ENUM: {
        const gp::EnumDescriptor* e = f->enum_type();
        const gp::EnumValueDescriptor* ev = e->FindValueByName(v);
        // The name is tried first, then the number; a number the enum does not declare is refused.
        if (ev == nullptr && ParseInt(v, INT32_MIN, INT32_MAX, &n)) {
          ev = e->FindValueByNumber(static_cast<int>(n));
        }
        if (ev == nullptr) return Status::Error(v + " is not a valid " + e->full_name());
        r->SetEnum(m, f, ev);
        return Status::OK();
      }
      case gp::FieldDescriptor::CPPTYPE_BOOL:
        if (v == "true" || v == "1") {
          r->SetBool(m, f, true);
        } else if (v == "false" || v == "0") {
          r->SetBool(m, f, false);
        } else {
          return bad();
        }
        return Status::OK();
      case gp::FieldDescriptor::CPPTYPE_INT32:
        if (!ParseInt(v, INT32_MIN, INT32_MAX, &n)) return bad();
        r->SetInt32(m, f, static_cast<int32_t>(n));
        return Status::OK();
      case gp::FieldDescriptor::CPPTYPE_INT64:
        if (!ParseInt(v, INT64_MIN, INT64_MAX, &n)) return bad();
        r->SetInt64(m, f, n);
        return Status::OK();
      case gp::FieldDescriptor::CPPTYPE_UINT32:
        if (!ParseInt(v, 0, UINT32_MAX, &n)) return bad();
        r->SetUInt32(m, f, static_cast<uint32_t>(n));
        return Status::OK();
      default:
        return bad();  // no such field in the routed messages
    }
  }
  return Status::OK();
}

// Always returns at least one part, and keeps empty ones: "a.b" gives {a, b}, "a." gives {a, ""}.
// An empty part matches no field, so SetQueryParam skips such a name.
std::vector<std::string> SplitDots(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

// ---- answers

std::string JsonText(const std::string& s) {
  // The replace handler matters: an error message may hold bytes that are not UTF-8, and the
  // default handler would throw on them.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// For requests refused before a route is chosen, which have no gRPC status to report.
void PlainAnswer(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// The HTTP status is derived from the gRPC code while the body carries the code itself:
// INVALID_ARGUMENT with text x gives 400 and {"error":"x","code":3,"message":"x"}.
void ErrorAnswer(httplib::Response& res, const grpc::Status& st) {
  res.status = HttpStatusOfGrpcCode(st.error_code());
  std::string body = "{\"error\":" + JsonText(st.error_message()) +
                     ",\"code\":" + std::to_string(static_cast<int>(st.error_code())) +
                     ",\"message\":" + JsonText(st.error_message()) + "}";
  res.set_content(body, kJson);
}

// Upper case is refused, as gRPC metadata keys are lower case, so callers pass a key through
// AppendLower first.
bool ValidMetadataKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) {
      return false;
    }
  }
  return true;
}

// Printable ASCII only, the space included; an empty value passes. Keys ending in -bin are exempt,
// since gRPC encodes their values itself.
bool ValidMetadataValue(std::string_view v) {
  for (char c : v) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Appends after what the buffer already holds, so a prefix can be put there first. Only A to Z
// change, whatever the locale.
void AppendLower(std::string* out, std::string_view s) {
  const size_t at = out->size();
  out->resize(at + s.size());
  std::transform(s.begin(), s.end(), out->begin() + static_cast<ptrdiff_t>(at), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         utils::EqualsIgnoreAsciiCase(s.substr(0, prefix.size()), prefix);
}

constexpr std::string_view kPassedHeaders[] = {"Accept",
                                               "Accept-Charset",
                                               "Accept-Language",
                                               "Accept-Ranges",
                                               "Authorization",
                                               "Cache-Control",
                                               "Content-Type",
                                               "Cookie",
                                               "Date",
                                               "Expect",
                                               "From",
                                               "Host",
                                               "If-Match",
                                               "If-Modified-Since",
                                               "If-None-Match",
                                               "If-Schedule-Tag-Match",
                                               "If-Unmodified-Since",
                                               "Max-Forwards",
                                               "Origin",
                                               "Pragma",
                                               "Referer",
                                               "User-Agent",
                                               "Via",
                                               "Warning"};

}  // namespace

namespace gateway_internal {

// Turns HTTP headers into metadata pairs in three ways: Grpc-Metadata-Foo becomes foo, a header in
// kPassedHeaders such as Accept becomes gateway-accept, and the two x-forwarded pairs are added at
// the end. Other headers are dropped. A failure may come after some pairs have reached the sink,
// so the caller has to discard the call then.
grpc::Status CallMetadata(const httplib::Request& req, const MetadataSink& sink) {
  auto add = [&sink](const std::string& k, const std::string& v) {
    // A pair gRPC could not carry is left out silently; the request goes on without it.
    if (ValidMetadataKey(k) && (k.ends_with("-bin") || ValidMetadataValue(v))) sink(k, v);
  };
  constexpr std::string_view kPrefix = "Grpc-Metadata-";
  std::string key;  // each pair's key in turn, in one buffer
  // The first header of each name, as a header lookup takes it.
  const std::string* host = nullptr;
  const std::string* fwd_host = nullptr;
  const std::string* fwd_for = nullptr;
  for (const auto& [name, value] : req.headers) {
    if (StartsWithNoCase(name, kPrefix)) {
      key.clear();
      AppendLower(&key, std::string_view(name).substr(kPrefix.size()));
      // The key is already in lower case here, so a header ending in -Bin counts too. Its value
      // travels as base64 over HTTP and is passed on as raw bytes.
      if (key.ends_with("-bin")) {
        std::optional<std::string> b = Base64Decode(value);
        if (!b) {
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                              "invalid binary header " + name + ": illegal base64 data");
        }
        add(key, *b);
      } else {
        add(key, value);
      }
      continue;
    }
    if (fwd_host == nullptr && utils::EqualsIgnoreAsciiCase(name, "X-Forwarded-Host")) {
      fwd_host = &value;
    } else if (fwd_for == nullptr && utils::EqualsIgnoreAsciiCase(name, "X-Forwarded-For")) {
      fwd_for = &value;
    }
    for (std::string_view h : kPassedHeaders) {
      if (name.size() == h.size() && utils::EqualsIgnoreAsciiCase(name, h)) {
        if (host == nullptr && h == "Host") host = &value;
        key.assign("gateway-");
        AppendLower(&key, name);
        add(key, value);
        // Authorization goes out twice, as gateway-authorization and under its plain name, where a
        // gRPC service looks for credentials.
        if (h == "Authorization") {
          key.assign("authorization");
          add(key, value);
        }
        break;
      }
    }
  }
  // A header's value is read up to its first NUL, as httplib's lookup returns it.
  auto text = [](const std::string* v) {
    return v ? std::string_view(v->c_str()) : std::string_view();
  };
  std::string_view forwarded_host = text(fwd_host);
  // The Host header stands in when no proxy named one. With neither, the pair is still sent, with
  // an empty value.
  if (forwarded_host.empty()) forwarded_host = text(host);
  key.assign("x-forwarded-host");
  add(key, std::string(forwarded_host));
  key.assign("x-forwarded-for");
  const std::string_view forwarded_for = text(fwd_for);
  // The peer is appended to the chain received: "a, b" from peer c becomes "a, b, c". Without a
  // chain the peer stands alone.
  if (forwarded_for.empty()) {
    add(key, req.remote_addr);
  } else {
    std::string v;
    v.reserve(forwarded_for.size() + 2 + req.remote_addr.size());
    v.append(forwarded_for).append(", ").append(req.remote_addr);
    add(key, v);
  }
  return grpc::Status::OK;
}

}  // namespace gateway_internal

namespace {

// The metadata of the outgoing call from the HTTP headers. A bad "-Bin" value is an error.
grpc::Status AnnotateContext(const httplib::Request& req, grpc::ClientContext* c) {
  // Metadata can only be added before the call starts, so Serve does this ahead of both ways of
  // running it.
  return gateway_internal::CallMetadata(
      req, [c](const std::string& k, const std::string& v) { c->AddMetadata(k, v); });
}

// Answers the requests of all front threads at once, so what it changes after construction is
// atomic or locked. Its threads and the answers still due hold `this`, so it must not move.
class Handler {
 public:
  // `tables` holds the same routes once per channel; requests take them in turn. With
  // `completion_threads`, calls run by a front that takes later answers are answered from
  // those threads when they end, and no thread waits on them.
  Handler(std::vector<std::vector<Route>> tables, bool allow_cors,
          std::shared_ptr<logs::Logger> log, std::function<LocalServer()> local,
          size_t completion_threads)
      : tables_(std::move(tables)),
        allow_cors_(allow_cors),
        log_(std::move(log)),
        local_(std::move(local)) {
    for (size_t i = 0; i < completion_threads; ++i) {
      cqs_.push_back(std::make_unique<grpc::CompletionQueue>());
      // The thread keeps the bare pointer, which stays valid as the vector grows because the queue
      // itself is held through a unique_ptr.
      grpc::CompletionQueue* cq = cqs_.back().get();
      threads_.emplace_back("gateway-call", [this, cq] {
        void* tag = nullptr;
        bool ok = false;
        // Next returns false only after Shutdown and once the queue is drained, so calls still
        // open are answered before the thread ends.
        while (cq->Next(&tag, &ok)) {
          // Takes back the ownership Serve released; the call is freed at the end of this round,
          // after its answer is made.
          std::unique_ptr<AsyncCall> call(static_cast<AsyncCall*>(tag));
          { utils::MutexLock l(&StartLock(call.get())); }
          // The call has ended: its hold goes before the answer, so that a server whose
          // stop waits for the holds is never touched after its connection was answered.
          call->server.hold.reset();
          call->done(*call);
        }
      });
    }
  }

  // All queues are shut down first, then the threads are joined, which waits for the calls still
  // running. The members their answers use are destroyed only after that.
  ~Handler() {
    for (auto& cq : cqs_) cq->Shutdown();
    for (auto& t : threads_) t.Join();
  }

  void operator()(const httplib::Request& req, httplib::Response& res) const {
    // The CORS headers are set before anything else writes the answer, so error answers and those
    // written by a fill carry them too.
    if (allow_cors_) {
      std::string origin = req.get_header_value("Origin");
      if (!origin.empty()) {
        res.set_header("Access-Control-Allow-Origin", origin);
        // A preflight request ends here with 200. Any other OPTIONS request goes on to Dispatch,
        // where no route has that method.
        if (req.method == "OPTIONS" &&
            !req.get_header_value("Access-Control-Request-Method").empty()) {
          res.set_header("Access-Control-Allow-Headers", "Content-Type,Accept");
          res.set_header("Access-Control-Allow-Methods", "GET,HEAD,POST,PUT,DELETE");
          res.status = 200;
          return;
        }
      }
    }
    // A pending fill writes the answer in place of Dispatch, so no second call is started for the
    // request.
    if (const RoutedServer::Fill* fill = RoutedServer::Filling()) return (*fill)(req, res);
    Dispatch(req, res);
    if (log_->Enabled(logs::Lvl::kTrace)) {
      std::string host = req.remote_addr.find(':') != std::string::npos
                             ? "[" + req.remote_addr + "]"
                             : req.remote_addr;
      log_->Trace("gateway access request", "ip", host + ":" + std::to_string(req.remote_port),
                  "method", req.method, "url", req.path);
    }
  }

 private:
  void Dispatch(const httplib::Request& req, httplib::Response& res) const {
    const std::string& path = req.path;
    if (path.empty() || path[0] != '/') return PlainAnswer(res, 400, "Bad Request");
    // A verb after a colon in the last segment matches no route.
    size_t last_slash = path.rfind('/');
    if (path.find(':', last_slash) != std::string::npos) return PlainAnswer(res, 404, "Not Found");

    const std::string content_type = req.get_header_value("Content-Type");
    std::string method = req.method;
    // The content type must match exactly; one with a charset parameter does not count as a form.
    // A form POST with the override "get" is matched as GET.
    if (method == "POST" && content_type == kForm && req.has_header("X-HTTP-Method-Override")) {
      method = Upper(req.get_header_value("X-HTTP-Method-Override"));
    }
    const Route* match = nullptr;
    const Route* other = nullptr;
    // Relaxed order is enough, as the number only spreads load and its wrapping does no harm. The
    // same turn picks the route table and, in Serve, the completion queue: with 4 tables and 2
    // queues, turn 5 takes table 1 and queue 1.
    const size_t turn = next_.fetch_add(1, std::memory_order_relaxed);
    const std::vector<Route>& routes = tables_[turn % tables_.size()];
    for (const Route& r : routes) {
      if (r.path != path) continue;
      if (r.method == method) {
        match = &r;
        break;
      }
      // Remembers that the path exists under another method, which makes the difference between
      // 405 and 404 below.
      if (other == nullptr) other = &r;
    }
    if (match == nullptr && other != nullptr) {
      // A form POST may reach a route of another method: one to /v1/get_bcchains is served by the
      // GET route. After an override to something other than POST this no longer applies, and the
      // answer is 405.
      if (method == "POST" && content_type == kForm) {
        match = other;
      } else {
        return PlainAnswer(res, 405, "Method Not Allowed");
      }
    }
    if (match == nullptr) return PlainAnswer(res, 404, "Not Found");
    Serve(*match, req, res, turn);
  }

  // Runs one matched route. Until the call is started it belongs to this function, so each early
  // return also frees it and gives up its hold on the server.
  void Serve(const Route& route, const httplib::Request& req, httplib::Response& res,
             size_t turn) const {
    std::unique_ptr<AsyncCall> call = route.new_call();
    grpc::ClientContext& ctx = call->ctx;
    std::string timeout = req.get_header_value("Grpc-Timeout");
    if (!timeout.empty()) {
      int64_t nanos = 0;
      if (!ParseGrpcTimeout(timeout, &nanos)) {
        return ErrorAnswer(res, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                             "invalid grpc-timeout: " + timeout));
      }
      // The relative timeout becomes an absolute deadline here, so time spent reading the request
      // below counts against it.
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::nanoseconds(nanos));
    }
    // The server's hold keeps it from shutting down under the call: gRPC's in-process channel
    // of a server that shut down cannot start a call.
    if (local_) {
      call->server = local_();
      if (!call->server.hold) {
        return ErrorAnswer(
            res, grpc::Status(grpc::StatusCode::UNAVAILABLE, "the gRPC server is not serving"));
      }
    }
    if (grpc::Status st = AnnotateContext(req, &ctx); !st.ok()) return ErrorAnswer(res, st);

    // The request is built on an arena whose first block is on this stack, and freed on this
    // thread once the call has serialised it: no per-field frees, none on the call thread.
    alignas(std::max_align_t) char block[kRequestBlock];
    gp::ArenaOptions arena_opts;
    arena_opts.initial_block = block;
    arena_opts.initial_block_size = sizeof(block);
    gp::Arena arena(arena_opts);
    gp::Message* in = route.new_request(&arena);
    // The route's method decides, not that of the HTTP request: a form POST sent to a GET route is
    // read from its parameters.
    if (route.method == "GET") {
      std::set<std::string> seen;
      for (const auto& [name, value] : req.params) {
        if (!seen.insert(name).second) continue;  // a singular field takes the first value
        if (Status st = SetQueryParam(in, SplitDots(name), value); !st.ok()) {
          return ErrorAnswer(res, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, st.message()));
        }
      }
    } else {
      // An empty body is no error; the call goes out with a default request.
      std::string_view json = FirstJsonValue(req.body);
      if (!json.empty()) {
        if (Status st = service::FromGatewayJson(json, in); !st.ok()) {
          std::string msg = st.message();
          const std::string prefix = std::string(service::kErrGatewayJson.text) + ": ";
          // The client gets only the cause, without the fixed text that the JSON error puts before
          // it.
          if (msg.starts_with(prefix)) msg.erase(0, prefix.size());
          return ErrorAnswer(res, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, msg));
        }
      }
    }

    // Defer is asked only if there are completion threads. When it gives nothing, the call runs
    // blocking on this thread.
    std::shared_ptr<RoutedServer::Later> later = cqs_.empty() ? nullptr : RoutedServer::Defer();
    if (later) {
      // The closure is stored in the call it is given, and the completion thread keeps that call
      // alive while it runs, so context and reply can be read here.
      call->done = [this, later = std::move(later)](AsyncCall& c) {
        later->Answer([&](const httplib::Request&, httplib::Response& r) {
          Reply(c.ctx, c.status, c.reply(), r);
        });
      };
      // Released before the start, since the queue's thread may free the call as soon as the lock
      // below is let go. From then on neither `started` nor `ctx` may be used here. The request
      // stays on this stack, which is enough because `start` serialises it before returning.
      AsyncCall* started = call.release();  // owned by its queue until it ends
      const size_t q = turn % cqs_.size();
      utils::MutexLock l(&StartLock(started));
      route.start(started, *in, cqs_[q].get());
      return;
    }
    std::unique_ptr<gp::Message> out;
    grpc::Status st = route.call(&ctx, *in, &out);
    // The hold on the server lasts until `call` goes out of scope, after the answer has been
    // built.
    Reply(ctx, st, *out, res);
  }

  // Shared by both ways of running a call. The server's initial metadata is copied before the
  // status is looked at, so error answers carry those headers as well.
  void Reply(grpc::ClientContext& ctx, const grpc::Status& st, const gp::Message& out,
             httplib::Response& res) const {
    for (const auto& [k, v] : ctx.GetServerInitialMetadata()) {
      res.headers.emplace("Grpc-Metadata-" + std::string(k.data(), k.size()),
                          std::string(v.data(), v.size()));
    }
    if (!st.ok()) return ErrorAnswer(res, st);
    Result<std::string> body = service::ToGatewayJson(out);
    if (!body.ok()) {
      log_->Error("Marshal error: " + body.status().message());
      // A reply that cannot be written as JSON is reported as UNKNOWN, hence HTTP 500, although
      // the call itself succeeded.
      return ErrorAnswer(res, grpc::Status(grpc::StatusCode::UNKNOWN, body.status().message()));
    }
    res.status = 200;
    res.set_content(std::move(*body), kJson);
  }

  // Never empty, as Dispatch takes a remainder by its size; Listen makes at least one table.
  std::vector<std::vector<Route>> tables_;
  mutable std::atomic<size_t> next_{0};
  bool allow_cors_;
  std::shared_ptr<logs::Logger> log_;
  // May be empty; calls then run without a hold on a server.
  std::function<LocalServer()> local_;
  // One queue per completion thread. With none, all calls block the thread that serves them.
  std::vector<std::unique_ptr<grpc::CompletionQueue>> cqs_;

  // Held while a call is started and taken by its queue's thread before it reads the call that
  // ended: the queue orders the two already, but inside a library ThreadSanitizer cannot see.
  // A call takes the lock its address picks (the address is all the queue's thread may read
  // before it holds the lock), so starts and the ends of other calls seldom meet on one.
  static constexpr int kStartLockBits = 6;
  utils::Mutex& StartLock(const AsyncCall* call) const {
    const uint64_t p = reinterpret_cast<uintptr_t>(call) >> 4;
    // Multiplying spreads nearby addresses over the high bits, and the shift by 58 keeps the top
    // six, an index from 0 to 63 that always fits the 64 locks. The low four bits were dropped
    // first because allocation alignment leaves them alike.
    return start_mu_[(p * 0x9E3779B97F4A7C15ull) >> (64 - kStartLockBits)];
  }
  mutable std::array<utils::Mutex, size_t{1} << kStartLockBits> start_mu_;

  std::vector<workpool::Thread> threads_;
};

// The body cap when the configuration sets no receive size: gRPC's own default.
constexpr size_t kDefaultGatewayBody = 4 << 20;

// gRPC channel arguments are ints, so a larger configured size becomes INT_MAX instead of being
// cut to an unrelated number.
int ClampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, INT_MAX)); }

}  // namespace

// Takes no port and opens no channel; that is left to Listen, so a failure to bind shows up there.
Result<std::unique_ptr<Gateway>> Gateway::New(const servconf::ServConf& scfg, GatewayOptions opts) {
  return std::unique_ptr<Gateway>(new Gateway(scfg, std::move(opts)));
}

Gateway::Gateway(const servconf::ServConf& scfg, GatewayOptions opts)
    : scfg_(scfg), opts_(std::move(opts)), log_(GatewayLogger()), is_init_(true) {}

Gateway::~Gateway() { Exit(); }

int Gateway::BoundPort() const {
  utils::MutexLock l(&mu_);
  return bound_port_;
}

// Gives default counters while there is no front, before Listen or after a failed one.
HttpFront::Counters Gateway::FrontCounters() const {
  utils::MutexLock l(&mu_);
  return server_ ? server_->counters() : HttpFront::Counters{};
}

// Blocks until the front stops. It calls Listen itself, which returns at once if the caller has
// already done so, for instance to learn the port first.
Status Gateway::Run() {
  if (!is_init_) return Status(kErrGatewayNotInit);
  Status st = Listen();
  if (!st.ok()) {
    log_->Error("gateway abnormal exit.err:" + st.message());
    return st;
  }
  HttpFront* s = nullptr;
  {
    utils::MutexLock l(&mu_);
    // The pointer is used after the lock is released, because Exit needs the same mutex to stop a
    // Serve that is running. It stays valid since server_ is set once and not reset while the
    // gateway lives.
    s = server_.get();
  }
  if (s != nullptr) s->Serve();  // null: stopped before it listened
  log_->Trace("gateway exit");
  return Status::OK();
}

// Builds everything without the lock and publishes it under the lock at the end. A repeated call,
// or one after Exit, returns OK and changes nothing; after a failed bind it can be tried again.
Status Gateway::Listen() {
  if (!is_init_) return Status(kErrGatewayNotInit);
  {
    utils::MutexLock l(&mu_);
    if (server_ || exiting_) return Status::OK();
  }
  // The loopback channel is always plain, whatever TLS the gRPC server uses; the in-process
  // one has no transport security to agree on.
  grpc::ChannelArguments args;
  // Here and below, a setting of zero or less leaves gRPC's own default in place.
  if (scfg_.max_recv_msg_size > 0) args.SetMaxReceiveMessageSize(ClampInt(scfg_.max_recv_msg_size));
  if (scfg_.init_window_size > 0) {
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, scfg_.init_window_size);
  }
  if (scfg_.write_buf_size > 0) {
    args.SetInt(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, ClampInt(scfg_.write_buf_size));
  }
  if (scfg_.read_buf_size > 0)
    args.SetInt(GRPC_ARG_TCP_READ_CHUNK_SIZE, ClampInt(scfg_.read_buf_size));
  const std::string target =
      opts_.rpc_target.empty() ? "127.0.0.1:" + std::to_string(scfg_.rpc_port) : opts_.rpc_target;
  auto channel_of = [&](const grpc::ChannelArguments& a) {
    // The in-process channel is preferred; without one, or when it comes back null, the call goes
    // to `target` over the network stack.
    std::shared_ptr<grpc::Channel> c = opts_.in_process ? opts_.in_process(a) : nullptr;
    return c != nullptr ? c
                        : grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), a);
  };
  // One route table per channel: an in-process channel runs all its calls under one lock, so
  // the calls are spread over several.
  std::shared_ptr<pb::qendorser::Stub> es;
  if (scfg_.enable_endorser) {
    // The endorser's route has a connection of its own.
    grpc::ChannelArguments eargs = args;
    eargs.SetInt("qchain.gateway.endorser", 1);  // keeps the two channels apart
    es = pb::qendorser::NewStub(channel_of(eargs));
  }
  std::vector<std::vector<Route>> tables;
  for (size_t i = 0; i < std::max<size_t>(1, opts_.channels); ++i) {
    grpc::ChannelArguments cargs = args;
    // gRPC lets channels with equal target and arguments share a connection, so the differing
    // number is what makes several channels worth having.
    cargs.SetInt("qchain.gateway.channel", static_cast<int>(i));  // a connection of its own
    std::vector<Route> routes = QchainRoutes(pb::Qchain::NewStub(channel_of(cargs)));
    // The endorser's stub is shared by all tables, so this route is not spread over channels as
    // the others are.
    if (es) {
      routes.push_back(MakeRoute("POST", "/v1/endorsercall", es, &pb::qendorser::Stub::EndorserCall,
                                 &pb::qendorser::Stub::PrepareAsyncEndorserCall));
    }
    tables.push_back(std::move(routes));
  }

  auto server = std::make_shared<RoutedServer>();
  // Bodies above the gRPC receive limit could not be sent on anyway: 413 as soon as a body,
  // chunked or not, passes it.
  const size_t max_body = static_cast<size_t>(scfg_.max_recv_msg_size > 0 ? scfg_.max_recv_msg_size
                                                                          : kDefaultGatewayBody);
  server->set_payload_max_length(max_body);
  HttpFrontOptions fo;
  fo.name = "gateway";
  fo.max_body_bytes = max_body;
  fo.request_deadline = std::chrono::seconds(opts_.read_timeout_sec);
  fo.write_deadline = std::chrono::seconds(opts_.write_timeout_sec);
  fo.idle_timeout = std::chrono::seconds(opts_.idle_timeout_sec);
  fo.max_conns_per_client = opts_.max_conns_per_client;
  fo.max_conns = opts_.max_conns;
  fo.workers = opts_.workers;
  // Room for two requests of the largest size, and never less than 64 MiB.
  fo.max_buffered_bytes = std::max<size_t>(64 << 20, 2 * MaxRequestBytes(fo));
  fo.max_requests_per_conn = 1000;
  // Routes run on the front's own loops only when completion threads exist to finish their calls.
  // Otherwise each call would block its loop, so the routes go to workers and one loop is enough.
  fo.inline_routes = opts_.completion_threads > 0;
  fo.loops = fo.inline_routes ? std::max<size_t>(1, opts_.loops) : 1;
  auto handler = std::make_shared<Handler>(std::move(tables), scfg_.adapter_allow_cros, log_,
                                           opts_.local, opts_.completion_threads);
  auto fn = [handler](const httplib::Request& req, httplib::Response& res) {
    (*handler)(req, res);
  };
  // Every path goes to the Handler, so that it and not httplib decides between 404 and 405. The
  // closures share the handler, which lives as long as the server that holds them.
  server->Get(".*", fn);
  server->Post(".*", fn);
  server->Put(".*", fn);
  server->Patch(".*", fn);
  server->Delete(".*", fn);
  server->Options(".*", fn);

  auto front = std::make_unique<HttpFront>(server, fo);
  utils::MutexLock l(&mu_);
  // Checked again because the lock was not held while building. What was built is then dropped,
  // and the Handler's destructor ends its threads.
  if (exiting_ || server_) return Status::OK();  // stopped before it was made, or made already
  const bool valid = scfg_.gw_port >= 0 && scfg_.gw_port <= 65535;
  // The range is checked before the cast, so that 65536 or a negative port is refused instead of
  // being cut to some other number.
  Result<int> port = valid ? front->Bind(opts_.listen_host, static_cast<int>(scfg_.gw_port))
                           : Result<int>(Status::Error(kErrHttpListen, "invalid port"));
  if (!port.ok()) {
    return Status::Error(
        kErrGatewayListen,
        "gateway port " + opts_.listen_host + ":" + std::to_string(scfg_.gw_port) + ": " +
            (valid ? utils::ListenFailureCause(opts_.listen_host, static_cast<int>(scfg_.gw_port))
                   : std::string("invalid port")));
  }
  // Published only after the bind succeeded, and all under one lock: whoever sees server_ also
  // sees the port that belongs to it.
  bound_port_ = *port;
  routes_ = std::move(server);
  server_ = std::move(front);
  return Status::OK();
}

// May be called more than once and from another thread than Run; the destructor calls it too.
// Setting exiting_ and stopping the front under the lock covers a Listen in progress: either it
// has published its front, which is stopped here, or it sees the flag and publishes none.
void Gateway::Exit() {
  if (!is_init_) return;
  std::call_once(exit_once_, [this] {
    utils::MutexLock l(&mu_);
    exiting_ = true;
    if (server_) server_->Stop();
  });
}

}  // namespace qchain::rpc
