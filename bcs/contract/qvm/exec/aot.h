// Contract code compiled ahead of time into a shared library and run through the C runtime.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bcs/contract/qvm/exec/exec.h"

namespace qchain::qvm::exec {

// Opens the library at `path` and resolves its imported functions through `resolver` now; an
// import no resolver knows fails as a trap naming it. Each library file may be opened once.
Result<std::shared_ptr<Code>> NewAOTCode(const std::string& path,
                                         std::shared_ptr<const Resolver> resolver);

// The C identifier form of an export name: "_" for an empty name, then every byte that is no
// ASCII letter (first) or letter or digit (others) replaced by "_".
std::string LegalizeName(std::string_view name);

// The page cap of a context's memory as the interpreter has it.
uint32_t MemoryPageLimit(const ContextConfig& cfg);

}  // namespace qchain::qvm::exec
