/*
 * Checks how envelopes are built, packed, read back, paired and keyed, and how send options fold
 * into one record. A typical test builds an envelope with NewMessage, changes one part and looks
 * at which error code or comparison answers. The refusal table depends on the order in which
 * Unmarshal works, checksum, then decompression, then decoding: to reach a later stage, a case
 * must be valid for the earlier ones.
 */
#include "kernel/network/p2p/message.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <regex>

#include "lib/crypto/hash/hash.h"
#include "lib/utils/hex.h"

namespace qchain::network::p2p {
namespace {

// The run of 200 equal letters makes the Snappy form shorter than the plain encoding, which the
// size comparison below needs. It also puts the encoding between the limits of 10 and 1000 bytes
// tried on Decompress.
protos::PeerInfo SamplePayload() {
  protos::PeerInfo p;
  p.set_id("127.0.0.1:47101");
  p.set_address("127.0.0.1:47101");
  p.set_account(std::string(200, 'a'));  // compressible
  return p;
}

// CRC-32 (IEEE, reflected 0xEDB88320), written out here so the check does not share code with
// the implementation.
uint32_t Crc32(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    // The term 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is mixed in only when a 1 is shifted out.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

TEST(Message, NewMessageDefaults) {
  MessagePtr m = NewMessage(QovarMessage::GET_BLOCK, nullptr);
  const auto& h = m->header();
  EXPECT_EQ(h.version(), "3.0.0");
  EXPECT_EQ(h.bcname(), "qovar");
  EXPECT_TRUE(std::regex_match(h.logid(), std::regex("[0-9]+_[0-9]+"))) << h.logid();
  EXPECT_EQ(h.type(), QovarMessage::GET_BLOCK);
  EXPECT_EQ(h.errortype(), QovarMessage::NONE);
  // Without a payload there are no body bytes to pack, so the compress flag stays off and the
  // checksum stays 0, though the data part itself is present.
  EXPECT_FALSE(h.enablecompress());
  EXPECT_EQ(h.datachecksum(), 0u);
  EXPECT_TRUE(h.from().empty());
  EXPECT_TRUE(m->has_data());
  EXPECT_TRUE(m->data().msginfo().empty());

  MessagePtr o = NewMessage(QovarMessage::GET_BLOCK, nullptr,
                            {WithBCName("a"), WithLogId("L1"), WithBCName("b"),
                             WithErrorType(QovarMessage::UNKNOW_ERROR)});
  EXPECT_EQ(o->header().bcname(), "b");  // the later option wins
  EXPECT_EQ(o->header().logid(), "L1");
  EXPECT_EQ(o->header().errortype(), QovarMessage::UNKNOW_ERROR);
}

TEST(Message, PayloadIsCompressedAndChecksummedAsCarried) {
  protos::PeerInfo p = SamplePayload();
  MessagePtr m = NewMessage(QovarMessage::GET_PEER_INFO, &p);
  ASSERT_TRUE(m->header().enablecompress());
  std::string plain;
  ASSERT_TRUE(snappy::Uncompress(m->data().msginfo().data(), m->data().msginfo().size(), &plain));
  EXPECT_EQ(plain, p.SerializeAsString());
  EXPECT_LT(m->data().msginfo().size(), plain.size());
  EXPECT_EQ(m->header().datachecksum(), Crc32(m->data().msginfo()));
  // A match with the plain bytes would mean that the checksum was taken before compression.
  EXPECT_NE(m->header().datachecksum(), Crc32(plain));
  EXPECT_TRUE(VerifyChecksum(*m));

  std::string once = m->data().msginfo();
  Compress(*m);  // never twice
  EXPECT_EQ(m->data().msginfo(), once);

  protos::PeerInfo back;
  ASSERT_TRUE(Unmarshal(*m, &back).ok());
  EXPECT_EQ(back.SerializeAsString(), p.SerializeAsString());
}

TEST(Message, UnmarshalRefusals) {
  protos::PeerInfo p = SamplePayload();
  struct Case {
    const char* name;
    std::function<void(QovarMessage&)> change;
    const ErrorCode* want;  // null: success
  };
  // Sets the checksum again after replacing the body, so the case passes the first stage and is
  // judged on its content. The compress flag stays on from NewMessage, so non-empty bytes are
  // still read as a Snappy block.
  auto set_body = [](std::string body) {
    return [body](QovarMessage& m) {
      m.mutable_data()->set_msginfo(body);
      m.mutable_header()->set_datachecksum(Checksum(m));
    };
  };
  // A block that declares 1 GiB and holds a few bytes: its checksum is right.
  std::string huge_header;
  // A Snappy block begins with its plain size as a varint, seven bits per byte, lowest first. For
  // 2^30 the loop emits four 0x80 bytes and leaves v at 4, which the next line appends as the last
  // byte. The declared 1 GiB is above the default limit of 128 MiB.
  for (uint64_t v = uint64_t{1} << 30; v >= 0x80; v >>= 7) huge_header += char((v & 0x7F) | 0x80);
  huge_header += char((uint64_t{1} << 30) >> 28);
  const Case cases[] = {
      {"intact", [](QovarMessage&) {}, nullptr},
      {"header fields not covered",
       [](QovarMessage& m) {
         m.mutable_header()->set_from("someone");
         m.mutable_header()->set_bcname("other");
         m.mutable_header()->set_logid("x");
       },
       nullptr},
      {"one flipped body bit",
       [](QovarMessage& m) { (*m.mutable_data()->mutable_msginfo())[3] ^= 0x10; },
       &kErrMessageChecksum},
      {"checksum field changed",
       [](QovarMessage& m) { m.mutable_header()->set_datachecksum(m.header().datachecksum() + 1); },
       &kErrMessageChecksum},
      // A record with every field at its default encodes to nothing and still reads back.
      {"empty body", set_body(""), nullptr},
      {"corrupt snappy block", set_body("\x05\xff\xff\xff"), &kErrMessageDecompress},
      {"declared size over the limit", set_body(huge_header + "abc"), &kErrMessageDecompress},
      {"not the payload record",
       [](QovarMessage& m) {
         // Three bytes with the continuation bit set begin a field tag that never ends, so
         // decoding fails. They are packed and checksummed properly to get them past the two
         // stages before it.
         std::string junk = "\xff\xff\xff";
         std::string packed;
         snappy::Compress(junk.data(), junk.size(), &packed);
         m.mutable_data()->set_msginfo(packed);
         m.mutable_header()->set_datachecksum(Checksum(m));
       },
       &kErrMessageUnmarshal},
  };
  for (const Case& c : cases) {
    MessagePtr m = NewMessage(QovarMessage::GET_PEER_INFO, &p);
    c.change(*m);
    protos::PeerInfo out;
    Status st = Unmarshal(*m, &out);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.ToString();
    } else {
      EXPECT_TRUE(st.Is(*c.want)) << c.name << ": " << st.ToString();
    }
  }
  // The size bound comes from the caller.
  MessagePtr m = NewMessage(QovarMessage::GET_PEER_INFO, &p);
  EXPECT_FALSE(Decompress(*m, 10).ok());
  EXPECT_TRUE(Decompress(*m, 1000).ok());
}

TEST(Message, RecordThatEncodesToNothingReadsBack) {
  protos::PeerInfo empty;
  MessagePtr m = NewMessage(QovarMessage::GET_PEER_INFO_RES, &empty);
  EXPECT_TRUE(m->data().msginfo().empty());
  protos::PeerInfo back;
  back.set_id("stale");
  ASSERT_TRUE(Unmarshal(*m, &back).ok());
  EXPECT_EQ(back.ByteSizeLong(), 0u);  // cleared, not merged into
  // A null target is refused even though the empty body leaves nothing to decode.
  EXPECT_TRUE(Unmarshal(*m, nullptr).Is(kErrMessageUnmarshal));
}

TEST(Message, ReplyTypesAndPairing) {
  // Here only 3 and 5 skip ahead; the other pairs are the request number plus one. 11 stands on
  // both sides, as the reply to 10 and as a request answered by 12.
  const std::pair<int, int> pairs[] = {{3, 6},   {5, 7},   {8, 9},   {11, 12}, {13, 14},
                                       {26, 27}, {28, 29}, {24, 25}, {20, 21}, {10, 11}};
  for (auto [req, res] : pairs) {
    EXPECT_EQ(p2p::GetRespMessageType(static_cast<MessageType>(req)), res) << req;
  }
  MessagePtr req = NewMessage(QovarMessage::GET_BLOCK, nullptr);
  MessagePtr res =
      NewMessage(QovarMessage::GET_BLOCK_RES, nullptr, {WithLogId(req->header().logid())});
  res->mutable_header()->set_from("peerA");
  EXPECT_TRUE(VerifyMessageType(*req, *res, "peerA"));
  EXPECT_FALSE(VerifyMessageType(*req, *res, "peerB"));
  // Sender and log id still match, so the type alone causes the refusal.
  res->mutable_header()->set_type(QovarMessage::GET_BLOCKCHAINSTATUS_RES);
  EXPECT_FALSE(VerifyMessageType(*req, *res, "peerA"));
}

TEST(Message, KeyNamesTypeChainSenderLogIdAndChecksum) {
  QovarMessage m;
  EXPECT_EQ(MessageKey(m), "");
  auto* h = m.mutable_header();
  h->set_type(QovarMessage::POSTTX);
  h->set_bcname("qovar");
  h->set_from("P");
  h->set_logid("L");
  h->set_datachecksum(7);
  // The hashed text is type name, chain, sender, log id and checksum run together: POSTTX, qovar,
  // P, L, 7.
  EXPECT_EQ(MessageKey(m), utils::HexEncode(hash::DoubleSha256("POSTTXqovarPL7")));
  EXPECT_EQ(MessageKey(m).size(), 64u);
  QovarMessage other = m;
  other.mutable_header()->set_from("Q");
  EXPECT_NE(MessageKey(m), MessageKey(other));
  // A number the enum has no name for goes into the key as its decimal digits.
  h->set_type(static_cast<MessageType>(99));
  EXPECT_EQ(MessageKey(m), utils::HexEncode(hash::DoubleSha256("99qovarPL7")));
}

TEST(Message, ApplySendOptions) {
  Option none = Apply({});
  EXPECT_EQ(none.percent, 1.0f);
  EXPECT_EQ(none.factor, 0.0);
  EXPECT_TRUE(none.filters.empty() && none.addresses.empty() && none.peer_ids.empty() &&
              none.accounts.empty() && none.white_list.empty());
  Option o =
      Apply({WithPeerIDs({"a"}), WithPeerIDs({"b", "c"}), WithFilter({kNearestBucketStrategy}),
             WithAddresses({"h:1"}), WithAccounts({"acc"}), WithFactor(0.25)});
  EXPECT_EQ(o.peer_ids, (std::vector<std::string>{"b", "c"}));  // the second list replaces
  EXPECT_EQ(o.filters, (std::vector<std::string>{"NearestBucketStrategy"}));
  EXPECT_EQ(o.addresses, (std::vector<std::string>{"h:1"}));
  EXPECT_EQ(o.accounts, (std::vector<std::string>{"acc"}));
  EXPECT_EQ(o.factor, 0.25);
}

}  // namespace
}  // namespace qchain::network::p2p
