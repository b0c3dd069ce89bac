// Syscall imports: a contract names a syscall operation and passes its encoded request.
#include <cstring>

#include "bcs/contract/qvm/imports.h"

namespace qchain::qvm {
namespace {

using exec::Codec;
using exec::Context;

// Gives contracts the imports that send a named operation with its request bytes to the chain's
// syscall server. A call normally takes two steps: the call import returns the answer's length and
// parks the answer in the context, then the fetch import copies it into a buffer of exactly that
// length and clears it. The second C form skips the fetch when the caller's buffer is already
// large enough. The Go forms do the same work but read arguments from, and write results to, the
// stack frame at sp.
constexpr char kErrNilResponse[] = "call fetchResponse on nil value";

// Go SDK package paths under which Go-built contracts declare callMethod and fetchResponse.
constexpr const char* kGoSdkPaths[] = {
    "github.com/qchain/contract-sdk-go/driver/wasm",
    "github.com/qchain/contract-sdk-go/exec/driver/wasm",
    "github.com/qchain/qchain/contractsdk/go/driver/wasm",
};

// Gives 0 both when no id is set and when the stored value is not an int64_t; the pointer form of
// any_cast yields null on a type mismatch instead of throwing.
int64_t CtxId(Context& ctx) {
  const std::any* v = ctx.GetUserData(kCtxIdKey);
  if (v == nullptr) return 0;
  if (const int64_t* id = std::any_cast<int64_t>(v)) return *id;
  return 0;
}

class SyscallResolver : public exec::Resolver {
 public:
  explicit SyscallResolver(contract::bridge::SyscallService* s)
      : server_(contract::bridge::NewServer(s)) {}

  // Matches on module and name joined by a dot, such as "go." plus an SDK path plus ".callMethod",
  // and gives nullopt for other names. The call functions capture this, so the resolver must
  // outlive them.
  std::optional<exec::HostFunc> ResolveFunc(std::string_view module,
                                            std::string_view name) const override {
    std::string key = std::string(module) + "." + std::string(name);
    if (key == "env._call_method") {
      return exec::Host<4>([this](Context& c, uint32_t ma, uint32_t ml, uint32_t ra, uint32_t rl) {
        return CCallMethod(c, ma, ml, ra, rl);
      });
    }
    if (key == "env._call_method_v2") {
      return exec::Host<7>([this](Context& c, uint32_t ma, uint32_t ml, uint32_t ra, uint32_t rl,
                                  uint32_t oa, uint32_t ol, uint32_t sa) {
        return CCallMethodV2(c, ma, ml, ra, rl, oa, ol, sa);
      });
    }
    if (key == "env._fetch_response") {
      return exec::Host<2>(
          [](Context& c, uint32_t buf, uint32_t len) { return CFetchResponse(c, buf, len); });
    }
    if (module == "go") {
      for (const char* p : kGoSdkPaths) {
        std::string base = std::string("go.") + p;
        if (key == base + ".callMethod") {
          return exec::Host<1>([this](Context& c, uint32_t sp) { return GoCallMethod(c, sp); });
        }
        if (key == base + ".fetchResponse") {
          return exec::Host<1>([](Context& c, uint32_t sp) { return GoFetchResponse(c, sp); });
        }
      }
    }
    return std::nullopt;
  }
  std::optional<int64_t> ResolveGlobal(std::string_view, std::string_view) const override {
    return std::nullopt;
  }

 private:
  // Errors come back as data with the error flag, never as traps. The request's bytes are
  // charged before the chain sees them, the answer's once it is there.
  ResponseDesc Call(Context& ctx, const std::string& method, const std::string& request) const {
    exec::ChargeHostWork(ctx, uint64_t{method.size()} + request.size());
    auto r = server_->CallMethod(CtxId(ctx), method, request);
    // A failure's message takes the place of the body, so the contract fetches error text the same
    // way as an answer and tells them apart by the flag.
    ResponseDesc d =
        r.ok() ? ResponseDesc{std::move(*r), false} : ResponseDesc{r.status().message(), true};
    exec::ChargeHostWork(ctx, d.body.size());
    return d;
  }

  // Returns the length, not success; the contract learns the flag from the fetch. Method and
  // request are copied out in an inner block because the operation may grow the memory and leave
  // earlier views stale.
  uint32_t CCallMethod(Context& ctx, uint32_t ma, uint32_t ml, uint32_t ra, uint32_t rl) const {
    std::string method, request;
    {
      Codec c = exec::NewCodec(ctx);
      method = c.String(ma, ml);
      request = c.String(ra, rl);
    }
    ResponseDesc d = Call(ctx, method, request);
    // Read before the move below, which empties the body.
    uint32_t n = static_cast<uint32_t>(d.body.size());
    ctx.SetUserData(kCallResponseKey, std::move(d));
    return n;
  }

