// The WebAssembly contract drivers: "iqvm" interprets each contract's module on the node's
// WebAssembly engine; "qvm" runs it compiled to a shared library through the C runtime; "hqvm"
// interprets it until compiled code is ready. Drivers register in the contract framework's
// driver registry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bcs/contract/qvm/code_manager.h"
#include "bcs/contract/qvm/runtime/emscripten/emscripten.h"
#include "kernel/contract/bridge/bridge.h"

namespace qchain::qvm {

inline constexpr ErrorCode kErrNoMemory{"bad contract, no memory"};
inline constexpr ErrorCode kErrBadRuntime{"bad runtime"};

inline constexpr char kDriverInterp[] = "iqvm";
inline constexpr char kDriverCompiled[] = "qvm";
inline constexpr char kDriverTiered[] = "hqvm";

// What a call's debug writer posts at most; the rest of the call's output is dropped.
inline constexpr size_t kMaxDebugOutputPerCall = 64 * 1024;
// The one entry posted after the cap was reached and output was dropped.
inline constexpr char kDebugTruncatedMarker[] = "[debug output truncated]";
// A buffered entry is posted once it reaches this size.
inline constexpr size_t kDebugFlushSize = 1024;

// Registers the drivers of this folder under contract type "wasm" in the framework's driver
// registry; a program calls it once at start-up, before it opens contract managers. Safe to
// call many times.
void RegisterDrivers();

// The compiled driver: needs our "wasm2c" program beside the running program (or where this
// build made it), and cc on the search path.
Result<std::unique_ptr<contract::bridge::InstanceCreator>> NewQVMCreator(
    const contract::bridge::InstanceCreatorConfig& config);
// The interpreting driver.
Result<std::unique_ptr<contract::bridge::InstanceCreator>> NewQVMInterpCreator(
    const contract::bridge::InstanceCreatorConfig& config);

// The tiered driver: interprets a contract at once and moves it to compiled code built in the
// background (unoptimised, then optimised) on a pool of `QVM.tierThreads` workers. Needs what
// the compiled driver needs.
Result<std::unique_ptr<contract::bridge::InstanceCreator>> NewHQVMCreator(
    const contract::bridge::InstanceCreatorConfig& config);
// The tier (0 interpreted, 1 or 2 compiled) whose code the calling thread's last instance of the
// tiered driver runs; -1 when that creation failed or none was made. For tests and benchmarks.
int LastServedTier();

// Collects a contract's debug output and posts it entry by entry: the first newline of a write
// ends an entry. Entries are escaped (bytes outside printable ASCII and the backslash become
// \xNN) and the call's total is capped at kMaxDebugOutputPerCall bytes; what is dropped past
// the cap is marked by one kDebugTruncatedMarker entry.
class DebugWriter : public emscripten::Writer {
 public:
  explicit DebugWriter(std::function<void(const std::string&)> flush) : flush_(std::move(flush)) {}
  void Write(std::string_view p) override;

 private:
  void Append(std::string_view p);
  void Flush();
  std::function<void(const std::string&)> flush_;
  std::string buf_;
  size_t posted_ = 0;
  bool truncated_ = false;
};

// The escaped form of debug text.
std::string EscapeDebugText(std::string_view text);

}  // namespace qchain::qvm
