/*
 * Checks how engine errors print, gain details, compare and convert, by building statuses from the
 * fixed values and reading them back through EngineError, Equal and Is. Expected texts are written
 * out in full, so a change to the printed form shows up here even when the fields still agree.
 */
#include "kernel/engines/qovaros/common/errors.h"

#include <gtest/gtest.h>

namespace qchain::qovaros::common {
namespace {

TEST(EngineErrorTest, PrintsStatusCodeAndMessage) {
  struct Case {
    const ErrorCode* err;
    int64_t status;
    int64_t code;
    const char* text;
  };
  // kErrSuccess belongs in the table because a Status built from it is not ok(): EngineError
  // returns its fields, whereas Status::OK() would give nullopt.
  const Case cases[] = {
      {&kErrSuccess, 200, 0, "Err:200-0-success"},
      {&kErrParameter, 400, 40001, "Err:400-40001-param error"},
      {&kErrTxAlreadyExist, 500, 50401, "Err:500-50401-tx already exist"},
      {&kErrChainExist, 500, 50204, "Err:500-50204-chain already exists"},
      {&kErrChainAlreadyExist, 500, 50206, "Err:500-50206-chain already exist"},
      {&kErrConsensusStatus, 500, 50701, "Err:500-50701-consensus status error"},
  };
  for (const Case& c : cases) {
    Status st(*c.err);
    EXPECT_EQ(st.message(), c.text);
    auto info = EngineError(st);
    // Has to stop the test on failure, since the next lines dereference the optional.
    ASSERT_TRUE(info.has_value()) << c.text;
    EXPECT_EQ(info->status, c.status);
    EXPECT_EQ(info->code, c.code);
  }
}

TEST(EngineErrorTest, MoreAppendsDetailsAndKeepsIdentity) {
  Status once = More(kErrTxVerifyFailed, "err:bad sign");
  EXPECT_EQ(once.message(), "Err:500-50400-verify tx failed+err:bad sign");
  EXPECT_EQ(EngineError(once)->msg, "verify tx failed+err:bad sign");

  // Details accumulate; a "%" in a detail stays as written.
  Status twice = More(More(kErrParameter, "a"), "b%d");
  // The inner call takes the ErrorCode overload and the outer one the Status overload, so "+a" is
  // already in the text when "+b%d" is added.
  EXPECT_EQ(twice.message(), "Err:400-40001-param error+a+b%d");
  EXPECT_EQ(EngineError(twice)->code, 40001);
  EXPECT_TRUE(Equal(twice, Status(kErrParameter)));
  EXPECT_TRUE(twice.Is(kErrParameter));
  // The fixed value itself is untouched.
  EXPECT_EQ(Status(kErrParameter).message(), "Err:400-40001-param error");
}

TEST(EngineErrorTest, OwnTextsOfOneValueKeepItsFields) {
  // The chain manager and the event router say "absent chain" in their own words.
  const Status cases[] = {
      Status::Coded(kErrChainNotExist, "target chainName doesn't exist"),
      Status::Coded(kErrChainNotExist, "chain c9 not found"),
  };
  for (const Status& st : cases) {
    auto info = EngineError(st);
    ASSERT_TRUE(info.has_value()) << st.message();
    EXPECT_EQ(info->status, 500);
    EXPECT_EQ(info->code, 50205);
    // These texts do not begin with "Err:500-50205-", so EngineError strips nothing and msg equals
    // the whole message, while status and code still come from the value.
    EXPECT_EQ(info->msg, st.message());
    EXPECT_TRUE(st.Is(ErrorCategory::kNotFound));
    EXPECT_TRUE(Equal(st, Status(kErrChainNotExist)));
  }
}

TEST(EngineErrorTest, EqualComparesCodesOnly) {
  // The two texts differ by a single letter, but 50204 and 50206 are separate values.
  EXPECT_FALSE(Equal(Status(kErrChainExist), Status(kErrChainAlreadyExist)));
  EXPECT_TRUE(Equal(Status(kErrParameter), More(kErrParameter, "x")));
  EXPECT_FALSE(Equal(Status::OK(), Status(kErrParameter)));
  // Identical texts are not enough: neither status carries an engine value, so Equal is false.
  EXPECT_FALSE(Equal(Status::Error("x"), Status::Error("x")));
}

TEST(EngineErrorTest, CastErrorWrapsForeignErrorsOnly) {
  EXPECT_TRUE(CastError(Status::OK()).ok());
  Status foreign = Status::Error("x");
  EXPECT_EQ(CastError(foreign).message(), "Err:500-50001-unknown error+x");
  EXPECT_TRUE(CastError(foreign).Is(kErrUnknown));
  Status engine = More(kErrTxNotExist, "id");
  // The default is ignored for an error that already has an engine value, so kErrInternal leaves
  // no trace in the result.
  EXPECT_EQ(CastErrorDefault(engine, kErrInternal), engine);
  EXPECT_TRUE(CastErrorDefault(engine, kErrInternal).Is(kErrTxNotExist));
  // A foreign text with "%" is appended as is.
  EXPECT_EQ(CastErrorDefault(Status::Error("50%s"), kErrInternal).message(),
            "Err:500-50000-internal error+50%s");
  EXPECT_FALSE(EngineError(foreign).has_value());
}

}  // namespace
}  // namespace qchain::qovaros::common
