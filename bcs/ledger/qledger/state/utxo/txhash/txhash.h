// Transaction id and signing digest.
//
// Both are the double SHA-256 of a canonical byte stream built from the transaction's fields.
// The id's stream includes the signatures, the digest's stream leaves them out. The stream
// format is chosen by `version`: up to 2 a stream of JSON values, each followed by a line
// feed; 3 and above a length-prefixed big-endian binary stream. Node and client compute ids
// with these functions, so a single byte of difference splits them. Thread-safe: no shared
// state.
#pragma once

#include <string>
#include <string_view>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "lib/crypto/client/base/crypto_client.h"
#include "lib/utils/status.h"

namespace qchain::txhash {

// 32-byte transaction id: covers every field but txid, blockid, received_timestamp and
// modify_block.
Result<std::string> MakeTransactionID(const qldgpb::Transaction& tx);

// 32-byte signing digest: the id's stream without the signature fields.
Result<std::string> MakeTxDigestHash(const qldgpb::Transaction& tx);

// The id and the signing digest at once, the shared part of their streams encoded once.
struct IdAndDigest {
  std::string id;
  std::string digest;
};
Result<IdAndDigest> MakeTransactionIDAndDigest(const qldgpb::Transaction& tx);

// The signature of a transaction: the JSON private key read by `crypto`, the signing digest,
// then SignECDSA. The first failing step's error is returned unchanged.
Result<std::string> ProcessSignTx(crypto::base::CryptoClient& crypto, const qldgpb::Transaction& tx,
                                  std::string_view json_sk);

// The JSON stream used for versions up to 2 (exposed for tools and checks).
Result<std::string> EncodeTxData(const qldgpb::Transaction& tx, bool include_signs);

// The double SHA-256 of the binary stream used for version 3 and above. The stream is fed
// into the hash as it is produced and never held whole in memory.
std::string TxDigestHashV2(const qldgpb::Transaction& tx, bool include_signs);

// The binary stream itself (exposed for tools and checks).
std::string EncodeTxBinary(const qldgpb::Transaction& tx, bool include_signs);

// SHA-256 of SHA-256 of `data`.
std::string DoubleSha256(std::string_view data);
// The same into 32 bytes at `out`, allocating nothing.
void DoubleSha256Into(std::string_view data, unsigned char* out);

}  // namespace qchain::txhash
