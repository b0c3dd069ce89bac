// Our machine against @ethereumjs/evm: reference.mjs builds steps and records that machine's
// answers; every step runs here on the same state and must give the same status, output,
// execution gas, logs and storage.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "bcs/contract/evm/vm/keccak.h"
#include "bcs/contract/evm/vm/testing.h"
#include "bcs/contract/evm/vm/vm.h"
#include "lib/utils/hex.h"
#include "lib/testing/testing.h"

namespace qchain::evm {
namespace {

using nlohmann::json;
using testing::MemoryHost;

// Both paths become unquoted words of a shell command in Reference, so they must hold no spaces.
// They come from string macros that have to be defined when the test is compiled.
const std::string kNpm = QCHAIN_NPM_DIR;
const std::string kDir = std::string(QCHAIN_SOURCE_DIR) + "/test/evm";

// Looks for the package.json of each of the three npm packages the reference run relies on. If one
// is absent the tests skip instead of failing.
bool HaveReference() {
  return std::ifstream(kNpm + "/node_modules/@ethereumjs/evm/package.json").good() &&
         std::ifstream(kNpm + "/node_modules/solc/package.json").good() &&
         std::ifstream(kNpm + "/node_modules/ethers/package.json").good();
}

// Returns null when node exits with an error and a discarded value when its output does not parse.
// Both fail the is_object() check that the tests make before RunSteps, which indexes the result
// without looking.
json Reference(const std::string& args) {
  qchain::testing::TempDir tmp("evm-reference");
  std::string out = tmp / "reference.json";
  std::string cmd = "node " + kDir + "/reference.mjs " + kNpm + " " + args + " " + out;
  int rc = std::system(cmd.c_str());
  if (rc != 0) return json();
  std::ifstream f(out);
  return json::parse(f, nullptr, false);
}

// The text must be valid hex, since the decoded result is dereferenced without a check.
std::string Bytes(const json& hex) { return *utils::HexDecode(hex.get<std::string>()); }
Address Addr(const json& hex) { return AddressFromBytes(Bytes(hex)); }

// Drops the two-character prefix, so a word ending in ff with zeros before it gives "ff". Dump
// relies on a zero word giving "0".
std::string Minimal(const Word& w) {
  std::string h = uint256::FromBigEndian(w.data(), 32).ToHex().substr(2);
  return h;
}

// Our storage as the reference dumps it: address -> keccak(key) -> value, zero words left out.
json Dump(const MemoryHost& host, const std::set<Address>& fixed) {
  json out = json::object();
  for (const auto& [k, v] : host.storage) {
    // Compares just the accounts the reference listed or a step deployed to; words held under
    // other addresses are passed over.
    if (!fixed.count(k.first)) continue;
    std::string value = Minimal(v);
    if (value == "0") continue;
    std::string key(reinterpret_cast<const char*>(k.second.data()), 32);
    // The entry for an address appears with its first nonzero word, so an account whose words are
    // all zero is missing from the object rather than present and empty.
    out[utils::HexEncode(AsText(k.first))][utils::HexEncode(Keccak256Bytes(key))] = value;
  }
  return out;
}

std::string StatusName(const RunResult& r) {
  if (r.status.ok()) return "ok";
  // Errors other than a revert fold into "fail", because the two machines word their errors
  // differently.
  return r.status.Is(kErrRevert) ? "revert" : "fail";
}

// Runs every step; returns the number of steps that differ (each is reported).
int RunSteps(const json& ref) {
  // One host serves the whole run: each step starts from the code and storage that earlier steps
  // left, so the steps must run in the recorded order.
  MemoryHost host;
  std::set<Address> fixed;
  for (const auto& a : ref["accounts"]) {
    host.code[Addr(a["address"])] = Bytes(a["code"]);
    fixed.insert(Addr(a["address"]));
  }
  Machine vm;
  int differ = 0;
  for (const auto& s : ref["steps"]) {
    RunParams p;
    p.kind = CallKind::kCallCode;
    p.origin = Addr(s["origin"]);
    p.caller = Addr(s["caller"]);
    p.callee = Addr(s["callee"]);
    p.input = Bytes(s["input"]);
    p.value = *uint256::FromDecimal(s["value"].get<std::string>());
    uint64_t start = std::stoull(s["gas"].get<std::string>());
    // Run lowers this through the pointer, and start - gas is what the step used: 100000 at the
    // start and 79000 left means 21000.
    uint64_t gas = start;
    bool deploy = s.contains("code");
    // A deployment runs the code the step carries; a call runs what an earlier deployment or the
    // account list stored for the callee.
    std::string code = deploy ? Bytes(s["code"]) : host.code[p.callee];
    RunResult r = vm.Run(host, host, host, p, code, &gas);
    if (deploy) {
      // Added before the status is looked at, so storage left behind by a failed deployment would
      // show up in the comparison.
      fixed.insert(p.callee);
      if (r.status.ok()) host.code[p.callee] = r.output;
    }
    const json& want = s["expect"];
    json logs = json::array();
    // A step that did not succeed is compared with an empty log list.
    if (r.status.ok()) {
      // The host keeps every committed log; this step's are the last ones.
      for (const auto& l : host.logs) {
        json t = json::array();
        for (const auto& w : l.topics) {
          t.push_back(utils::HexEncode({reinterpret_cast<const char*>(w.data()), 32}));
        }
        logs.push_back({{"address", utils::HexEncode(AsText(l.address))},
                        {"topics", t},
                        {"data", utils::HexEncode(l.data)}});
      }
    }
    // Without this, the next successful step would report these logs again as its own.
    host.logs.clear();
    std::string name = s["name"].get<std::string>();
    bool same = true;
    auto check = [&](bool ok, const std::string& what, const std::string& ours,
                     const std::string& theirs) {
      if (ok) return;
      // A step may report several differences but is counted once in the returned total.
      same = false;
      auto cut = [](const std::string& t) { return t.size() > 400 ? t.substr(0, 400) + "..." : t; };
      ADD_FAILURE() << name << ": " << what << " ours " << cut(ours) << " reference "
                    << cut(theirs);
    };
    check(StatusName(r) == want["status"], "status", StatusName(r) + " " + r.status.ToString(),
          want["status"].get<std::string>() + " " + want["error"].get<std::string>());
    // A revert carries return data that has to match; for other failures the output is taken as
    // empty.
    std::string out_hex =
        utils::HexEncode(r.status.ok() || r.status.Is(kErrRevert) ? r.output : "");
    check(out_hex == want["output"], "output", out_hex, want["output"]);
    check(std::to_string(start - gas) == want["gas"], "gas", std::to_string(start - gas),
          want["gas"]);
    check(logs == want["logs"], "logs", logs.dump(), want["logs"].dump());
    json dump = Dump(host, fixed);
    check(dump == want["storage"], "storage", dump.dump(), want["storage"].dump());
    if (!same) ++differ;
  }
  return differ;
}

TEST(EvmDifferential, SolcCorpusMatchesEthereumjs) {
  if (!HaveReference()) GTEST_SKIP() << "npm checkers are not installed under " << kNpm;
  json ref = Reference("corpus " + kDir + "/contracts/corpus.sol");
  ASSERT_TRUE(ref.is_object() && ref.contains("steps")) << "the reference run failed";
  // Guards against a reference run that works but yields too few steps to mean anything.
  ASSERT_GT(ref["steps"].size(), 300u);
  EXPECT_EQ(RunSteps(ref), 0);
}

// Random operands, with a bias to the edges, for every arithmetic, comparison and bitwise
// opcode: the loop's output holds each result and the gas covers EXP's byte pricing.
TEST(EvmDifferential, RandomOperandsMatchEthereumjs) {
  if (!HaveReference()) GTEST_SKIP() << "npm checkers are not installed under " << kNpm;
  const char* env = std::getenv("EVM_DIFF_PAIRS");
  // atoi gives 0 for text that does not start with a number, so a mistyped variable asks for no
  // pairs at all.
  int count = env ? std::atoi(env) : 2000;
  std::string ops = "01,02,03,04,05,06,07,08,09,0a,0b,10,11,12,13,14,15,16,17,18,19,1a,1b,1c,1d";
  json ref = Reference("pairs " + ops + " " + std::to_string(count) + " 55");
  ASSERT_TRUE(ref.is_object() && ref.contains("steps")) << "the reference run failed";
  EXPECT_EQ(RunSteps(ref), 0);
}

}  // namespace
}  // namespace qchain::evm
