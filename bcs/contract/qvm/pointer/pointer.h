// The handle table: host values kept for code that may hold only an integer (a compiled
// contract library keeps tokens, never references to host objects). Tokens count up from 1 and
// are never reused. Safe for concurrent use.
#pragma once

#include <any>
#include <cstdint>
#include <optional>

namespace qchain::qvm::pointer {

// Keeps `value` and returns its new token.
uintptr_t Save(std::any value);
// The value kept under `token`, or nothing.
std::optional<std::any> Restore(uintptr_t token);
// Forgets `token`; an unknown token is ignored.
void Delete(uintptr_t token);

}  // namespace qchain::qvm::pointer
