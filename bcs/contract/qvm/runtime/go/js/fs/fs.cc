/*
 * Answers the VM's property lookups on the stub file system; names arrive capitalised, so a
 * contract's "constants" matches "Constants" while "O_CREAT" stays as it is.
 */
#include "bcs/contract/qvm/runtime/go/js/fs/fs.h"

namespace qchain::qvm::gojs::fs {

std::optional<HostValue> ConstantsObject::Lookup(std::string_view name) {
  if (name == "O_WRONLY") return HostValue::Int(c_.o_wronly);
  if (name == "O_RDWR") return HostValue::Int(c_.o_rdwr);
  if (name == "O_CREAT") return HostValue::Int(c_.o_creat);
  if (name == "O_TRUNC") return HostValue::Int(c_.o_trunc);
  if (name == "O_APPEND") return HostValue::Int(c_.o_append);
  if (name == "O_EXCL") return HostValue::Int(c_.o_excl);
  return std::nullopt;
}

std::optional<HostValue> FS::Lookup(std::string_view name) {
  if (name == "Constants") return HostValue::Object(constants_);
  // Even a mistyped name gets this function, so no property is ever missing.
  return HostValue::Function(
      [](std::vector<HostValue>&) { return HostValue::Object(ExceptionNoSys()); });
}

}  // namespace qchain::qvm::gojs::fs
