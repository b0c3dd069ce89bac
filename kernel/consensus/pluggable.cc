#include "kernel/consensus/consensus.h"

namespace qchain::consensus {

Result<std::shared_ptr<PluggableConsensusInterface>> NewPluggableConsensus(ConsensusCtx ctx) {
  if (ctx.contract == nullptr) return kContractMngErr;
  return kBuildConsensusError;
}

}  // namespace qchain::consensus
