// The node-account -> peer bindings learnt from the DHT: bounded (the oldest binding goes
// first), and a peer's bindings are dropped when a send to it fails, so that the next lookup
// reads the DHT again. Safe from any thread.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::p2pv2 {

inline constexpr size_t kMaxAccounts = 4096;

class AccountCache {
 public:
  explicit AccountCache(size_t capacity = kMaxAccounts) : capacity_(capacity) {}

  // The peer (binary id) bound to the account.
  std::optional<std::string> Get(const std::string& account) const EXCLUDES(mu_);
  void Put(const std::string& account, const std::string& peer) EXCLUDES(mu_);
  // Drops every binding to `peer`.
  void DropPeer(const std::string& peer) EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);

 private:
  void EraseLocked(const std::string& account) REQUIRES(mu_);

  const size_t capacity_;
  mutable utils::Mutex mu_;
  struct Binding {
    std::string peer;
    std::list<std::string>::iterator pos;
  };
  std::map<std::string, Binding> by_account_ GUARDED_BY(mu_);
  std::map<std::string, std::set<std::string>> by_peer_ GUARDED_BY(mu_);
  std::list<std::string> order_ GUARDED_BY(mu_);  // accounts, oldest first
};

}  // namespace qchain::p2pv2
