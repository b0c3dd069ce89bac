// The one form of a transaction's signatures that admission takes. Verification accepts other
// forms too (blocks made before hold them): ECDSA's (r, N - s) twin, key records written with
// other spacing or letter case, unchecked extra signatures of an address. Each would let a
// relayer post a copy of a transaction under another id, so a transaction is admitted only in
// the form our signers give.
#pragma once

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "lib/utils/status.h"

namespace qchain::state {

inline constexpr ErrorCode kErrSignatureNotCanonical{"signature is not in its canonical form"};
inline constexpr ErrorCode kErrKeyNotCanonical{"public key is not in its canonical form"};
inline constexpr ErrorCode kErrUncheckedSignatures{
    "signatures beyond the first of an address initiator are never checked"};

// Success when every initiator and authoriser signature is in canonical form: the key record
// the exact bytes of the suite's own encoding of its key, a P-256 signature strict DER with S
// at most (N - 1) / 2, and an address initiator with exactly one signature. Keys and
// signatures that do not decode are left to verification, which refuses them.
Status CheckCanonicalForms(const qldgpb::Transaction& tx);

}  // namespace qchain::state
