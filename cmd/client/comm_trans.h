// The client's transaction builder: pre-executes the call on the node, adds the UTXO outputs
// and inputs, signs, and posts the transaction or writes it to a raw transaction file.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/client/cli.h"
#include "lib/bigint/bigint.h"
#include "lib/crypto/client/base/crypto_client.h"
#include "lib/utils/status.h"
#include "service/common/convert.h"
#include "service/pb/qchain.pb.h"

namespace qchain::client {

inline constexpr ErrorCode kErrInvalidAmount{"Invalid amount number"};
inline constexpr ErrorCode kErrNegativeAmount{"Amount in transaction can not be negative number"};
inline constexpr ErrorCode kErrSelectUtxo{"Select utxo error"};

struct CommTrans {
  std::string to;
  std::string amount;
  std::string descfile;
  std::string fee;
  int64_t frozen_height = 0;
  int32_t version = 3;
  std::string from;
  std::string module_name;
  std::string contract_name;
  std::string method_name;
  std::map<std::string, std::string> args;
  std::string multi_addrs;
  std::string output = "./tx.out";
  bool is_quick = false;
  bool is_print = false;
  std::string chain_name;
  std::string keys;
  pb::Qchain::Stub* client = nullptr;
  std::string crypto_type = "default";
  RootOptions root_options;
  bool debug_tx = false;

  Status Transfer();
  // The pre-execution request: the call (or the description's), initiator and auth list.
  Status BuildPreExecRequest(pb::InvokeRPCRequest* req);
  Result<pb::Transaction> GenerateTx();
  // The pre-execution reply and the requests as the node echoed them.
  Status GenPreExeRes(pb::InvokeRPCResponse* reply, std::vector<pb::InvokeRequest>* requests);
  Result<std::optional<pb::InvokeRequest>> GetInvokeRequestFromDesc();
  Result<std::string> GetDesc();
  Result<pb::Transaction> GenRawTx(const std::string& desc, const pb::InvokeResponse* response,
                                   const std::vector<pb::InvokeRequest>& requests);
  Result<std::string> GenInitiator();
  Status GenTxOutputs(int64_t gas_used, std::vector<pb::TxOutput>* outputs, std::string* total);
  Status GenTxInputs(const std::string& total, std::vector<pb::TxInput>* inputs,
                     std::optional<pb::TxOutput>* change);
  Status SendTx(pb::Transaction tx);
  Result<std::vector<pb::SignatureInfo>> GenInitSign(const pb::Transaction& tx);
  // One signature per member key directory of `dir` in name order; without `dir` one by Keys.
  Result<std::vector<pb::SignatureInfo>> GenAuthRequireSignsFromPath(const pb::Transaction& tx,
                                                                     const std::string& dir);
  Result<std::string> PostTx(const pb::Transaction& tx);
  Status GenerateMultisigGenRawTx();
  Result<std::vector<std::string>> GenAuthRequireQuick();
  Status GenTxFile(const pb::Transaction& tx);
  // The endorsed road: the endorser's fee paid by a fee transaction whose change the real
  // transaction spends, the endorser's signature added before the post.
  Status TransferEndorsed();
  Status GenPreExeWithSelectUtxoRes(pb::PreExecWithSelectUTXOResponse* reply);
  Status GenCompleteTxAndPost(const pb::PreExecWithSelectUTXOResponse& reply);
  Result<pb::Transaction> GenComplianceCheckTx(const pb::UtxoOutput& selected);
  Status GenerateTxInput(const pb::UtxoOutput& selected, const bigint::BigInt& need,
                         std::vector<pb::TxInput>* inputs, std::optional<pb::TxOutput>* change);
  Result<std::vector<pb::TxOutput>> GenerateTxOutput(const std::string& to,
                                                     const std::string& amount,
                                                     const std::string& fee);
  Result<pb::Transaction> GenRealTx(const pb::PreExecWithSelectUTXOResponse& reply,
                                    const pb::Transaction& fee_tx);
  Result<pb::SignatureInfo> ComplianceCheck(const pb::Transaction& real,
                                            const pb::Transaction& fee_tx);
  Result<std::vector<pb::TxOutput>> GenerateMultiTxOutputs(const std::string& self_amount,
                                                           const std::string& fee_text);

  // The owner's outputs chosen by size under a lock, and one output of their total back to it.
  Status GenTxInputsWithMergeUTXO(std::vector<pb::TxInput>* inputs, pb::TxOutput* output);
};

// A builder over `cli`'s chain, key directory, crypto kind and node. `with_root` copies the
// root options, which lets Transfer take the endorsed road when the configuration asks for it.
CommTrans NewCommTrans(Cli& cli, bool with_root);

// The description's call, when the bytes are a JSON object naming a module.
std::optional<pb::InvokeRequest> ReadPreExeReq(std::string_view desc);
// Entries of a multi-address file, one a non-empty line.
Result<std::vector<std::string>> GenAuthRequire(const std::string& file);
// A fee compared with the gas used: text that is no number counts as 0, a number beyond 64
// bits as the nearest 64-bit limit.
int64_t LenientInt64(std::string_view decimal);
// Big-endian magnitude of a non-negative decimal amount; kErrInvalidAmount/kErrNegativeAmount.
Result<std::string> AmountBytes(std::string_view decimal);

// The transaction id and the signature of an API transaction, as the node computes them.
inline Result<std::string> MakeTxId(const pb::Transaction& tx) { return service::MakeTxId(&tx); }
inline Result<std::string> ComputeTxSign(crypto::base::CryptoClient& crypto,
                                         const pb::Transaction& tx,
                                         const std::string& json_private_key) {
  return service::ComputeTxSign(crypto, &tx, json_private_key);
}

// Signature over DoubleSha256(chain + account + amount + lock) proving the key behind an
// address, for selections that lock the chosen outputs.
Result<std::string> ComputeSelectUtxoSign(const std::string& chain, const std::string& account,
                                          const std::string& amount,
                                          const std::string& private_key_json,
                                          const std::string& lock,
                                          crypto::base::CryptoClient& crypto);

// The lock signature with the key pair of `key_dir`: the public key text and the signature.
Result<std::pair<std::string, std::string>> SignForLockUtxo(const std::string& chain,
                                                            const std::string& account,
                                                            const std::string& key_dir,
                                                            const std::string& crypto_type,
                                                            const std::string& amount);

// Prints a transaction's display form, indented.
void PrintTx(const pb::Transaction& tx);

}  // namespace qchain::client
