// The genesis configuration of a chain (JSON) and the block award.
//
// The document is decoded strictly by type: keys match the declared names without regard to
// case, unknown keys are ignored, and a value of another JSON type than declared (a number
// for a string field, a string for an integer field, ...) is an error. It is stored in the
// chain's first transaction and parsed again whenever the ledger is opened.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/bigint/bigint.h"
#include "lib/cache/lru_cache.h"
#include "lib/json/json.h"
#include "lib/utils/status.h"
#include "protos/contract.pb.h"

namespace qchain::ledger {

inline constexpr ErrorCode kErrGenesisEmpty{"genesis config is empty"};

// An invoke request as the configuration writes it.
struct ConfInvokeRequest {
  std::string module_name;
  std::string contract_name;
  std::string method_name;
  std::map<std::string, std::string> args;
};

struct RootConfig {
  struct ConsensusConf {
    std::string type;
    std::string miner;
  };
  struct PredistributionConf {
    std::string address;
    std::string quota;  // decimal amount
  };
  struct AwardDecayConf {
    int64_t height_gap = 0;
    double ratio = 0;
  };
  struct GasPriceConf {
    int64_t cpu_rate = 0;
    int64_t mem_rate = 0;
    int64_t disk_rate = 0;
    int64_t qfee_rate = 0;
  };

  std::string version;
  std::string crypto;
  std::string kvengine;
  ConsensusConf consensus;
  std::vector<PredistributionConf> predistribution;
  std::string maxblocksize;  // MB, decimal text
  std::string period;
  bool nofee = false;
  std::string award;  // decimal text
  AwardDecayConf award_decay;
  GasPriceConf gas_price;
  std::string decimals;
  std::optional<json::Value> genesis_consensus;  // any object
  std::vector<ConfInvokeRequest> reserved_contracts;
  std::string reserved_whitelist_account;
  ConfInvokeRequest forbidden_contract;
  int64_t new_account_resource_amount = 0;
  std::string irreversibleslidewindow;
  ConfInvokeRequest group_chain_contract;
  std::map<std::string, bool> qtoken_admins;
  std::map<std::string, int64_t> qtoken_fee;

  // "default" when crypto is empty.
  std::string GetCryptoType() const;
  // Decimal text, 0 when it is not a decimal integer.
  int64_t GetIrreversibleSlideWindow() const;
  // maxblocksize MB in bytes (MB << 20); 0 when it is not a decimal integer.
  int64_t GetMaxBlockSizeInByte() const;
  int64_t GetNewAccountResourceAmount() const { return new_account_resource_amount; }
  // genesis_consensus when present, else {"name": type, "config": {"miner", "period"}}.
  json::Value GetGenesisConsensus() const;
  std::vector<protos::InvokeRequest> GetReservedContract() const;
  // Always exactly one request, even when every field is empty.
  std::vector<protos::InvokeRequest> GetForbiddenContract() const;
  std::vector<protos::InvokeRequest> GetGroupChainContract() const;
  const std::string& GetReservedWhitelistAccount() const { return reserved_whitelist_account; }
  struct Predistribution {
    std::string address;
    std::string quota;
  };
  std::vector<Predistribution> GetPredistribution() const;
  protos::GasPrice GetGasPrice() const;
};

// Decodes the document strictly by type (see above).
Result<RootConfig> DecodeRootConfig(std::string_view data);

// Configured requests as transaction invoke requests: names and args as bytes, no limits or
// amount.
std::vector<protos::InvokeRequest> InvokeRequestFromJSON2Pb(
    const std::vector<ConfInvokeRequest>& requests);

// Parsed configuration plus the award cache. Thread-safe.
class GenesisBlock {
 public:
  // Fails on empty data and on any decoding error. "nofee" zeroes award, new-account amount
  // and the gas rates.
  static Result<std::shared_ptr<GenesisBlock>> New(std::string_view data);

  const RootConfig& GetConfig() const { return config_; }

  // The award of a block at this height: "award" multiplied by "ratio" once per completed
  // "height_gap" period, in double arithmetic, rounded half away from zero.
  bigint::BigInt CalcAward(int64_t block_height) const;

 private:
  explicit GenesisBlock(RootConfig config) : config_(std::move(config)) {}
  static constexpr size_t kAwardCacheSize = 1000;

  RootConfig config_;
  // Award by period; safe for concurrent use.
  mutable cache::LRUCache<int64_t, bigint::BigInt> award_cache_{kAwardCacheSize};
};

// Go-style strconv.ParseInt(s, 10, 64): optional sign, decimal digits, in range.
std::optional<int64_t> ParseDecimalInt64(std::string_view s);

}  // namespace qchain::ledger
