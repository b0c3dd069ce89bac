/*
 * Holds a process-wide map from integer tokens to std::any values, with one mutex over both the
 * map and the counter that supplies the tokens.
 */
#include "bcs/contract/qvm/pointer/pointer.h"

#include <unordered_map>

#include "lib/utils/mutex.h"

namespace qchain::qvm::pointer {
namespace {

struct Table {
  utils::Mutex mu;
  uintptr_t next GUARDED_BY(mu) = 0;
  std::unordered_map<uintptr_t, std::any> values GUARDED_BY(mu);
};

Table& TheTable() {
  // Never destroyed, so threads still running at exit can use it.
  static Table* t = new Table;
  return *t;
}

}  // namespace

uintptr_t Save(std::any value) {
  Table& t = TheTable();
  utils::MutexLock l(&t.mu);
  const uintptr_t token = ++t.next;
  t.values.emplace(token, std::move(value));
  return token;
}

std::optional<std::any> Restore(uintptr_t token) {
  Table& t = TheTable();
  utils::MutexLock l(&t.mu);
  auto it = t.values.find(token);
  if (it == t.values.end()) return std::nullopt;
  // Returns a copy, which stays usable after another thread deletes the token.
  return it->second;
}

void Delete(uintptr_t token) {
  Table& t = TheTable();
  utils::MutexLock l(&t.mu);
  t.values.erase(token);
}

}  // namespace qchain::qvm::pointer
