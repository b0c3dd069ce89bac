// Members of command groups that other files create.
#pragma once

#include "cmd/client/cli.h"

namespace qchain::client {

void AddAccountBalance(Cli& cli, CLI::App* group);
void AddAccountContracts(Cli& cli, CLI::App* group);
void AddAccountQuery(Cli& cli, CLI::App* group);
void AddConsensusInvokeCommand(Cli& cli, CLI::App* group);
void AddConsensusStatus(Cli& cli, CLI::App* group);
void AddUtxoMerge(Cli& cli, CLI::App* group);
void AddUtxoSplit(Cli& cli, CLI::App* group);
void AddNetURLGet(Cli& cli, CLI::App* group);

}  // namespace qchain::client
