/*
 * Keeps each binding in three structures that change together under mu_: by account, by peer, and
 * in order of insertion. Removal goes through EraseLocked, which keeps the three in step.
 */
#include "bcs/network/p2pv2/server/accounts.h"

namespace qchain::p2pv2 {

std::optional<std::string> AccountCache::Get(const std::string& account) const {
  utils::MutexLock l(&mu_);
  auto it = by_account_.find(account);
  if (it == by_account_.end()) return std::nullopt;
  return it->second.peer;
}

void AccountCache::EraseLocked(const std::string& account) {
  auto it = by_account_.find(account);
  if (it == by_account_.end()) return;
  auto p = by_peer_.find(it->second.peer);
  if (p != by_peer_.end()) {
    p->second.erase(account);
    if (p->second.empty()) by_peer_.erase(p);
  }
  // `account` may refer to this very list node, since Put passes order_.front(), so it must not be
  // read after this erase.
  order_.erase(it->second.pos);
  by_account_.erase(it);
}

void AccountCache::Put(const std::string& account, const std::string& peer) {
  if (capacity_ == 0) return;
  utils::MutexLock l(&mu_);
  EraseLocked(account);
  while (by_account_.size() >= capacity_ && !order_.empty()) EraseLocked(order_.front());
  order_.push_back(account);
  by_account_[account] = Binding{peer, std::prev(order_.end())};
  by_peer_[peer].insert(account);
}

void AccountCache::DropPeer(const std::string& peer) {
  utils::MutexLock l(&mu_);
  auto p = by_peer_.find(peer);
  if (p == by_peer_.end()) return;
  // A copy, because EraseLocked shrinks this set and removes it once empty.
  std::set<std::string> accounts = p->second;
  for (const auto& account : accounts) EraseLocked(account);
}

size_t AccountCache::Size() const {
  utils::MutexLock l(&mu_);
  return by_account_.size();
}

}  // namespace qchain::p2pv2
