// Contract code interpreted by the node's WebAssembly engine, metered by the gas table.
#pragma once

#include <memory>
#include <string_view>

#include "bcs/contract/qvm/exec/exec.h"

namespace qchain::qvm::exec {

// Decodes `wasm` once and links its imports against `resolver`, which must stay valid as long
// as the code. An import no resolver knows fails with "<module>.<field> not found"; a function
// import with 8 or more parameters with "bad function type".
Result<std::shared_ptr<Code>> NewInterpCode(std::string_view wasm,
                                            std::shared_ptr<const Resolver> resolver);

}  // namespace qchain::qvm::exec
