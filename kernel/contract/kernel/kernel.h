// The kernel-contract driver: calls of module "qkernel" run kernel methods found in the
// chain's registry, each with a kernel context over the call.
#pragma once

#include "kernel/contract/bridge/bridge.h"
#include "kernel/contract/contract.h"

namespace qchain::contract::kernel {

inline constexpr char kDriverName[] = "default";

// Registers the driver under ("qkernel", "default"); later calls do nothing.
void RegisterDriver();

// The driver's constructor: the configuration must be the QkernelConfig holding the registry.
Result<std::unique_ptr<bridge::InstanceCreator>> NewKernvm(
    const bridge::InstanceCreatorConfig& cfg);

}  // namespace qchain::contract::kernel
