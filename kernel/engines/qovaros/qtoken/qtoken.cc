#include "kernel/engines/qovaros/qtoken/qtoken.h"

namespace qchain::qtoken {

Result<QTokenCtx> NewQTokenCtx(qovaros::common::ChainCtx* chain_ctx) {
  if (chain_ctx == nullptr) return Status(kErrQTokenCtx);
  return QTokenCtx{chain_ctx};
}

Result<std::shared_ptr<QTokenManager>> NewManager(const QTokenCtx& ctx) {
  if (ctx.chain_ctx == nullptr) return Status(kErrQTokenCtx);
  return std::make_shared<QTokenManager>(ctx);
}

}  // namespace qchain::qtoken
