// The runtime of C and C++ contracts: the "env" and "global" imports emscripten-built modules
// expect, the heap set-up of a fresh context, allocation through the contract's own "_malloc",
// and the channel of the contract's standard output to the call's debug writer.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "bcs/contract/qvm/exec/exec.h"

namespace qchain::qvm::emscripten {

inline constexpr ErrorCode kErrNoMemory{"no memory"};
inline constexpr ErrorCode kErrBadMemorySize{"bad memory size"};
inline constexpr ErrorCode kErrOutOfMemory{"run out of memory"};

// Where the heap-top word lives and how far above the stack base the heap starts.
inline constexpr uint32_t kDynamicTopPtr = 924;
inline constexpr uint32_t kStackReserve = 0x40000;

// The user-data key of the call's debug writer.
inline constexpr char kDebugWriterKey[] = "debugWriter";

// A byte sink for a contract's debug output.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// The shared, read-only import table.
std::shared_ptr<const exec::Resolver> Resolver();

// Prepares the memory of a fresh context: stores the initial heap top at kDynamicTopPtr.
Status Init(exec::Context& ctx);

// Allocates `size` bytes inside the contract through its "_malloc"; a null answer is
// "run out of memory". The allocator's gas stays charged.
Result<uint32_t> Malloc(exec::Context& ctx, int64_t size);

// The context's debug writer, or null.
Writer* GetWriter(exec::Context& ctx);
// Hands the bytes to the debug writer; dropped when there is none.
void Write(exec::Context& ctx, std::string_view bytes);

}  // namespace qchain::qvm::emscripten
