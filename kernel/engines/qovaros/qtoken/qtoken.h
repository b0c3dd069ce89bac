// The token contract's manager, made for every chain while it loads. This build makes the
// manager from the chain context and registers no token methods yet.
#pragma once

#include <memory>

#include "lib/utils/status.h"

namespace qchain::qovaros::common {
class ChainCtx;
}  // namespace qchain::qovaros::common

namespace qchain::qtoken {

inline constexpr ErrorCode kErrQTokenCtx{"new qtoken ctx failed because chain ctx is nil"};

struct QTokenCtx {
  qovaros::common::ChainCtx* chain_ctx = nullptr;  // borrowed
};

class QTokenManager {
 public:
  explicit QTokenManager(QTokenCtx ctx) : ctx_(ctx) {}

 private:
  QTokenCtx ctx_;
};

Result<QTokenCtx> NewQTokenCtx(qovaros::common::ChainCtx* chain_ctx);
Result<std::shared_ptr<QTokenManager>> NewManager(const QTokenCtx& ctx);

}  // namespace qchain::qtoken
