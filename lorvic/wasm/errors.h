// Fixed error values of module decoding, linking and encoding.
#pragma once

#include "lib/utils/status.h"

namespace qchain::lorvic::wasm {

inline constexpr ErrorCode kErrInvalidMagic{"wasm: Invalid magic number"};
inline constexpr ErrorCode kErrUnknownVersion{"wasm: unknown binary version"};
inline constexpr ErrorCode kErrSectionOrder{
    "wasm: sections must occur at most once and in the prescribed order"};
inline constexpr ErrorCode kInvalidSectionIDError{"wasm: invalid section ID"};
inline constexpr ErrorCode kMissingSectionError{"wasm: missing section"};
// LoadModule returns this when the function section lists types but there is no code section at
// all.
inline constexpr ErrorCode kErrUnequalFuncCode{
    "wasm: the number of entries in the function and code section are unequal"};
inline constexpr ErrorCode kErrUnknownFunctionForm{"wasm: unknown function form"};
inline constexpr ErrorCode kErrInvalidLimitFlag{"wasm: invalid limit flag"};
inline constexpr ErrorCode kErrUnsupportedElemType{"wasm: unsupported elem type"};
inline constexpr ErrorCode kErrInvalidGlobalMutable{"wasm: invalid global mutable flag"};
inline constexpr ErrorCode kInvalidExternalError{"wasm: invalid external_kind value"};
inline constexpr ErrorCode kDuplicateExportError{"Duplicate export entry"};
inline constexpr ErrorCode kErrFunctionNoEnd{"Function body does not end with 0x0b (end)"};
inline constexpr ErrorCode kErrUnsupportedNameSubsection{"unsupported name subsection"};
inline constexpr ErrorCode kErrInvalidUTF8{"wasm: invalid utf-8 string"};

// Covers three cases: no resolver was given, the resolver returned null, or the module it returned
// has no export section.
inline constexpr ErrorCode kErrNoExportsInImportedModule{"wasm: imported module has no exports"};
inline constexpr ErrorCode kExportNotFoundError{"wasm: couldn't find export"};
inline constexpr ErrorCode kKindMismatchError{
    "wasm: mismatching import and export external kind values"};
// The failing number follows in hex, either a function index taken from an export or the type
// index of a declared function that has no type entry.
inline constexpr ErrorCode kInvalidFunctionIndexError{
    "wasm: invalid index to function index space"};
inline constexpr ErrorCode kInvalidImportError{"wasm: invalid signature for import"};
inline constexpr ErrorCode kInvalidGlobalIndexError{"wasm: Invalid index to global index space"};
inline constexpr ErrorCode kErrImportMutGlobal{"wasm: cannot import global mutable variable"};
inline constexpr ErrorCode kInvalidLinearMemoryIndexError{"wasm: Invalid linear memory index"};
inline constexpr ErrorCode kInvalidTableIndexError{"wasm: Invalid table to table index space"};
inline constexpr ErrorCode kInvalidValueTypeInitExprError{
    "wasm: Wanted initializer expression to return value"};
// Both reading and evaluating an expression can raise this, with the opcode appended, as in 0x6a
// for an opcode that neither switch lists.
inline constexpr ErrorCode kInvalidInitExprOpError{
    "wasm: Invalid opcode in initializer expression"};
// Means an expression of no bytes; one that holds just the end opcode evaluates without error to a
// default InitValue.
inline constexpr ErrorCode kErrEmptyInitExpr{"wasm: Initializer expression produces no value"};
inline constexpr ErrorCode kErrInvalidInitExprType{
    "Invalid value type produced by initializer expression"};
// Also the way a cycle of getGlobal references ends, since each reference adds one level and level
// 65 is refused.
inline constexpr ErrorCode kErrInitExprTooDeep{"wasm: initializer expression nests too deep"};
// Raised when offset plus element count would grow a table past 2^20 entries.
inline constexpr ErrorCode kErrTableTooLarge{"wasm: table too large"};
// The import's type index lies outside the type section, or there is no type section.
inline constexpr ErrorCode kErrBadImportType{"wasm: import refers to a missing type"};
inline constexpr ErrorCode kErrFsigOutOfLen{"fsig out of len"};
inline constexpr ErrorCode kErrGlobalOutOfLen{"global index out of len"};

}  // namespace qchain::lorvic::wasm
