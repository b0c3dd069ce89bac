// Record formats: one record in, the bytes of one line out.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "logvane/record.h"

namespace qchain::logvane {

class Format {
 public:
  virtual ~Format() = default;
  // Safe to call from several threads at once.
  virtual std::string FormatRecord(const Record& r) const = 0;
};

// Adapts a plain function.
std::shared_ptr<const Format> FormatFunc(std::function<std::string(const Record&)> fn);

// t=... lvl=... msg=... then the pairs, space separated, ending with a line feed.
std::shared_ptr<const Format> LogfmtFormat();

// One JSON object per record, keys in ascending byte order. `pretty` indents by four spaces
// per level; `line_separated` ends each object with a line feed.
std::shared_ptr<const Format> JsonFormatEx(bool pretty, bool line_separated);

// Logfmt text of one value (quoting and escaping applied), as printed after "key=".
std::string LogfmtValue(const Value& v);

}  // namespace qchain::logvane
