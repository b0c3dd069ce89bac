/*
 * Checks the error normalizer and the hexadecimal helpers against fixed inputs. One table drives
 * the first test, and its null rows mark statuses that must come back as they went in.
 */
#include "bcs/ledger/qledger/def/errors.h"

#include <gtest/gtest.h>

#include "bcs/ledger/qledger/def/hex.h"
#include "lib/storage/kvdb/errors.h"

namespace qchain::def {
namespace {

TEST(NormalizedKVErrorTest, MapsByCategoryAndStreamTexts) {
  struct Case {
    Status in;
    const ErrorCode* want;  // nullptr: unchanged
  } cases[] = {
      {Status(storage::kvdb::kErrNotFound), &kErrKVNotFound},
      {Status(storage::kvdb::kErrNotFound).Wrap("get block"), &kErrKVNotFound},
      {Status(kErrKVNotFound), &kErrKVNotFound},
      {Status::Error("leveldb: not found"), nullptr},  // a text alone is no code
      {Status::Error("read tcp: connection reset by peer"), &kErrP2PError},
      {Status::Error("stream reset"), &kErrP2PError},
      {Status::Error("mux: stream closed"), &kErrP2PError},
      {Status::Error("stream not valid"), &kErrP2PError},
      {Status::Error("Connection Reset By Peer"), nullptr},
      {Status::Error("leveldb: corruption"), nullptr},
  };
  for (const auto& c : cases) {
    Status out = NormalizedKVError(c.in);
    // Both text and code are compared, so a status that kept its words but gained a code would
    // fail.
    if (c.want == nullptr) {
      EXPECT_EQ(out.message(), c.in.message()) << c.in.message();
      EXPECT_EQ(out.code(), c.in.code()) << c.in.message();
    } else {
      EXPECT_TRUE(out.Is(*c.want)) << c.in.message();
      // The message must be the code's own text: the "get block" wrapping is expected to vanish.
      EXPECT_EQ(out.message(), c.want->text) << c.in.message();
    }
  }
  EXPECT_TRUE(NormalizedKVError(Status::OK()).ok());
}

TEST(HexTest, PrefixDecodeKeepsBytesBeforeFault) {
  // The explicit length 3 keeps the leading zero byte, where a plain literal would end.
  EXPECT_EQ(Hex(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(UnhexPrefix("00abFF"), std::string("\x00\xab\xff", 3));
  // "zz" stops the decoding, so the valid "01" behind it is not reached.
  EXPECT_EQ(UnhexPrefix("abzz01"), "\xab");
  EXPECT_EQ(UnhexPrefix("abc"), "\xab");  // odd tail dropped
}

}  // namespace
}  // namespace qchain::def
