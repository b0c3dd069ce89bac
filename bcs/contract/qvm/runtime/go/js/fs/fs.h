// The file-system stub a Go-built contract finds under the global name "fs": its constants and,
// for every other name, a function answering that nothing is implemented.
#pragma once

#include <cstdint>
#include <memory>

#include "bcs/contract/qvm/runtime/go/js/js.h"

namespace qchain::qvm::gojs::fs {

// The open flags the stub reports.
struct Constants {
  int o_wronly = 1, o_rdwr = 2, o_creat = 64, o_trunc = 512, o_append = 1024, o_excl = 128;
};

class ConstantsObject : public HostObject {
 public:
  explicit ConstantsObject(Constants c) : c_(c) {}
  const char* TypeName() const override { return "*fs.Constants"; }
  std::optional<HostValue> Lookup(std::string_view name) override;

 private:
  Constants c_;
};

class FS : public HostObject {
 public:
  explicit FS(Constants c) : constants_(std::make_shared<ConstantsObject>(c)) {}
  const char* TypeName() const override { return "*fs.FS"; }
  // "Constants", or a function that returns (does not raise) ExceptionNoSys.
  std::optional<HostValue> Lookup(std::string_view name) override;

 private:
  std::shared_ptr<ConstantsObject> constants_;
};

}  // namespace qchain::qvm::gojs::fs
