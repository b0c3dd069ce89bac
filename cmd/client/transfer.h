// The account-aware transfer of the transfer command, also used by vote, and the auth-require
// rule for an account and a directory of its member keys, also used by utxo merge and split.
#pragma once

#include <string>
#include <vector>

#include "cmd/client/cli.h"
#include "lib/utils/status.h"

namespace qchain::client {

struct TransferOptions {
  std::string blockchain_name, key_path, crypto_type, to, amount, fee, desc;
  int64_t frozen_height = 0;
  int32_t version = 3;
  std::string from, account_path;
  bool debug = false;
};

// Builds, signs and posts the transfer; the id as lower-case hex.
Result<std::string> TransferFromCli(Cli& cli, TransferOptions o);

// Sub-directories of `dir` in name order.
Result<std::vector<std::string>> SubDirs(const std::string& dir);

// Without `account_path`: [from]; otherwise from + "/" + the address of every sub-directory.
Result<std::vector<std::string>> GenAuthRequireFromPath(const std::string& from,
                                                        const std::string& account_path);

}  // namespace qchain::client
