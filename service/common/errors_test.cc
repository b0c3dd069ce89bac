#include "service/common/errors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>

namespace qchain::service {
namespace {

TEST(StdErrToQchainErr, EveryEngineCodeAndTheUnlistedOnes) {
  struct Row {
    int64_t code;
    pb::QChainErrorEnum want;
  } rows[] = {
      {0, pb::SUCCESS},                    // success
      {50000, pb::UNKNOW_ERROR},           // internal error
      {50001, pb::UNKNOW_ERROR},           // unknown error
      {40000, pb::CONNECT_REFUSE},         // forbidden
      {40001, pb::CONNECT_REFUSE},         // param error
      {40002, pb::CONNECT_REFUSE},         // unauthorized
      {50100, pb::UNKNOW_ERROR},           // create engine context failed
      {50101, pb::CONNECT_REFUSE},         // transfer engine type failed
      {50102, pb::UNKNOW_ERROR},           // load engine config failed
      {50103, pb::UNKNOW_ERROR},           // new logger failed
      {50200, pb::UNKNOW_ERROR},           // new chain context failed
      {50201, pb::UNKNOW_ERROR},           // load chain failed
      {50202, pb::CONNECT_REFUSE},         // root chain not exist
      {50203, pb::NOT_READY_ERROR},        // chain status error
      {50204, pb::CONNECT_REFUSE},         // chain already exists
      {50205, pb::BLOCKCHAIN_NOTEXIST},    // chain not exist
      {50206, pb::CONNECT_REFUSE},         // chain already exist
      {50300, pb::BLOCK_EXIST_ERROR},      // block not exist: a block error, not the root's 17
      {50301, pb::UNKNOW_ERROR},           // process block failed
      {50400, pb::TX_VERIFICATION_ERROR},  // verify tx failed
      {50401, pb::TX_DUPLICATE_ERROR},     // tx already exist
      {50402, pb::TX_NOT_FOUND_ERROR},     // tx not exist
      {50403, pb::NOT_ENOUGH_UTXO_ERROR},  // tx not enough
      {50404, pb::UNKNOW_ERROR},           // submit tx failed
      {50500, pb::UNKNOW_ERROR},           // contract new context failed
      {50501, pb::UNKNOW_ERROR},           // contract invoke failed
      {50502, pb::UNKNOW_ERROR},           // contract new sandbox failed
      {50600, pb::UNKNOW_ERROR},           // new net event failed
      {50601, pb::UNKNOW_ERROR},           // new network failed
      {50602, pb::UNKNOW_ERROR},           // send message failed
      {50603, pb::UNKNOW_ERROR},           // network no response
      // No row: every other code.
      {50405, pb::UNKNOW_ERROR},  // generate timer tx failed
      {50701, pb::UNKNOW_ERROR},  // consensus status error
      {1, pb::UNKNOW_ERROR},
      {9, pb::UNKNOW_ERROR},  // an API code is not an engine code
      {-40001, pb::UNKNOW_ERROR},
      {40003, pb::UNKNOW_ERROR},
      {std::numeric_limits<int64_t>::min(), pb::UNKNOW_ERROR},
      {std::numeric_limits<int64_t>::max(), pb::UNKNOW_ERROR},
  };
  for (const Row& r : rows) EXPECT_EQ(StdErrToQchainErr(r.code), r.want) << r.code;
}

TEST(StdErrToQchainErr, OneRowPerCodeOfDeclaredValues) {
  std::set<int64_t> codes;
  for (const StdErrToQchainErrRow& row : StdErrToQchainErrMap()) {
    EXPECT_TRUE(codes.insert(row.code).second) << row.code;
    EXPECT_TRUE(pb::QChainErrorEnum_IsValid(row.error)) << row.code;
  }
  EXPECT_EQ(codes.size(), 31u);
}

}  // namespace
}  // namespace qchain::service
