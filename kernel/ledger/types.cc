/*
 * Null-tolerant readers over versioned records; a returned string refers into the record itself,
 * so it must not outlive it.
 */
#include "kernel/ledger/types.h"

namespace qchain::ledger {
namespace {
// Shared fallback: the accessors return references, so the empty string must outlive the call.
const std::string kEmpty;
}

const std::string& GetBucket(const PureData* p) { return p ? p->bucket : kEmpty; }
const std::string& GetKey(const PureData* p) { return p ? p->key : kEmpty; }
const std::string& GetValue(const PureData* p) { return p ? p->value : kEmpty; }
const PureData* GetPureData(const VersionedData* v) { return v ? v->pure_data.get() : nullptr; }
const std::string& GetRefTxid(const VersionedData* v) { return v ? v->ref_txid : kEmpty; }
int32_t GetRefOffset(const VersionedData* v) { return v ? v->ref_offset : 0; }

}  // namespace qchain::ledger
