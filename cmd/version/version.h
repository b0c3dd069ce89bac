// The build texts every program prints for its version: release name, short commit id, build
// time.
#pragma once

namespace qchain::cmd {

extern const char kVersion[];
extern const char kCommitID[];
extern const char kBuildTime[];  // year-month-day-hour:minute:second

}  // namespace qchain::cmd
