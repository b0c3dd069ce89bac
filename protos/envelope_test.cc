/*
 * Checks the envelope helpers: the reply type computed for a request type, the defaults of a new
 * header, the match of a reply to its request, and the printed names of types and errors. Each
 * test builds its own messages, so no state passes between them. The message type field also
 * accepts numbers without a name, which is why several cases cast plain integers into it.
 */
#include "protos/envelope.h"

#include <gtest/gtest.h>

#include <climits>

namespace protos {
namespace {

// Only 3 and 5 have a reply that is not the type plus one. The general rule would turn 3 into 4,
// which is PING, and 5 into 6, which already answers 3.
TEST(GetRespMessageType, FixedPairsAndTypePlusOne) {
  struct Case {
    int request;
    int reply;
  };
  const Case cases[] = {
      {3, 6},                        // GET_BLOCK -> GET_BLOCK_RES
      {5, 7},                        // GET_BLOCKCHAINSTATUS -> GET_BLOCKCHAINSTATUS_RES
      {8, 9},                        // CONFIRM_BLOCKCHAINSTATUS -> its _RES
      {11, 12},                      // GET_RPC_PORT
      {13, 14},                      // GET_AUTHENTICATION
      {26, 27},                      // GET_BLOCK_HEADERS -> GET_BLOCKS_HEADERS_RES
      {28, 29},                      // GET_BLOCK_TXS -> GET_BLOCKS_TXS_RES
      {24, 25},                      // GET_PEER_INFO: general rule
      {20, 21},                      // GET_BLOCKIDS
      {22, 23},                      // GET_BLOCKS
      {4, 5},                        // PING: general rule gives GET_BLOCKCHAINSTATUS
      {0, 1},                        // SENDBLOCK: general rule, though it is never answered
      {29, 30},                      // outside the named values
      {-1, 0},  {INT_MAX, INT_MIN},  // wraps, no overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // The reply column is an int, so a result without an enumerator, such as 30 or INT_MIN, can
    // still be compared.
    EXPECT_EQ(GetRespMessageType(static_cast<QovarMessage::MessageType>(c.request)), c.reply);
  }
}

TEST(NewMessageHeader, Defaults) {
  auto h = NewMessageHeader(QovarMessage::GET_BLOCK_HEADERS, "log-1");
  EXPECT_EQ(h.version(), "3.0.0");
  EXPECT_EQ(h.bcname(), "qovar");
  EXPECT_EQ(h.logid(), "log-1");
  EXPECT_EQ(h.type(), QovarMessage::GET_BLOCK_HEADERS);
  EXPECT_EQ(h.errortype(), QovarMessage::NONE);
  EXPECT_FALSE(h.enablecompress());
  EXPECT_EQ(h.datachecksum(), 0u);
  // A new header leaves the sender empty, so code that matches on it has to set it, as the reply
  // helper below does.
  EXPECT_EQ(h.from(), "");
}

TEST(IsReplyTo, SenderLogIdAndTypeMustAllMatch) {
  QovarMessage req;
  *req.mutable_header() = NewMessageHeader(QovarMessage::GET_BLOCK, "L1");
  auto reply = [](const char* from, const char* logid, QovarMessage::MessageType t) {
    QovarMessage m;
    *m.mutable_header() = NewMessageHeader(t, logid);
    m.mutable_header()->set_from(from);
    return m;
  };
  struct Case {
    const char* what;
    QovarMessage msg;
    bool want;
  };
  // Each refused row differs from the accepted one in a single property, so a failure points at
  // the check that went missing.
  const Case cases[] = {
      {"the answer", reply("peerA", "L1", QovarMessage::GET_BLOCK_RES), true},
      {"another peer", reply("peerB", "L1", QovarMessage::GET_BLOCK_RES), false},
      {"another log id", reply("peerA", "L2", QovarMessage::GET_BLOCK_RES), false},
      {"type plus one is not the pair of 3", reply("peerA", "L1", QovarMessage::PING), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsReplyTo(req, c.msg, "peerA"), c.want);
  }
}

TEST(EnvelopeNames, NamedAndUnnamed) {
  EXPECT_EQ(MessageTypeName(0), "SENDBLOCK");
  EXPECT_EQ(MessageTypeName(29), "GET_BLOCKS_TXS_RES");
  // A number without a name is printed as its decimal digits.
  EXPECT_EQ(MessageTypeName(30), "30");
  EXPECT_EQ(ErrorTypeName(2), "UNKNOW_ERROR");
  EXPECT_EQ(ErrorTypeName(12), "12");
  EXPECT_EQ(QovarMessage::MessageType_descriptor()->full_name(), "protos.QovarMessage.MessageType");
  EXPECT_EQ(QovarMessage::descriptor()->file()->name(), "protos/network.proto");
}

TEST(EnvelopeNames, UnknownTypeSurvivesRoundTrip) {
  QovarMessage m;
  m.mutable_header()->set_type(static_cast<QovarMessage::MessageType>(77));
  QovarMessage back;
  ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
  // The number has to stay in the type field itself, not turn into the default, or a message
  // relayed by an older node would change.
  EXPECT_EQ(back.header().type(), 77);
  EXPECT_EQ(back.SerializeAsString(), m.SerializeAsString());
}

}  // namespace
}  // namespace protos
