// Process-wide small utilities: identifiers, nonces, caller positions, paths and file tests.
// None of them fails: each failure maps to a fixed fallback. All are safe to call from any
// thread.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace qchain::utils {

inline constexpr uint64_t kPseudoUniqIdMask = (uint64_t{1} << 53) - 1;  // 9007199254740991

// A 53-bit pseudo-unique number: random terms plus the wall clock in nanoseconds, so it fits a
// double exactly.
uint64_t GenPseudoUniqId();

// "<unix seconds>_<GenPseudoUniqId()>".
std::string GenLogId();
// "<unix seconds><GenPseudoUniqId()>", the id right-aligned in at least 8 columns.
std::string GenNonce();

// The formatting behind GenLogId and GenNonce.
std::string FormatLogId(int64_t unix_seconds, uint64_t id);
std::string FormatNonce(int64_t unix_seconds, uint64_t id);

// Source position of a call site: `pos` is "<file base name>:<line>", `func` the function's
// name as the compiler gives it.
struct FuncCall {
  std::string pos;
  std::string func;
};
// The position of the caller (captured where the default argument is evaluated).
FuncCall GetFuncCall(const std::source_location& loc = std::source_location::current());
// Only the "<file base name>:<line>" part, without building the function name.
std::string CallerPos(const std::source_location& loc = std::source_location::current());

// The directory of the executable as it was invoked (the first command-line argument), made
// absolute against the working directory; symbolic links are not resolved. Empty when unknown.
std::string GetCurExecDir();
// The same rule for a given first argument and working directory.
std::string ExecDirOf(std::string_view arg0, std::string_view cwd);

// The local date and time now, "YYYY/MM/DD hh:mm:ss", as the node's lines on standard error
// begin.
std::string LocalDateTime();

// The host name, or "127.0.0.1" when it cannot be read.
std::string GetHostName();

// False only when the status query fails because the path does not exist (ENOENT); true on
// success and on any other failure, such as permission denied.
bool FileIsExist(const std::string& path);
// True only when the status query succeeds.
bool PathExists(const std::string& path);

// Lexical path clean-up: one "/" between elements, "." removed, "a/.." removed, ".." at the
// root dropped; the empty path becomes ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; empty when all are empty. A
// later absolute element does not restart the path.
std::string JoinPath(const std::vector<std::string_view>& elems);
// The path without its last element, cleaned ("a/b" -> "a", "b" -> ".", "/b" -> "/").
std::string DirName(std::string_view path);

// Why a TCP listener on host:port (a numeric address, "[::]" for IPv6) cannot be opened now,
// found by trying one: the system's text ("Address already in use"), or "address unavailable"
// when the trial succeeds (the port was released meanwhile) or the address does not parse.
std::string ListenFailureCause(const std::string& host, int port);

// Whether two texts are equal but for the case of ASCII letters (header names, schemes).
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

}  // namespace qchain::utils
