// The ahead-of-time pipeline: WebAssembly bytes to a shared library, through the translator
// "wasm2c" (C on its standard output) and the system C compiler "cc" with the runtime header.
// Both programs run as child processes in the pipeline's temporary directory, under a time
// limit and address-space and CPU limits.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/status.h"

namespace qchain::qvm::compile {

inline constexpr ErrorCode kErrBadOptLevel{"bad OptLevel, must in range [0,2]"};
inline constexpr ErrorCode kErrRunWasm2c{"run wasm2c error"};
inline constexpr ErrorCode kErrRunCC{"run cc error"};
inline constexpr ErrorCode kErrNoWasm2c{"wasm2c not found", ErrorCategory::kNotFound};

// Bounds of one child process.
struct Limits {
  int64_t wall_seconds = 120;                // killed after this long
  int64_t cpu_seconds = 120;                 // RLIMIT_CPU
  int64_t address_space = int64_t{4} << 30;  // RLIMIT_AS, bytes
  // When set, the child is killed soon after this turns true (its owner outlives the run).
  const std::atomic<bool>* cancel = nullptr;
};

struct Config {
  std::string wasm2c_path;
  std::string wat2wasm_path;  // not used here
  int64_t opt_level = 0;
  Limits limits;
  // At most this many compilations of parts at once (0: by the number of processors).
  int64_t jobs = 0;
};

// A line of a translation that starts a part compiled on its own. The first part stays
// "wasm.c"; each later one is compiled to an object file that the library's link takes.
inline constexpr std::string_view kPartMarker = "/* qvm: next part */";
// The parts of translation `c` (one when it has no marker line).
std::vector<std::string_view> SplitParts(std::string_view c);

// The runtime header written as "wasm-rt.h" beside every translation.
std::string_view RuntimeHeader();

// The translator this build made, by absolute path; the driver looks beside the node first.
std::string_view BuiltWasm2c();

// "wasm2c" beside the running program (`argv0`'s directory, when it is an executable file),
// else the translator at `built` (the build's own); an absolute path. The search path is never
// asked: another program of that name (wabt's) speaks another runtime interface.
Result<std::string> LookupWasm2c(std::string_view argv0, std::string_view built = BuiltWasm2c());
// For tests that wrap the translator: later lookups return `path` first (empty: none).
void SetWasm2cForTesting(std::string path);

// WebAssembly file `source` to C file `target`; no target is left on failure.
Status CompileCSource(const Config& cfg, const std::string& target, const std::string& source);
// WebAssembly file `source` to shared library `target`. cc gets exactly: -shared -fPIC
// -std=c99 -O<level> -o<target> -I. -I<tmp> <tmp>/wasm.c -lm, and runs in <tmp>. A translation
// in parts first has each later part compiled alone (-c -fPIC -std=c99 -O<level> -I. -I<tmp>
// -o<tmp>/wasm<k>.o <tmp>/wasm<k>.c, a few at a time), and the link then takes the object
// files after <tmp>/wasm.c. The wall-clock limit bounds the whole build.
Status CompileNativeLibrary(const Config& cfg, const std::string& target,
                            const std::string& source);
// The driver's compile step: module bytes to the library at `output_path`.
Status CompileCode(const Config& cfg, std::string_view wasm, const std::string& output_path);

// One child process: `argv` (argv[0] found on the search path unless it holds a '/'), run in
// `cwd`; standard output to `out_fd` (-1: discarded), standard error collected.
struct RunResult {
  int exit_code = -1;  // -1 when killed or not started
  std::string error;   // why it did not start or was killed
  std::string stderr_text;
};
RunResult Run(const std::vector<std::string>& argv, const std::string& cwd, int out_fd,
              const Limits& limits);

}  // namespace qchain::qvm::compile
