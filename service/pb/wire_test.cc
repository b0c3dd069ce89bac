// Encodings the node API relies on: ascending field numbers whatever the declaration order,
// zero scalars left out, present records written even when empty, undeclared enum numbers and
// fields kept.
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <string>

#include "lib/utils/hex.h"
#include "service/pb/event.pb.h"
#include "service/pb/qchain.pb.h"
#include "service/pb/registry.h"

namespace {

std::string Hex(const google::protobuf::Message& m) {
  return qchain::utils::HexEncode(m.SerializeAsString());
}

TEST(Wire, EncodingsInFieldNumberOrder) {
  pb::Header zero;
  pb::CommonReply empty_header;
  empty_header.mutable_header();
  pb::TxData data;
  data.mutable_header()->set_logid("l");
  data.set_desc("d");
  data.set_version(3);
  pb::BlockID id;
  id.mutable_header();
  id.set_bcname("q");
  id.set_need_content(true);
  pb::BlockHeight height;
  height.mutable_header()->set_error(pb::UNKNOW_ERROR);
  height.set_height(5);
  pb::InternalBlock block;
  block.set_curterm(1);
  block.set_in_trunk(true);
  block.set_next_hash("n");
  pb::TxOutput zero_amount;
  zero_amount.set_to_addr("a");
  pb::InternalBlock no_justify;
  no_justify.set_height(1);
  pb::BlockFilter filter;
  filter.set_bcname("q");
  filter.set_to_addr("t");
  filter.set_exclude_tx(true);

  struct Row {
    const google::protobuf::Message* m;
    const char* hex;
  } rows[] = {
      {&zero, ""},                      // a header of zero values: no bytes
      {&empty_header, "0a00"},          // present but empty: a zero-length field 1
      {&data, "6201646a030a016c7803"},  // desc 12, header 13, version 15
      {&id, "0a017118012200"},          // bcname 1, need_content 3, header 4
      {&height, "10051a021801"},        // height 2, header 3
      {&block, "70017a016e800101"},     // in_trunk 14, next_hash 15, curTerm 16
      {&zero_amount, "120161"},         // an amount of zero has no field 1
      {&no_justify, "4801"},            // no Justify: no field 20
      {&filter, "0a017118017a0174"},    // bcname 1, exclude_tx 3, to_addr 15
  };
  for (const Row& r : rows) EXPECT_EQ(Hex(*r.m), r.hex) << r.m->GetTypeName();
}

TEST(Wire, UndeclaredEnumNumbersAndFieldsSurvive) {
  pb::Header h;
  h.set_error(static_cast<pb::QChainErrorEnum>(18));  // between declared codes
  pb::Header back;
  ASSERT_TRUE(back.ParseFromString(h.SerializeAsString()));
  EXPECT_EQ(back.error(), 18);
  EXPECT_EQ(qchain::apipb::EnumValueName(pb::QChainErrorEnum_descriptor(), back.error()), "18");
  EXPECT_EQ(qchain::apipb::EnumValueName(pb::QChainErrorEnum_descriptor(), 40),
            "TX_VERIFICATION_ERROR");
  EXPECT_EQ(qchain::apipb::EnumValueName(pb::Block::EBlockStatus_descriptor(), 3), "NOEXIST");

  // A field a newer peer added is passed on after decode and encode, after the declared ones.
  std::string wire = "120171f87c2a";  // bcname "q", field 1999 = 42
  pb::BCStatus s;
  ASSERT_TRUE(s.ParseFromString(qchain::utils::HexDecode(wire).value()));
  EXPECT_EQ(s.bcname(), "q");
  s.set_bcname("r");
  EXPECT_EQ(Hex(s), "120172f87c2a");
  // Merging keeps both and overwrites scalars with the other's non-zero values.
  pb::BCStatus other;
  other.add_branchblockid("t");
  s.MergeFrom(other);
  EXPECT_EQ(Hex(s), "120172320174f87c2a");
}

TEST(Wire, GettersOnAbsentRecordsGiveZeroValues) {
  pb::TxStatus st;
  EXPECT_FALSE(st.has_tx());
  EXPECT_EQ(st.tx().qovar_sign().signature(), "");
  EXPECT_EQ(st.tx().hd_info().hd_public_key(), "");
  EXPECT_EQ(st.header().error(), pb::SUCCESS);
  EXPECT_FALSE(st.has_tx());  // reading does not make it present
}

}  // namespace
