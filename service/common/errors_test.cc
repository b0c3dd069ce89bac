/*
 * Checks the mapping from engine errors to API codes from three sides. A table of expected results
 * drives both overloads, by number and by Status; a second test feeds codes and errors that should
 * fall through to UNKNOW_ERROR; a third walks the real map for duplicate or undeclared entries.
 * The table and the count in the last test have to change together with the map.
 */
#include "service/common/errors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>

#include "kernel/engines/qovaros/common/errors.h"

namespace qchain::service {
namespace {

namespace e = qovaros::common;

// Every engine error value, with its code and the API code it becomes.
struct Row {
  // A reference, so each row tests the engine's own constant and not a copy of its text or number.
  const ErrorCode& err;
  int64_t code;
  pb::QChainErrorEnum want;
};
// An entry marked "no row" expects the same UNKNOW_ERROR as one mapped to it explicitly, so these
// expectations can't tell the two apart; only the row count in the last test does.
const Row kRows[] = {
    {e::kErrSuccess, 0, pb::SUCCESS},
    {e::kErrInternal, 50000, pb::UNKNOW_ERROR},
    {e::kErrUnknown, 50001, pb::UNKNOW_ERROR},
    {e::kErrForbidden, 40000, pb::CONNECT_REFUSE},
    {e::kErrParameter, 40001, pb::CONNECT_REFUSE},
    {e::kErrUnauthorized, 40002, pb::CONNECT_REFUSE},
    {e::kErrNewEngineCtxFailed, 50100, pb::UNKNOW_ERROR},
    {e::kErrNotEngineType, 50101, pb::CONNECT_REFUSE},
    {e::kErrLoadEngConfFailed, 50102, pb::UNKNOW_ERROR},
    {e::kErrNewLogFailed, 50103, pb::UNKNOW_ERROR},
    {e::kErrNewChainCtxFailed, 50200, pb::UNKNOW_ERROR},
    {e::kErrLoadChainFailed, 50201, pb::UNKNOW_ERROR},
    {e::kErrRootChainNotExist, 50202, pb::CONNECT_REFUSE},
    {e::kErrChainStatus, 50203, pb::NOT_READY_ERROR},
    {e::kErrChainExist, 50204, pb::CONNECT_REFUSE},
    {e::kErrChainNotExist, 50205, pb::BLOCKCHAIN_NOTEXIST},
    {e::kErrChainAlreadyExist, 50206, pb::CONNECT_REFUSE},
    {e::kErrBlockNotExist, 50300, pb::BLOCK_EXIST_ERROR},  // not ROOT_BLOCK_EXIST_ERROR (17)
    {e::kErrProcBlockFailed, 50301, pb::UNKNOW_ERROR},
    {e::kErrTxVerifyFailed, 50400, pb::TX_VERIFICATION_ERROR},
    {e::kErrTxAlreadyExist, 50401, pb::TX_DUPLICATE_ERROR},
    {e::kErrTxNotExist, 50402, pb::TX_NOT_FOUND_ERROR},
    {e::kErrTxNotEnough, 50403, pb::NOT_ENOUGH_UTXO_ERROR},
    {e::kErrSubmitTxFailed, 50404, pb::UNKNOW_ERROR},
    {e::kErrGenerateTimerTxFailed, 50405, pb::UNKNOW_ERROR},  // no row
    {e::kErrContractNewCtxFailed, 50500, pb::UNKNOW_ERROR},
    {e::kErrContractInvokeFailed, 50501, pb::UNKNOW_ERROR},
    {e::kErrContractNewSandboxFailed, 50502, pb::UNKNOW_ERROR},
    {e::kErrNewNetEventFailed, 50600, pb::UNKNOW_ERROR},
    {e::kErrNewNetworkFailed, 50601, pb::UNKNOW_ERROR},
    {e::kErrSendMessageFailed, 50602, pb::UNKNOW_ERROR},
    {e::kErrNetworkNoResponse, 50603, pb::UNKNOW_ERROR},
    {e::kErrConsensusStatus, 50701, pb::UNKNOW_ERROR},  // no row
};

TEST(StdErrToQchainErr, EveryEngineErrorByValueAndByCode) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.err.text);
    std::optional<e::ErrorInfo> info = e::EngineError(Status(r.err));
    // Success is exempt: it need not yield an ErrorInfo.
    if (r.code != 0) {
      // ASSERT, because the next line dereferences the optional; a failure ends the whole test,
      // leaving later rows unchecked.
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->code, r.code);  // the engine's code is the one the row is keyed by
    }
    EXPECT_EQ(StdErrToQchainErr(r.code), r.want);
    EXPECT_EQ(StdErrToQchainErr(Status(r.err)), r.code == 0 ? pb::SUCCESS : r.want);
    // Details appended by the engine keep the value.
    EXPECT_EQ(StdErrToQchainErr(e::More(r.err, "err:x")), r.want);
  }
}

TEST(StdErrToQchainErr, EverythingElseIsUnknown) {
  // Includes near misses: 40001 negated, 40003 just after 40002, 50207 just after 50206, and both
  // ends of the range.
  for (int64_t code : {int64_t{1}, int64_t{9}, int64_t{-40001}, int64_t{40003}, int64_t{50207},
                       std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(StdErrToQchainErr(code), pb::UNKNOW_ERROR) << code;
  }
  EXPECT_EQ(StdErrToQchainErr(Status()), pb::SUCCESS);
  EXPECT_EQ(StdErrToQchainErr(Status::Error("disk full")), pb::UNKNOW_ERROR);
  // An error of another module whose text looks like an engine error is still not one.
  EXPECT_EQ(StdErrToQchainErr(Status::Error("Err:500-50205-chain not exist")), pb::UNKNOW_ERROR);
  // Passing a foreign error through the engine's cast first must not earn it a more specific code.
  EXPECT_EQ(StdErrToQchainErr(e::CastError(Status::Error("disk full"))), pb::UNKNOW_ERROR);
}

TEST(StdErrToQchainErr, OneRowPerCodeOfDeclaredValues) {
  std::set<int64_t> codes;
  for (const StdErrToQchainErrRow& row : StdErrToQchainErrMap()) {
    // insert gives false for a number already seen, so two rows sharing a code fail here.
    EXPECT_TRUE(codes.insert(row.err->number).second) << row.err->number;
    EXPECT_TRUE(pb::QChainErrorEnum_IsValid(row.error)) << row.err->number;
    EXPECT_EQ(e::EngineError(Status(*row.err))->code, row.err->number);
  }
  // The 33 entries of kRows less the two marked "no row"; success is counted.
  EXPECT_EQ(codes.size(), 31u);
}

}  // namespace
}  // namespace qchain::service
