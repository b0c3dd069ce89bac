// Byte, text and file helpers shared by the cryptography library.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/status.h"

namespace qchain::crypto::utils {

// The concatenation of the parts in order.
std::string BytesCombine(const std::vector<std::string>& parts);
// data followed by its PKCS#5 padding to a multiple of block_size (1 to block_size bytes).
std::string BytesPKCS5Padding(std::string_view data, size_t block_size);
// Removes the padding BytesPKCS5Padding adds: the last byte n must be in [1, block_size], the
// last n bytes must all be n, and the text must hold more than n bytes unless `whole_block_ok`
// (then a text of padding alone is the empty text). False leaves `data` as it was.
bool TrimPKCS5Padding(std::string& data, size_t block_size, bool whole_block_ok);
bool StringInSlice(std::string_view s, const std::vector<std::string>& list);

// Bytes as a bracketed list of decimal values separated by blanks: "[48 6 2]".
std::string FormatByteList(std::string_view bytes);

// One diagnostic line on standard error, prefixed "YYYY/MM/DD HH:MM:SS ". Never pass secrets.
void LogLine(std::string_view line);

// Replaces `path` with `data`: written to a temporary file in the same directory with exactly
// `mode` (the process's mask does not apply), then renamed over the target, so a reader sees
// the old or the new content, never a part.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);
// Creates `dir` (and missing parents) with mode 0700 when it does not exist; an existing one
// with wider modes is kept and reported on standard error.
Status EnsurePrivateDir(const std::string& dir);
// dir with a trailing "/" added unless present; an empty dir (the working directory) stays
// empty, so that files named after it land there and not in "/".
std::string DirWithSlash(std::string_view dir);

}  // namespace qchain::crypto::utils
