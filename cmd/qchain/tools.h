// The node program's offline tools, run on a stopped node: "createChain", "pruneLedger" and
// "offlineQuery". Each adds itself to the root command and runs through `run` when selected.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

#include "lib/utils/status.h"

namespace qchain::cmd {

using ToolAction = std::function<Status()>;
// Registers the action of a selected command; the root runs the one whose command parsed.
using AddAction = std::function<void(CLI::App*, ToolAction)>;

void AddCreateChainCommand(CLI::App& root, const AddAction& add);
void AddOfflineQueryCommand(CLI::App& root, const AddAction& add);
void AddPruneLedgerCommand(CLI::App& root, const AddAction& add);

// "<date> <time> <text>" on standard error, with a line end unless the text has one.
void Console(const std::string& text);

// Any answer but "does not exist" counts as existing.
bool FileIsExist(const std::string& path);

}  // namespace qchain::cmd
