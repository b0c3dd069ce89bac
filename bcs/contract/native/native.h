// The driver of contract type "native": every contract is a program of its own, run on the host
// or in a container, that serves NativeCode on a loopback port and calls back into the node's
// loopback Syscall server for every read, write and output of a call.
//
// A call names itself to the node by a token issued for that call alone (CallTokens), never by
// its sequential context id; the token is dropped when the call returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/contract/bridge/bridge.h"
#include "lib/logs/logs.h"

namespace qchain::native {

inline constexpr char kDriverName[] = "native";

inline constexpr ErrorCode kErrUnsupportedRuntime{"unsupported native contract runtime"};
inline constexpr ErrorCode kErrStartTimeout{"waiting native code start timeout"};
inline constexpr ErrorCode kErrInvalidSize{"invalid size"};
inline constexpr ErrorCode kErrCallTimeout{"native contract call timeout"};
inline constexpr ErrorCode kErrCodeDigest{"native code does not match its descriptor digest"};
inline constexpr ErrorCode kErrBadDigest{"native code descriptor without a 32-byte digest"};
inline constexpr ErrorCode kErrDocker{"container engine error"};
inline constexpr ErrorCode kErrStopped{"native code process stopped"};

// The environment variables a contract program is given.
inline constexpr char kEnvPingTimeout[] = "QCHAIN_PING_TIMEOUT";
inline constexpr char kEnvCodePort[] = "QCHAIN_CODE_PORT";
inline constexpr char kEnvChainAddr[] = "QCHAIN_CHAIN_ADDR";

// Registers "native" for contract type "native" in the framework's driver registry; safe to
// call many times.
void RegisterDrivers();

// What tests change of a creator; the defaults are the node's.
struct CreatorOptions {
  // The parent of the process logs; empty: the node's "native" module logger (or nothing
  // before the node's logs are set up).
  std::shared_ptr<logs::Logger> logger;
};

Result<std::unique_ptr<contract::bridge::InstanceCreator>> NewNativeCreator(
    const contract::bridge::InstanceCreatorConfig& config, CreatorOptions opts = {});

// A memory size such as "512m", "1.5g" or "2 KiB": a decimal number, an optional space, an
// optional unit k, m, g, t or p (powers of 1024, either case), then an optional i and b; the
// product truncated to whole bytes. Empty text is 0 (no limit). Anything else, or a size above
// 2^63 - 1, fails with "invalid size: '<text>'".
Result<int64_t> ParseMemorySize(std::string_view text);

// The key of a contract's running program: its name and the lower-case hex of its whole digest.
std::string NativeCodeHash(std::string_view name, const protos::WasmCodeDesc& desc);
// "nativecode-" and the hex of the digest's first 3 bytes, with ".jar" for runtime "java".
std::string NativeCodeFileName(const protos::WasmCodeDesc& desc);
// The program and its arguments for a code file: the file itself for runtime "go", "java"
// "-jar" file for "java"; anything else fails with "unsupported native contract runtime %s".
Result<std::vector<std::string>> MakeStartCommand(const protos::WasmCodeDesc& desc,
                                                  const std::string& binpath);

// The environment of a program run on the host: PATH, HOME, LANG, JAVA_HOME and
// JDK_JAVA_OPTIONS (the java launcher's options, for Java programs to start within the start
// wait) of the node's environment `node_env` (a null-terminated "NAME=value" list) where set
// (PATH falls back to "/usr/local/bin:/usr/bin:/bin"), then `contract_vars`. Nothing else of
// the node's reaches it.
std::vector<std::string> HostEnvironment(const char* const* node_env,
                                         const std::vector<std::string>& contract_vars);

}  // namespace qchain::native
