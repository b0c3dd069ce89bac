// The ledger's decoders of outside input: genesis documents (from operators and from the
// parallel-chain contract's bucket) and transaction records whose ids are computed. None may
// crash; a root transaction's id is its recomputed id; a record's id is stable across an
// encode/decode round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bcs/ledger/qledger/ledger/blockid.h"
#include "bcs/ledger/qledger/ledger/genesis.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "bcs/ledger/qledger/tx/txgen/txgen.h"
#include "fuzz/fuzz_common.h"

using namespace qchain;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietProtobufLogs();
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    auto g = ledger::GenesisBlock::New(in);
    if (g.ok()) {
      const auto& c = (*g)->GetConfig();
      (void)c.GetMaxBlockSizeInByte();
      (void)c.GetIrreversibleSlideWindow();
      (void)json::Encode(c.GetGenesisConsensus());
      (void)c.GetReservedContract();
      (void)c.GetForbiddenContract();
      for (int64_t h : {0, 1, 2, 3, 1000}) (void)(*g)->CalcAward(h);
    }
    auto root = txgen::GenerateRootTx(in);
    if (root.ok()) {
      auto id = txhash::MakeTransactionID(*root);
      if (!id.ok() || *id != root->txid()) std::abort();
    }
    return 0;
  }
  qldgpb::Transaction tx;
  if (!fuzz::CheckRoundTrip(in, &tx)) return 0;
  auto id = txhash::MakeTransactionID(tx);
  auto digest = txhash::MakeTxDigestHash(tx);
  if (!id.ok() || !digest.ok()) std::abort();
  auto enc = EncodeRecord(tx);
  qldgpb::Transaction again;
  if (!enc.ok() || !DecodeRecordInto(*enc, &again).ok()) std::abort();
  if (*txhash::MakeTransactionID(again) != *id) std::abort();
  google::protobuf::RepeatedPtrField<qldgpb::Transaction> txs;
  *txs.Add() = tx;
  (void)ledger::MakeMerkleTree(txs);
  return 0;
}
