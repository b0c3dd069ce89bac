/*
 * Turns contract bytecode into runnable instances for the WebAssembly drivers and registers those
 * drivers with the bridge. A creator first asks its code manager for code, which is built to a
 * file and loaded from there when needed, then makes a new execution context per call, sets up its
 * C or Go runtime and wraps it in an instance. Callers then use Exec, ResourceUsed and Release in
 * that order, since releasing drops the context that holds the gas and memory figures. Debug text
 * from the contract is buffered, capped and escaped before it goes to the syscall service.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "bcs/contract/qvm/compile/compile.h"
#include "bcs/contract/qvm/creators.h"
#include "bcs/contract/qvm/exec/aot.h"
#include "bcs/contract/qvm/exec/interp.h"
#include "bcs/contract/qvm/imports.h"
#include "bcs/contract/qvm/qvm.h"
#include "bcs/contract/qvm/runtime/go/go.h"

namespace qchain::qvm {
namespace {

namespace bridge = contract::bridge;

class QvmInstance : public bridge::Instance {
 public:
  // desc_ is copied from code_, not from the moved-from parameter, so code_ must stay declared
  // before desc_: members are initialized in declaration order.
  QvmInstance(bridge::Context* ctx, std::unique_ptr<exec::Context> exec_ctx,
              std::shared_ptr<const ContractCode> code)
      : ctx_(ctx), exec_(std::move(exec_ctx)), code_(std::move(code)), desc_(code_->desc) {}
  ~QvmInstance() override { Release(); }

  // Raises a trap in the calling thread: only meaningful from inside a running host function of
  // this call.
  void Abort(std::string_view msg) override { exec::ThrowMessage(std::string(msg)); }

  // Also answers kErrNoMemory after Release, when exec_ is null. The descriptor's runtime picks
  // the entry point: for "c", method "increase" runs the export "_increase" without arguments; for
  // "go", one export, "run", serves every method and gets two zeros. A trap or a missing export
  // comes back as the status.
  Status Exec() override {
    if (!exec_ || !exec_->Memory()) return kErrNoMemory;
    if (desc_.runtime() == "c") {
      return exec_->Exec("_" + ctx_->method, {}).status();
    }
    if (desc_.runtime() == "go") return exec_->Exec("run", {0, 0}).status();
    return kErrBadRuntime;
  }

  // The context goes before the code reference, because it runs on code that the reference keeps
  // loaded. A second call does nothing, so the destructor can follow an explicit Release.
  void Release() override {
    if (exec_) exec_->Release();
    exec_.reset();
    code_.reset();
  }

  // After Release this returns a default Limits, so usage must be read first. Memory is the
  // current size in bytes: a contract with 17 pages of 65536 reports 1114112.
  contract::Limits ResourceUsed() const override {
    contract::Limits l;
    if (!exec_) return l;
    l.cpu = exec_->GasUsed();
    auto m = exec_->Memory();
    l.memory = m ? static_cast<int64_t>(m->size()) : 0;
    return l;
  }

  // Must run while exec_ is still held. The callback copies the context id instead of reading ctx_
  // later, but it keeps the raw syscall pointer, so the service must outlive the execution
  // context.
  void InitDebugWriter(bridge::SyscallService* syscall) {
    if (syscall == nullptr) return;
    const int64_t id = ctx_->id;
    auto w = std::make_shared<DebugWriter>([syscall, id](const std::string& text) {
      contract::sdk::PostLogRequest req;
      req.mutable_header()->set_ctxid(id);
      req.set_entry(text);
      (void)syscall->PostLog(req);
    });
    exec_->SetUserData(emscripten::kDebugWriterKey, std::shared_ptr<emscripten::Writer>(w));
  }

 private:
  bridge::Context* ctx_;
  std::unique_ptr<exec::Context> exec_;
  std::shared_ptr<const ContractCode> code_;  // keeps the code loaded until Release
  protos::WasmCodeDesc desc_;
};

Result<std::unique_ptr<bridge::Instance>> CreateInstance(bridge::Context* ctx,
                                                         std::shared_ptr<const ContractCode> code,
                                                         bridge::SyscallService* syscall) {
  exec::ContextConfig cfg;
  cfg.gas_limit = ctx->resource_limits.cpu;
  cfg.memory_limit = ctx->resource_limits.memory;
  cfg.deadline = ctx->deadline;
  QC_ASSIGN_OR_RETURN(std::unique_ptr<exec::Context> ec, code->exec_code->NewContext(cfg));
  if (code->desc.runtime() == "c") {
    Status st = emscripten::Init(*ec);
    if (!st.ok()) {
      // No QvmInstance owns the context yet, so it is released here by hand.
      ec->Release();
      return st;
    }
  } else if (code->desc.runtime() == "go") {
    goruntime::RegisterRuntime(*ec);
  }
  ec->SetUserData(kCtxIdKey, int64_t{ctx->id});
  auto inst = std::make_unique<QvmInstance>(ctx, std::move(ec), std::move(code));
  inst->InitDebugWriter(syscall);
  return std::unique_ptr<bridge::Instance>(std::move(inst));
}

// The module bytes themselves are the interpreting driver's build.
Status CompileInterp(std::string_view code, const std::string& out) {
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error("open " + out + ": " + std::strerror(errno));
  size_t off = 0;
  // A write may take fewer bytes than asked: of 10000 bytes, if 4096 are taken, the next round
  // writes the remaining 5904 from offset 4096. An interrupted write is retried at the same
  // offset.
  while (off < code.size()) {
    ssize_t n = ::write(fd, code.data() + off, code.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The status is built before close, which could overwrite errno.
      Status st = Status::Error("write " + out + ": " + std::strerror(errno));
      ::close(fd);
      return st;
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so a build counts as written only once
  // this succeeds.
  if (::close(fd) != 0) return Status::Error("close " + out + ": " + std::strerror(errno));
  return Status::OK();
}

int64_t MaxCodeSize(const contract::WasmConfig* w) {
  return w != nullptr ? w->max_code_size : kDefaultMaxCodeSize;
}

// A null syscall leaves its resolver out of the chain; the runtimes and the built-in functions are
// still offered.
std::shared_ptr<const exec::Resolver> ImportResolver(bridge::SyscallService* syscall) {
  std::vector<std::shared_ptr<const exec::Resolver>> chain = {goruntime::Resolver(),
                                                              emscripten::Resolver()};
  if (syscall != nullptr) chain.push_back(NewSyscallResolver(syscall));
  chain.push_back(BuiltinResolver());
  return std::make_shared<exec::MultiResolver>(std::move(chain));
}

Result<std::shared_ptr<exec::Code>> LoadInterp(bridge::SyscallService* syscall,
                                               const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Status::Error("open " + path + ": " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return exec::NewInterpCode(bytes, ImportResolver(syscall));
}

Status CheckMaxCodeSize(const contract::WasmConfig* w) {
  if (MaxCodeSize(w) <= 0) {
    return Status::Error("wasm MaxCodeSize must be positive, got " +
                         std::to_string(MaxCodeSize(w)));
  }
  return Status::OK();
}

}  // namespace

namespace internal {

// Null when the configuration is absent or of another type; callers then fall back to defaults.
const contract::WasmConfig* WasmSettings(const bridge::InstanceCreatorConfig& config) {
  return dynamic_cast<const contract::WasmConfig*>(config.vm_config);
}

Result<std::unique_ptr<bridge::Instance>> WasmCreator::CreateInstance(
    bridge::Context* ctx, std::shared_ptr<bridge::ContractCodeProvider> cp) {
  // Code that only a sandbox holds is requested as call-only, which keeps it apart from the shared
  // use of deployed code.
  QC_ASSIGN_OR_RETURN(auto code,
                      cm_->GetExecCode(ctx->contract_name, *cp,
                                       ctx->sandbox_code ? CodeUse::kCallOnly : CodeUse::kShared));
  return qvm::CreateInstance(ctx, std::move(code), config_.syscall_service);
}

Result<std::unique_ptr<WasmCreator>> NewInterpCreator(const bridge::InstanceCreatorConfig& config) {
  const contract::WasmConfig* w = WasmSettings(config);
  QC_RETURN_IF_ERROR(CheckMaxCodeSize(w));
  bridge::SyscallService* syscall = config.syscall_service;
  // The loader keeps the raw service pointer and runs whenever code is loaded, so the service must
  // outlive the driver.
  auto make_exec = [syscall](const std::string& path) { return LoadInterp(syscall, path); };
  QC_ASSIGN_OR_RETURN(auto cm,
                      CodeManager::New(config.basedir, CompileInterp, make_exec, MaxCodeSize(w)));
  return std::make_unique<WasmCreator>(config, std::move(cm));
}

// Contract code is translated to C and built into a shared library once per version; code only
// a sandbox holds is interpreted, with the same results and gas.
Result<std::unique_ptr<WasmCreator>> NewCompiledCreator(const bridge::InstanceCreatorConfig& config,
                                                        const contract::WasmConfig* w,
                                                        const std::atomic<bool>* cancel) {
  std::string self = "qchain";
  char buf[4096];
  // readlink adds no terminating zero, so the length it returns sets the string. If it fails, the
  // plain name "qchain" is used for the lookup.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) self.assign(buf, static_cast<size_t>(n));
  QC_ASSIGN_OR_RETURN(std::string wasm2c, compile::LookupWasm2c(self));
  contract::QVMConfig q;
  if (w != nullptr) q = w->qvm;
  // The cast rejects negative levels in the same test: -1 becomes 18446744073709551615, which is
  // above 3. Levels 0 to 3 pass.
  if (static_cast<uint64_t>(q.opt_level) > 3) {
    return Status::Error("bad qvm optlevel:" + std::to_string(q.opt_level));
  }
  QC_RETURN_IF_ERROR(CheckMaxCodeSize(w));
  compile::Config cfg;
  cfg.wasm2c_path = wasm2c;
  cfg.opt_level = q.opt_level;
  cfg.limits.wall_seconds = q.compile_timeout;
  cfg.limits.cpu_seconds = q.compile_cpu;
  cfg.limits.address_space = q.compile_memory;
  cfg.limits.cancel = cancel;
  bridge::SyscallService* syscall = config.syscall_service;
  // cfg is captured by value because builds run after this function has returned; its cancel
  // pointer still refers to the caller's flag.
  auto build = [cfg](std::string_view code, const std::string& out) {
    return compile::CompileCode(cfg, code, out);
  };
  auto load = [syscall](const std::string& path) -> Result<std::shared_ptr<exec::Code>> {
    return exec::NewAOTCode(path, ImportResolver(syscall));
  };
  // A negative failure backoff is clamped to zero seconds.
  QC_ASSIGN_OR_RETURN(
      auto cm, CodeManager::New(config.basedir, build, load, MaxCodeSize(w),
                                std::chrono::seconds(std::max<int64_t>(0, q.failure_backoff))));
  // Call-only code gets the interpreter's build and load steps, so a sandbox run does not pay for
  // a C compilation.
  cm->SetCallOnlyBuild(CompileInterp,
                       [syscall](const std::string& path) { return LoadInterp(syscall, path); });
  return std::make_unique<WasmCreator>(config, std::move(cm));
}

}  // namespace internal

// Printable ASCII passes unchanged; each other byte becomes four characters, so 0x1b gives \x1b.
// The backslash is escaped too, as \x5c, so literal text cannot be mistaken for an escape. Reading
// bytes as unsigned keeps 0xff at two hex digits.
std::string EscapeDebugText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char b[5];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

// A newline ends the current entry and is not itself stored: with "ab" buffered, writing "c\nd"
// posts "abc" and leaves "d" waiting for more.
void DebugWriter::Write(std::string_view p) {
  size_t nl = p.find('\n');
  if (nl == std::string_view::npos) {
    Append(p);
    return;
  }
  Append(p.substr(0, nl));
  Flush();
  Append(p.substr(nl + 1));
}

void DebugWriter::Append(std::string_view p) {
  // Bytes past the call's cap are dropped before they are buffered; the first drop posts what
  // is buffered and then the marker, once.
  const size_t room =
      kMaxDebugOutputPerCall - std::min(kMaxDebugOutputPerCall, posted_ + buf_.size());
  // The cap counts raw bytes, posted and buffered together, before escaping. With 10 bytes of room
  // left, a 30-byte write keeps its first 10.
  buf_.append(p.substr(0, std::min(room, p.size())));
  if (p.size() > room && !truncated_) {
    // This flush has to precede setting truncated_, since Flush discards the buffer once that flag
    // is set.
    if (!buf_.empty()) Flush();
    truncated_ = true;
    flush_(kDebugTruncatedMarker);
    return;
  }
  // Long text without a newline is posted in pieces once the buffer reaches the flush size.
  if (buf_.size() >= kDebugFlushSize) Flush();
}

// Below the cap even an empty buffer is posted, so a blank line gives an empty entry. After the
// cap or the marker, nothing more is posted.
void DebugWriter::Flush() {
  if (posted_ >= kMaxDebugOutputPerCall || truncated_) {
    buf_.clear();
    return;
  }
  posted_ += buf_.size();
  flush_(EscapeDebugText(buf_));
  buf_.clear();
}

Result<std::unique_ptr<bridge::InstanceCreator>> NewQVMCreator(
    const bridge::InstanceCreatorConfig& config) {
  QC_ASSIGN_OR_RETURN(auto c, internal::NewCompiledCreator(config, internal::WasmSettings(config)));
  return std::unique_ptr<bridge::InstanceCreator>(std::move(c));
}

Result<std::unique_ptr<bridge::InstanceCreator>> NewQVMInterpCreator(
    const bridge::InstanceCreatorConfig& config) {
  QC_ASSIGN_OR_RETURN(auto c, internal::NewInterpCreator(config));
  return std::unique_ptr<bridge::InstanceCreator>(std::move(c));
}

void RegisterDrivers() {
  // Repeated or concurrent calls register the three drivers once.
  static std::once_flag once;
  std::call_once(once, [] {
    bridge::Register(bridge::kTypeWasm, kDriverInterp, NewQVMInterpCreator);
    bridge::Register(bridge::kTypeWasm, kDriverCompiled, NewQVMCreator);
    bridge::Register(bridge::kTypeWasm, kDriverTiered, NewHQVMCreator);
  });
}

}  // namespace qchain::qvm
