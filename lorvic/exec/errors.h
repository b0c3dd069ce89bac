// Fixed error values of the virtual machine.
#pragma once

#include "lib/utils/status.h"

namespace qchain::lorvic::exec {

// As inline constexpr objects, these constants have one definition across all translation units
// that include the header.
inline constexpr ErrorCode kErrMultipleLinearMemories{
    "exec: more than one linear memories in module"};
inline constexpr ErrorCode kErrInvalidArgumentCount{
    "exec: invalid number of arguments to function"};
inline constexpr ErrorCode kInvalidFunctionIndexError{"Invalid index to function index space"};
inline constexpr ErrorCode kInvalidReturnTypeError{"Function has invalid return value_type"};
// The one constant in this list that passes a category explicitly; the others leave it to the
// default of ErrorCode.
inline constexpr ErrorCode kErrNotFound{"key not found", ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrDataOutOfMemory{"data entry out of memory"};
inline constexpr ErrorCode kErrLazyAndAOT{
    "LazyCompile and EnableAOT can't be true at the same time"};
inline constexpr ErrorCode kErrOutOfGas{"out of gas"};
inline constexpr ErrorCode kErrDeadlineExceeded{"exec: run time limit exceeded"};
inline constexpr ErrorCode kErrNotCompiled{"exec: function is not a compiled function"};
// Raised when the parameter or result types of the table's function differ from the expected type.
// Type indices themselves are not compared, so identical types declared twice match.
inline constexpr ErrorCode kErrSignatureMismatch{"exec: signature mismatch in call_indirect"};
// Raised when the popped element index is not below the table size: index 4 in a table of 4
// entries already fails.
inline constexpr ErrorCode kErrUndefinedElementIndex{"exec: undefined element index"};
inline constexpr ErrorCode kErrOutOfBoundsMemoryAccess{"exec: out of bounds memory access"};
inline constexpr ErrorCode kErrUnreachable{"exec: reached unreachable"};
inline constexpr ErrorCode kErrIntegerDivideByZero{"runtime error: integer divide by zero"};
inline constexpr ErrorCode kErrZeroLengthMapping{"anonymous mapping requires non-zero length"};
// CallHost raises this value with a more specific text for a missing or wrong process parameter
// and for argument or result kinds it cannot convert.
inline constexpr ErrorCode kErrHostCall{"exec: host function call"};
// Internal faults: each stops the run as a trap.
inline constexpr ErrorCode kErrCallStackExhausted{"exec: call stack exhausted"};
// Raised, for example, when a compiled callee takes more arguments than the stack holds.
inline constexpr ErrorCode kErrOperandUnderflow{"exec: operand stack underflow"};
inline constexpr ErrorCode kErrOperandOverflow{"exec: operand stack overflow"};
inline constexpr ErrorCode kErrMemoryLimit{"exec: memory above the page limit"};
inline constexpr ErrorCode kErrMemoryMap{"exec: cannot reserve linear memory"};
inline constexpr ErrorCode kErrStackSlots{"exec: cannot reserve the operand stack"};
inline constexpr ErrorCode kErrBodyTooLarge{"exec: function body too large"};
inline constexpr ErrorCode kErrCompileLimit{"exec: compile limit reached"};
// Concerns the number of results, checked before the first one is pushed. A function that returns
// nothing while its type declares one value ends here.
inline constexpr ErrorCode kErrHostResults{"exec: host function results differ from its type"};
inline constexpr ErrorCode kErrOutOfMemory{"exec: out of memory"};
inline constexpr ErrorCode kErrInternal{"exec: internal fault"};
inline constexpr ErrorCode kErrLocalIndex{"exec: local index out of range"};
inline constexpr ErrorCode kErrGlobalIndex{"exec: global index out of range"};
inline constexpr ErrorCode kErrCodeOverrun{"exec: immediate past the end of the code"};
inline constexpr ErrorCode kErrNoHandler{"exec: opcode without a handler"};
// Also raised when the module has no type section at all.
inline constexpr ErrorCode kErrBadTypeIndex{"exec: call_indirect type index out of range"};
// Checked after the type index, so a bad type index is reported first when both conditions hold.
inline constexpr ErrorCode kErrNoTable{"exec: call_indirect without a table"};
// Differs from an undefined element index: here the table entry exists, but the function number
// stored in it is too large.
inline constexpr ErrorCode kErrBadElement{"exec: table element outside the function index space"};
inline constexpr ErrorCode kErrNoNative{"exec: native code is not available"};
inline constexpr ErrorCode kErrNativeFatal{"fatal error in native execution"};
inline constexpr ErrorCode kErrNativeScan{"exec: AOT scan failed"};
inline constexpr ErrorCode kErrNativeCompile{"exec: native compilation failed"};
inline constexpr ErrorCode kErrNativeAllocate{"exec: allocator.AllocateExec() failed"};
inline constexpr ErrorCode kErrNativeBlockIndex{"exec: native block index out of range"};
inline constexpr ErrorCode kErrTooManyLocals{"exec: too many locals"};
inline constexpr ErrorCode kErrBadMemoryOffset{"exec: memory offset out of range"};
inline constexpr ErrorCode kErrShortBuffer{"short buffer"};
inline constexpr ErrorCode kErrShortWrite{"short write"};

}  // namespace qchain::lorvic::exec
