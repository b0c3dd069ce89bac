/*
 * Keeps one process-wide table from kind name to constructor function and builds clients through
 * it. Registration takes the writer lock and lookup the reader lock, while the key-based entry
 * points read a curve name out of the JSON and then go through the same lookup by kind.
 */
#include "lib/crypto/client/registry.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "crypto/core/common/records.h"
#include "lib/crypto/client/gm/gm.h"
#include "lib/crypto/client/qchain/eccdefault.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::crypto::client {
namespace {

struct Services {
  utils::SharedMutex mu;
  std::map<std::string, NewCryptoFunc, std::less<>> funcs GUARDED_BY(mu);
};

[[noreturn]] void Stop(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

void RegisterLocked(Services& s, const std::string& name, NewCryptoFunc f) REQUIRES(s.mu) {
  if (f == nullptr) Stop("crypto: Register new func is nil");
  // Checked by hand because emplace would silently keep the old entry.
  if (s.funcs.count(name)) Stop("crypto: Register called twice for func " + name);
  s.funcs.emplace(name, f);
}

// The table is built once, on first use, and never deleted, so it also outlives static
// destructors.
Services& Get() {
  static Services* s = [] {
    auto* svc = new Services;
    // No other thread can see svc yet; the lock meets RegisterLocked's REQUIRES.
    utils::WriterLock lock(&svc->mu);
    RegisterLocked(*svc, kKindDefault, &eccdefault::GetInstance);
    RegisterLocked(*svc, kKindGm, &gm::GetInstance);
    return svc;
  }();
  return *s;
}

Result<std::shared_ptr<base::CryptoClient>> FromCurveOf(std::string_view json) {
  QC_ASSIGN_OR_RETURN(json::Value v, common::ParseRecord(json));
  QC_ASSIGN_OR_RETURN(std::string curve, common::ReadString(v, "Curvname"));
  if (curve == "P-256") return CreateCryptoClient(kKindDefault);
  if (curve == "SM2-P-256") return CreateCryptoClient(kKindGm);
  // This kind is not built in, so it must have been added through Register before.
  if (curve == "P-256-SN") return CreateCryptoClient("schnorr");
  return Status(kErrUnknownCurveName);
}

}  // namespace

void Register(const std::string& name, NewCryptoFunc f) {
  Services& s = Get();
  utils::WriterLock lock(&s.mu);
  RegisterLocked(s, name, f);
}

Result<std::shared_ptr<base::CryptoClient>> CreateCryptoClient(std::string_view name) {
  Services& s = Get();
  utils::ReaderLock lock(&s.mu);
  auto it = s.funcs.find(name);
  if (it == s.funcs.end()) return Status(kErrGetCryptoClientFail);
  // The constructor runs under the reader lock, so it must not call Register.
  return it->second();
}

Result<std::shared_ptr<base::CryptoClient>> CreateCryptoClientFromJSONPublicKey(
    std::string_view json) {
  return FromCurveOf(json);
}

Result<std::shared_ptr<base::CryptoClient>> CreateCryptoClientFromJSONPrivateKey(
    std::string_view json) {
  return FromCurveOf(json);
}

}  // namespace qchain::crypto::client
