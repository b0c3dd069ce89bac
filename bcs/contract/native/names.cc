/*
 * Turns configuration text and code descriptors into what a contract program is started with: a
 * byte limit, a key, a file name, a command line and an environment. The functions share no state
 * and touch neither files nor processes. HostProcess passes its contract variables through
 * HostEnvironment, then looks up the command's first word in the PATH that results.
 */
#include <cctype>
#include <cstring>

#include "bcs/contract/native/native.h"
#include "lib/utils/hex.h"

namespace qchain::native {

namespace {

Status InvalidSize(std::string_view text) {
  return Status::Coded(kErrInvalidSize, "invalid size: '" + std::string(text) + "'");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<int64_t> ParseMemorySize(std::string_view text) {
  if (text.empty()) return int64_t{0};
  // ^(\d+(\.\d+)?) ?([kKmMgGtTpP])?[iI]?[bB]?$
  size_t i = 0;
  // 128 bits leave room for the later product: whole stays at or below 2^63 and unit at or below
  // 2^50, so it is at most 2^113.
  __int128 whole = 0;
  while (i < text.size() && IsDigit(text[i])) {
    whole = whole * 10 + (text[i] - '0');
    if (whole > (static_cast<__int128>(1) << 63)) return InvalidSize(text);
    ++i;
  }
  if (i == 0) return InvalidSize(text);
  // The fraction, as a decimal numerator over a power of ten (at most 18 digits are kept; the
  // rest cannot change a byte count truncated to whole bytes of sizes below 2^63).
  __int128 frac = 0, scale = 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t start = i;
    while (i < text.size() && IsDigit(text[i])) {
      if (i - start < 18) {
        frac = frac * 10 + (text[i] - '0');
        scale *= 10;
      }
      ++i;
    }
    if (i == start) return InvalidSize(text);
  }
  if (i < text.size() && text[i] == ' ') ++i;
  __int128 unit = 1;
  if (i < text.size()) {
    const char* units = "kmgtp";
    const char* u = std::strchr(units, std::tolower(static_cast<unsigned char>(text[i])));
    // strchr also matches the terminator of units, so a NUL byte in text would otherwise count as
    // a unit.
    if (u != nullptr && *u != '\0') {
      // One factor of 1024 for each letter up to the match: "m" is second, giving 1024 * 1024.
      for (const char* p = units; p <= u; ++p) unit *= 1024;
      ++i;
    }
  }
  if (i < text.size() && (text[i] == 'i' || text[i] == 'I')) ++i;
  if (i < text.size() && (text[i] == 'b' || text[i] == 'B')) ++i;
  if (i != text.size()) return InvalidSize(text);
  // Multiplying before dividing keeps the fraction exact: "1.5g" adds 5 * 2^30 / 10 = 536870912 to
  // 2^30.
  const __int128 bytes = whole * unit + frac * unit / scale;
  if (bytes > INT64_MAX) return InvalidSize(text);
  return static_cast<int64_t>(bytes);
}

std::string NativeCodeHash(std::string_view name, const protos::WasmCodeDesc& desc) {
  return std::string(name) + utils::HexEncode(desc.digest());
}

std::string NativeCodeFileName(const protos::WasmCodeDesc& desc) {
  std::string name = "nativecode-" + utils::HexEncode(desc.digest().substr(0, 3));
  if (desc.runtime() == "java") name += ".jar";
  return name;
}

Result<std::vector<std::string>> MakeStartCommand(const protos::WasmCodeDesc& desc,
                                                  const std::string& binpath) {
  if (desc.runtime() == "go") return std::vector<std::string>{binpath};
  // The bare name "java" holds no slash, so a host start searches PATH for it.
  if (desc.runtime() == "java") return std::vector<std::string>{"java", "-jar", binpath};
  return Status::Coded(kErrUnsupportedRuntime,
                       "unsupported native contract runtime " + desc.runtime());
}

std::vector<std::string> HostEnvironment(const char* const* node_env,
                                         const std::vector<std::string>& contract_vars) {
  static constexpr const char* kPassed[] = {"PATH", "HOME", "LANG", "JAVA_HOME",
                                               "JDK_JAVA_OPTIONS"};
  std::vector<std::string> out;
  for (const char* name : kPassed) {
    const size_t n = std::strlen(name);
    const char* value = nullptr;
    for (const char* const* e = node_env; e != nullptr && *e != nullptr; ++e) {
      // Requiring '=' right after the name keeps HOMEX from passing as HOME. The scan goes on
      // after a match, so the last duplicate wins.
      if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') value = *e + n + 1;
    }
    if (value != nullptr) {
      out.push_back(std::string(name) + "=" + value);
    } else if (std::strcmp(name, "PATH") == 0) {
      out.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
    }
  }
  out.insert(out.end(), contract_vars.begin(), contract_vars.end());
  return out;
}

}  // namespace qchain::native
