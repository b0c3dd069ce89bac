// The price of every instruction a contract runs on the interpreter, by instruction name.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "lorvic/disasm/disasm.h"

namespace qchain::qvm::exec {

// The contract VM's fixed price table; read-only and shared by every VM.
class GasMapper : public lorvic::disasm::GasMapper {
 public:
  // (price, found); (0, false) for a name the table does not hold.
  std::pair<int64_t, bool> MapGas(std::string_view op) const override;
};

size_t GasTableSize();
std::shared_ptr<const GasMapper> DefaultGasMapper();

}  // namespace qchain::qvm::exec
