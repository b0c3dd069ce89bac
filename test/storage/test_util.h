#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "lib/testing/testing.h"

namespace qchain::storage::testing {

using qchain::testing::TempDir;

}  // namespace qchain::storage::testing
