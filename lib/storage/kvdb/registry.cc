#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "lib/storage/kvdb/kvdb.h"
#include "lib/utils/mutex.h"

namespace qchain::storage::kvdb {
namespace {

struct Registry {
  utils::SharedMutex mu;
  std::unordered_map<std::string, NewStorageFunc> engines GUARDED_BY(mu);  // only grows
};

Registry& TheRegistry() {
  static Registry* const kRegistry = new Registry();
  return *kRegistry;
}

}  // namespace

void Register(std::string_view name, NewStorageFunc f) {
  if (!f) {
    std::fprintf(stderr, "storage: Register new func is nil\n");
    std::abort();
  }
  Registry& r = TheRegistry();
  utils::WriterLock lock(&r.mu);
  if (!r.engines.emplace(std::string(name), std::move(f)).second) {
    std::fprintf(stderr, "storage: Register called twice for func %.*s\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
}

Result<std::unique_ptr<Database>> CreateKVInstance(const KVParameter& param) {
  Registry& r = TheRegistry();
  // The read side is held across the factory call, so a registration waits for opens.
  utils::ReaderLock lock(&r.mu);
  auto it = r.engines.find(param.kv_engine_type);
  if (it == r.engines.end()) return kErrGetKVInstance;
  Result<std::unique_ptr<Database>> db = it->second(param);
  if (!db.ok()) {
    // The engine's text follows the fixed one without a separator; the engine's fixed
    // error, when it has one, stays inspectable.
    const Status& cause = db.status();
    const ErrorCode* code = cause.code() != nullptr ? cause.code() : &kErrGetKVInstance;
    return Status::Coded(*code, std::string(kErrGetKVInstance.text) + ":" + cause.message());
  }
  return db;
}

Status Batch::Append(const Batch&) { return Status::Error("this batch cannot join another"); }

bool ErrNotFound(const Status& err) { return err.Is(ErrorCategory::kNotFound); }

std::optional<std::string> PrefixUpperBound(std::string_view prefix) {
  std::string bound(prefix);
  while (!bound.empty()) {
    unsigned char last = static_cast<unsigned char>(bound.back());
    if (last != 0xFF) {
      bound.back() = static_cast<char>(last + 1);
      return bound;
    }
    bound.pop_back();
  }
  return std::nullopt;
}

}  // namespace qchain::storage::kvdb