  uint32_t CCallMethodV2(Context& ctx, uint32_t ma, uint32_t ml, uint32_t ra, uint32_t rl,
                         uint32_t oa, uint32_t ol, uint32_t sa) const {
    std::string method, request;
    {
      Codec c = exec::NewCodec(ctx);
      method = c.String(ma, ml);
      request = c.String(ra, rl);
      (void)c.Bytes(oa, ol);
    }
    ResponseDesc d = Call(ctx, method, request);
    uint32_t n = static_cast<uint32_t>(d.body.size());
    // With ol 100 and a 40-byte answer, the bytes and the flag are written and 40 is returned,
    // with nothing parked. With a 150-byte answer, neither buffer nor flag is written; the
    // returned 150 exceeds ol, which tells the contract to fetch.
    if (ol >= d.body.size()) {
      // The operation may have run contract code that grew the memory: take a fresh view.
      Codec c = exec::NewCodec(ctx);
      auto out = c.Bytes(oa, ol);
      if (n) std::memcpy(out.data(), d.body.data(), n);
      c.SetUint32(sa, d.error ? 0 : 1);
      return n;
    }
    ctx.SetUserData(kCallResponseKey, std::move(d));
    return n;
  }

  // Throws when nothing is parked, including after a fetch has put an empty std::any there. The
  // reference points into the context's stored value and dies once that key is set again.
  static const ResponseDesc& Pending(Context& ctx) {
    const std::any* v = ctx.GetUserData(kCallResponseKey);
    const ResponseDesc* d = v ? std::any_cast<ResponseDesc>(v) : nullptr;
    if (d == nullptr) exec::ThrowMessage(kErrNilResponse);
    return *d;
  }

  static std::string BadLength(uint64_t got, size_t want) {
    return "call fetchResponse with bad length, got " + std::to_string(got) + ", expect " +
           std::to_string(want);
  }

  static uint32_t CFetchResponse(Context& ctx, uint32_t buf, uint32_t len) {
    Codec c = exec::NewCodec(ctx);
    const ResponseDesc& d = Pending(ctx);
    auto out = c.Bytes(buf, len);
    // The length must match exactly; a larger buffer is refused too. Throwing here leaves the
    // answer parked, as it is cleared only after the copy.
    if (len != d.body.size()) exec::ThrowMessage(BadLength(len, d.body.size()));
    if (len) std::memcpy(out.data(), d.body.data(), len);
    // Taken before the clear below, which destroys the object d refers to.
    uint32_t ok = d.error ? 0 : 1;
    ctx.SetUserData(kCallResponseKey, std::any());
    return ok;
  }

  // In the frame, the method string fills 16 bytes from sp+8, the request slot runs from sp+24 to
  // sp+47, and the length goes to sp+48. The result travels through the frame, so the function
  // itself returns 0.
  uint32_t GoCallMethod(Context& ctx, uint32_t sp) const {
    std::string method, request;
    {
      Codec c = exec::NewCodec(ctx);
      method = c.GoString(sp + 8);
      request = std::string(c.GoString(sp + 24));
    }
    ResponseDesc d = Call(ctx, method, request);
    // A fresh codec, since the operation may have grown the memory since the arguments were read.
    Codec c = exec::NewCodec(ctx);
    c.SetUint64(sp + 48, d.body.size());
    ctx.SetUserData(kCallResponseKey, std::move(d));
    return 0;
  }

  // The destination slice takes 24 bytes from sp+8, which puts the success flag at sp+32, written
  // as a 64-bit 1 or 0. The length rule and the clearing are those of the C form.
  static uint32_t GoFetchResponse(Context& ctx, uint32_t sp) {
    Codec c = exec::NewCodec(ctx);
    const ResponseDesc& d = Pending(ctx);
    auto out = c.GoBytes(sp + 8);
    if (out.size() != d.body.size()) exec::ThrowMessage(BadLength(out.size(), d.body.size()));
    if (!out.empty()) std::memcpy(out.data(), d.body.data(), out.size());
    c.SetUint64(sp + 32, d.error ? 0 : 1);
    ctx.SetUserData(kCallResponseKey, std::any());
    return 0;
  }

  std::unique_ptr<contract::bridge::Server> server_;
};

}  // namespace

std::shared_ptr<const exec::Resolver> NewSyscallResolver(
    contract::bridge::SyscallService* service) {
  return std::make_shared<SyscallResolver>(service);
}

}  // namespace qchain::qvm
