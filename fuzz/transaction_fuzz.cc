// Transactions from clients and peers, and the helpers that read their amounts.
#include <cstddef>
#include <cstdint>

#include "bcs/ledger/qledger/qldgpb/helpers.h"
#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qchain::fuzz::QuietProtobufLogs();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qldgpb::Transaction tx;
  if (qchain::fuzz::CheckRoundTrip(bytes, &tx)) {
    (void)qldgpb::GetFee(tx);
    (void)qldgpb::GetFrozenAmount(tx, size % 7 - 3);
    (void)qldgpb::GetAmountByAddress(tx, tx.initiator());
    (void)qldgpb::HexTxid(tx);
    (void)tx.ShortDebugString();
  }
  // The same bytes as the block that would carry such transactions.
  qldgpb::InternalBlock block;
  if (qchain::fuzz::CheckRoundTrip(bytes, &block)) {
    (void)qldgpb::GetCoinbaseTotal(block);
    (void)qldgpb::ContainsTx(block, block.blockid());
  }
  return 0;
}
