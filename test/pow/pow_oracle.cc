// pow_oracle: answers questions about the pow kind's target arithmetic, one a line, so that an
// independent checker can compare its own formulation:
//
//   decode <compact>                      -> <value hex or -> <negative 0|1> <overflow 0|1>
//   encode <value hex>                    -> <compact> <valid 0|1>
//   proofed <default> <max> <t> <id hex>  -> 0|1        (mode and bounds from default and max)
//   retarget <default> <max> <expected ms> <prev> <actual ms> -> <bits>
//   chain <default> <gap> <period ms> <max> <ms 1> ... <ms n>
//                                         -> the target bits of heights 1..n, block i stamped
//                                            <ms i> ms after block i - 1
//
// Numbers are decimal; a bad line answers "error <text>".
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "bcs/consensus/pow/pow.h"
#include "bcs/consensus/pow/target.h"
#include "bcs/consensus/pow/testing.h"
#include "lib/utils/hex.h"

namespace qchain::consensus::pow {
namespace {

std::string OrDash(const std::string& hex) { return hex.empty() ? "-" : hex; }

std::string Answer(const std::string& line, const testing::Wallet& w,
                   const std::shared_ptr<crypto::base::CryptoClient>& crypt) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  std::ostringstream out;
  if (cmd == "decode") {
    uint32_t c;
    if (!(in >> c)) return "error compact";
    CompactValue v = SetCompact(c);
    out << OrDash(utils::HexEncode(v.value)) << ' ' << v.negative << ' ' << v.overflow;
  } else if (cmd == "encode") {
    std::string hex;
    in >> hex;
    auto v = utils::HexDecode(hex == "-" ? "" : hex);
    if (!v.ok()) return "error hex";
    CompactBits b = GetCompact(*v);
    out << b.bits << ' ' << b.valid;
  } else if (cmd == "proofed" || cmd == "retarget" || cmd == "chain") {
    uint32_t def, max;
    if (cmd == "chain") {
      int32_t gap, period;
      if (!(in >> def >> gap >> period >> max)) return "error chain";
      auto l = std::make_shared<testing::MemLedger>();
      l->Add(testing::Stored(w, 0, "", 0, 0));
      auto k = NewPoWConsensusWith(testing::Ctx(crypt, w, l),
                                   {"pow", testing::PowConfig(def, gap, period, max), 1, 0}, {});
      if (!k) return "error config";
      int64_t ms, ts = 0;
      const char* sep = "";
      while (in >> ms) {
        const int64_t h = l->TipHeight() + 1;
        auto bits = k->RefreshDifficulty(l->TipId(), h);
        if (!bits.ok()) return "error " + bits.status().message();
        ts += ms * 1000000;
        l->Add(testing::Stored(w, h, l->TipId(), ts, *bits));
        out << sep << *bits;
        sep = " ";
      }
      return out.str();
    }
    if (!(in >> def >> max)) return "error numbers";
    PoWConfig cfg{def, 2, 4, max};
    RetargetRule rule;
    rule.compact_flag = CompactMode(cfg);
    rule.max_target = max;
    if (rule.compact_flag) rule.max_difficulty = SetCompact(max).value;
    if (cmd == "retarget") {
      int64_t expected, actual;
      uint32_t prev;
      if (!(in >> expected >> prev >> actual)) return "error numbers";
      rule.expected_ms = static_cast<int32_t>(expected);
      out << Retarget(rule, prev, actual).bits;
    } else {
      uint32_t t;
      std::string hex;
      if (!(in >> t >> hex)) return "error numbers";
      auto id = utils::HexDecode(hex);
      if (!id.ok()) return "error hex";
      const ProofBound bound =
          rule.compact_flag ? CompactBound(t, rule.max_difficulty) : LeadingZeroBound(t);
      out << bound.Met(*id);
    }
  } else {
    return "error command";
  }
  return out.str();
}

}  // namespace
}  // namespace qchain::consensus::pow

int main() {
  auto crypt = qchain::consensus::pow::testing::Crypto();
  auto w = qchain::consensus::pow::testing::NewWallet(*crypt, "oracle");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << qchain::consensus::pow::Answer(line, w, crypt) << '\n' << std::flush;
  }
  return 0;
}
