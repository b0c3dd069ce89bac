// The host of Go-built contracts: the imports of module "go" the Go toolchain's js/wasm target
// expects, each taking the contract's stack pointer and finding its arguments at sp + 8. The
// world they show is fixed: the clock stands at 1 ns, random data is zero, no timer fires.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bcs/contract/qvm/exec/exec.h"
#include "bcs/contract/qvm/runtime/go/js/js.h"

namespace qchain::qvm::goruntime {

// The user-data key of a context's runtime.
inline constexpr char kRuntimeKey[] = "goruntime";
// The failure of an import called on a context without a runtime.
inline constexpr char kErrNoRuntime[] = "go runtime not registered";

// The state of one execution context's Go program.
class Runtime {
 public:
  explicit Runtime(exec::Context* ctx);
  bool Exited() const { return exited_; }
  int32_t ExitCode() const { return exitcode_; }
  void WaitTimer() {}

  gojs::VM& jsvm() { return *jsvm_; }
  exec::Context& ctx() { return *ctx_; }

 private:
  friend class Handlers;
  int32_t exitcode_ = 0;
  bool exited_ = false;
  std::shared_ptr<gojs::GlobalObject> global_;
  std::unique_ptr<gojs::VM> jsvm_;
  exec::Context* ctx_;
  std::chrono::system_clock::time_point time_origin_;
};

// Answers the imports of module "go"; holds no state.
std::shared_ptr<const exec::Resolver> Resolver();

// Creates the context's runtime and keeps it in the context's user data.
std::shared_ptr<Runtime> RegisterRuntime(exec::Context& ctx);
// The context's runtime, or null.
Runtime* GetRuntime(exec::Context& ctx);

// Reads a handler's arguments from the frame at sp + 8: numbers past the end of memory read as
// 0, ranges (texts, byte lists, reference lists) outside it trap.
class Decoder {
 public:
  Decoder(exec::Context& ctx, uint32_t sp);
  int32_t Int32();
  int64_t Int64();
  gojs::Ref Ref() { return Int64(); }
  std::string Text();
  // A handle on the bytes, resolved against the current memory at each use.
  gojs::Bytes ByteList();
  std::vector<gojs::Ref> RefList();
  // Where the results start.
  uint64_t pos() const { return pos_; }

 private:
  std::span<uint8_t> Mem() const;
  uint64_t Number(int n);
  exec::Context& ctx_;
  uint64_t pos_;
};

// Writes a handler's results after its arguments; a result that does not fit before the end of
// memory is not written, nor any after it.
class Encoder {
 public:
  Encoder(exec::Context& ctx, uint64_t pos) : ctx_(ctx), pos_(pos) {}
  void Int32(int32_t v) { Put(&v, 4); }
  void Int64(int64_t v) { Put(&v, 8); }
  void Ref(gojs::Ref v) { Put(&v, 8); }
  void Bool(bool b) {
    uint8_t v = b ? 1 : 0;
    Put(&v, 1);
  }

 private:
  void Put(const void* p, int n);
  exec::Context& ctx_;
  uint64_t pos_;
  bool full_ = false;
};

}  // namespace qchain::qvm::goruntime
