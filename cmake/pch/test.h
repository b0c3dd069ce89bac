// The precompiled headers of test programs: those of the rest of the tree and GoogleTest's.
#pragma once

#include "common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
