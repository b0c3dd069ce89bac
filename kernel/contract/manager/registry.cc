/*
 * Stores kernel methods in a two-level map, contract then method, and shortcuts in a second map
 * that holds target names instead of functions. Since a shortcut is resolved at lookup time, it
 * may be registered before its target and follows later removal and re-registration. One mutex
 * guards both maps.
 */
#include <cstdio>
#include <cstdlib>

#include "kernel/contract/manager/manager.h"
#include "lib/utils/mutex.h"

namespace qchain::contract::manager {
namespace {

[[noreturn]] void Stop(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  // abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void RegistryImpl::RegisterKernMethod(std::string_view contract, std::string_view method,
                                      KernMethod m) {
  std::string msg;
  {
    utils::MutexLock l(&mu_);
    if (!methods_) methods_.emplace();
    // Indexing creates an empty inner map for a contract seen for the first time.
    auto& byname = (*methods_)[std::string(contract)];
    if (byname.count(method) == 0) {
      byname.emplace(std::string(method), std::move(m));
      return;
    }
    msg = "kernel method `" + std::string(method) + "' for `" + std::string(contract) + "' exists";
  }
  Stop(msg);
}

// Unknown names are ignored. The contract's inner map stays even when it becomes empty, which
// decides the error a later lookup reports.
void RegistryImpl::UnregisterKernMethod(std::string_view contract, std::string_view method) {
  utils::MutexLock l(&mu_);
  if (!methods_) return;
  auto it = methods_->find(contract);
  if (it == methods_->end()) return;
  auto m = it->second.find(method);
  if (m != it->second.end()) it->second.erase(m);
}

void RegistryImpl::RegisterShortcut(std::string_view old_method, std::string_view contract,
                                    std::string_view method) {
  std::string msg;
  {
    utils::MutexLock l(&mu_);
    if (!shortcuts_) shortcuts_.emplace();
    if (shortcuts_->count(old_method) == 0) {
      // The target is not checked for existence here.
      shortcuts_->emplace(
          std::string(old_method),
          Shortcut{std::string(old_method), std::string(contract), std::string(method)});
      return;
    }
    msg = "kernel method shortcut for '" + std::string(old_method) + "' exists";
  }
  Stop(msg);
}

Result<KernMethod> RegistryImpl::GetKernMethod(std::string_view contract, std::string_view method) {
  utils::MutexLock l(&mu_);
  // Owned copies, because a shortcut replaces both names before the common lookup below.
  std::string c(contract), m(method);
  // An empty contract name selects the shortcut path: ("", "Deploy") becomes ("$contract",
  // "deployContract") once that shortcut exists. A named contract skips it, so its own "Deploy"
  // method is found directly.
  if (c.empty()) {
    const Shortcut* sc = nullptr;
    if (shortcuts_) {
      auto it = shortcuts_->find(m);
      if (it != shortcuts_->end()) sc = &it->second;
    }
    if (sc == nullptr) {
      return Status::Coded(kErrShortcutNotFound, "kernel method for `" + m + "' not found");
    }
    c = sc->contract;
    m = sc->method;
  }
  if (!methods_) {
    return Status::Coded(kErrKernContractNotFound, "kernel contract '" + c + "' not found");
  }
  auto it = methods_->find(c);
  if (it == methods_->end()) {
    return Status::Coded(kErrKernContractNotFound, "kernel contract '" + c + "' not found");
  }
  auto f = it->second.find(m);
  if (f == it->second.end()) {
    return Status::Coded(kErrKernMethodNotExists,
                         "kernel method '" + m + "' for '" + c + "' not exists");
  }
  // The caller gets its own copy, which remains callable after the method is unregistered.
  return f->second;
}

}  // namespace qchain::contract::manager
