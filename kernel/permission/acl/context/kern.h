// What the ACL's kernel methods need of a contract execution and of the kernel-method registry.
// The contract framework stands behind these; tests use small fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "lib/utils/status.h"

namespace qchain::acl {

// Resources of one call.
struct KernLimits {
  int64_t cpu = 0;
  int64_t memory = 0;
  int64_t disk = 0;
  int64_t qfee = 0;
  friend bool operator==(const KernLimits&, const KernLimits&) = default;
};

struct KernResponse {
  int64_t status = 0;
  std::string message;
  std::string body;
};

// One kernel-method invocation: its arguments, its resource accounts and the execution's
// sandbox, whose reads and writes become the transaction's read and write sets.
class KernContext {
 public:
  virtual ~KernContext() = default;
  virtual const std::map<std::string, std::string>& GetArgs() const = 0;
  virtual KernLimits ResourceLimit() const = 0;
  virtual void AddResourceUsed(const KernLimits& delta) = 0;
  // Fails for a key never written, or deleted, as the sandbox reports it.
  virtual Result<std::string> Get(std::string_view bucket, std::string_view key) = 0;
  virtual Status Put(std::string_view bucket, std::string_view key, std::string_view value) = 0;
  virtual Status Del(std::string_view bucket, std::string_view key) = 0;
  // Whether `s` is the sandbox's error for a key that was never written.
  virtual bool IsNotFound(const Status& s) const = 0;
};

using KernMethodFn = std::function<Result<KernResponse>(KernContext&)>;

class KernRegistrar {
 public:
  virtual ~KernRegistrar() = default;
  virtual void RegisterKernMethod(std::string_view contract, std::string_view method,
                                  KernMethodFn fn) = 0;
  virtual void RegisterShortcut(std::string_view short_method, std::string_view contract,
                                std::string_view method) = 0;
};

}  // namespace qchain::acl
