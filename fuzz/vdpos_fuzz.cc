// The vdpos kind's decoders of outside text: a step's configuration (genesis or governance) and
// the election records read from the state. None may crash; a configuration that parses gives
// a schedule whose every instant at or after the start lands on a position below proposer_num
// and a block position below block_num; a record that decodes writes out in a form that reads
// back to the same bytes once written a second time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "bcs/consensus/vdpos/records.h"
#include "bcs/consensus/vdpos/schedule.h"
#include "kernel/consensus/testing.h"

using namespace qchain;
using namespace qchain::consensus::vdpos;

namespace {

template <typename Parse, typename Encode>
void CheckRecord(std::string_view in, Parse parse, Encode encode) {
  auto r = parse(in);
  if (!r.ok()) return;
  // Names that are not UTF-8 are written as U+FFFD: the second writing is the fixed point.
  const std::string once = encode(*r);
  auto again = parse(once);
  if (!again.ok()) std::abort();
  const std::string twice = encode(*again);
  auto third = parse(twice);
  if (!third.ok() || encode(*third) != twice) std::abort();
}

void CheckSchedule(std::string_view in) {
  auto cfg = BuildConfigs(in);
  if (!cfg.ok()) return;
  if (cfg->period <= 0 || cfg->block_num <= 0 || cfg->proposer_num <= 0 ||
      static_cast<int64_t>(cfg->init_proposer.size()) < cfg->proposer_num) {
    std::abort();
  }
  VdposClock clock;
  clock.now_ns = [] { return int64_t{0}; };
  clock.sleep_ms = [](int64_t, const std::stop_token&) {};
  auto ledger = std::make_shared<consensus::testing::TrunkLedger>(0);
  auto s = VdposSchedule::New(*cfg, nullptr, ledger, 1, clock);
  if (!s.ok()) return;
  int64_t tail = 0;
  if (in.size() >= sizeof(tail)) std::memcpy(&tail, in.data() + in.size() - sizeof(tail), 8);
  const int64_t start = cfg->init_timestamp;
  const int64_t max = std::numeric_limits<int64_t>::max();
  for (int64_t t : {start, tail, max, std::numeric_limits<int64_t>::min(),
                    start > max - 123456789 ? max : start + 123456789}) {
    const SchedulePos p = (*s)->minerScheduling(t);
    if (t < start) {
      if (p != SchedulePos{0, 0, 0}) std::abort();
      continue;
    }
    if (p.term < 1 || p.pos < 0 || p.pos >= cfg->proposer_num || p.block_pos < -1 ||
        p.block_pos >= cfg->block_num) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckSchedule(in);
  CheckRecord(in, ParseNominateValue, EncodeNominateValue);
  CheckRecord(in, ParseVoteValue, EncodeVoteValue);
  CheckRecord(in, ParseRevokeValue, EncodeRevokeValue);
  return 0;
}
