// One signer's signature against the address it claims.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/utils/status.h"
#include "protos/permission.pb.h"

namespace qchain::acl {

inline constexpr ErrorCode kErrSignNil{"sign is nil"};
inline constexpr ErrorCode kErrAddressKeyMismatch{"address and public key not match"};

// True when the signature's public key is the key of `address` and its DER signature verifies
// over `data` with that one key. The crypto kind follows the key's curve.
Result<bool> VerifySign(std::string_view address, const protos::SignatureInfo& sign,
                        std::string_view data);
// Public keys this thread has decoded from their JSON text so far: its lookups that the cache
// of decoded keys, shared by the threads, missed.
uint64_t DecodedKeysOnThisThread();
// Signatures this thread has verified so far. A signature found valid before, by any thread,
// is not verified again while the process remembers it (some 131072 of them).
uint64_t SignaturesVerifiedOnThisThread();
// Off, every signature is verified again even when a pass is remembered (passes are still
// kept): for benchmarks whose signatures this process verified before, nothing else.
// Process-wide; on by default.
void SetReusePassedSignatures(bool on);
// Whether remembered passes are reused (SetReusePassedSignatures).
bool ReusesPassedSignatures();
// Verifies the signature over `data` now, with the key it carries, and remembers a pass as
// VerifySign does, for a VerifySign of it to come (its address is matched there): signatures
// of work known to be ahead, checked on other threads meanwhile. False when it does not
// verify (or its key does not decode): nothing is remembered.
bool PreverifySign(const protos::SignatureInfo& sign, std::string_view data);
// Forgets every pass remembered: the process then verifies as one that has seen none.
void ForgetPassedSignatures();
// Reuse off while it lives, on again after.
struct VerifyEverySignature {
  VerifyEverySignature() { SetReusePassedSignatures(false); }
  ~VerifyEverySignature() { SetReusePassedSignatures(true); }
  VerifyEverySignature(const VerifyEverySignature&) = delete;
  VerifyEverySignature& operator=(const VerifyEverySignature&) = delete;
};

// VerifySign with the last "/"-separated element of `ak_uri` as the address.
Result<bool> IdentifyAK(std::string_view ak_uri, const protos::SignatureInfo* sign,
                        std::string_view msg);

}  // namespace qchain::acl
