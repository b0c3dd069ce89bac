#include "bcs/ledger/qledger/def/errors.h"

#include <gtest/gtest.h>

#include "bcs/ledger/qledger/def/hex.h"

namespace qchain::def {
namespace {

TEST(NormalizedKVErrorTest, MapsBySuffix) {
  struct Case {
    const char* text;
    const ErrorCode* want;  // nullptr: unchanged
  } cases[] = {
      {"leveldb: not found", &kErrKVNotFound},
      {"not found", &kErrKVNotFound},
      {"leveldb: NOT FOUND", nullptr},  // suffix compared byte for byte
      {"not found: leveldb", nullptr},  // must be the end of the text
      {"read tcp: connection reset by peer", &kErrP2PError},
      {"stream reset", &kErrP2PError},
      {"mux: stream closed", &kErrP2PError},
      {"stream not valid", &kErrP2PError},
      {"Connection Reset By Peer", nullptr},
      {"leveldb: corruption", nullptr},
  };
  for (const auto& c : cases) {
    Status in = Status::Error(c.text);
    Status out = NormalizedKVError(in);
    if (c.want == nullptr) {
      EXPECT_EQ(out.message(), c.text) << c.text;
      EXPECT_EQ(out.code(), nullptr) << c.text;
    } else {
      EXPECT_TRUE(out.Is(*c.want)) << c.text;
      EXPECT_EQ(out.message(), c.want->text) << c.text;
    }
  }
  EXPECT_TRUE(NormalizedKVError(Status::OK()).ok());
}

TEST(HexTest, PrefixDecodeKeepsBytesBeforeFault) {
  EXPECT_EQ(Hex(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(UnhexPrefix("00abFF"), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(UnhexPrefix("abzz01"), "\xab");
  EXPECT_EQ(UnhexPrefix("abc"), "\xab");  // odd tail dropped
}

}  // namespace
}  // namespace qchain::def
