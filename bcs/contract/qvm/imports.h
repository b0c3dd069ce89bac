// The host imports every loaded contract code is linked with: the syscalls that reach the
// chain, and the built-in hash, hex, signature and address functions.
#pragma once

#include <memory>
#include <string>

#include "bcs/contract/qvm/exec/exec.h"
#include "kernel/contract/bridge/server.h"

namespace qchain::qvm {

// User-data keys of a call's context.
inline constexpr char kCtxIdKey[] = "ctxid";
inline constexpr char kCallResponseKey[] = "callResponse";

// The response of a syscall the contract has not fetched yet.
struct ResponseDesc {
  std::string body;  // the encoded response, or the error text
  bool error = false;
};

// "env._call_method", "env._call_method_v2", "env._fetch_response" and the Go forms, over an
// in-process server of `service` (which must outlive the resolver). Holds no per-call state.
std::shared_ptr<const exec::Resolver> NewSyscallResolver(contract::bridge::SyscallService* service);

// "env._qvm_hash", "env._qvm_encode", "env._qvm_decode", "env._qvm_ecverify" and
// "env._qvm_addr_from_pubkey"; shared by every code.
std::shared_ptr<const exec::Resolver> BuiltinResolver();

}  // namespace qchain::qvm
