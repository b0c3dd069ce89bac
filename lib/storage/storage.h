// The key-value storage: the database interface and the engines registered by name.
#pragma once

#include "lib/storage/kvdb/kvdb.h"
#include "lib/storage/kvdb/leveldb/leveldb.h"
#include "lib/storage/kvdb/quick_iterator.h"
#include "lib/storage/kvdb/table.h"
