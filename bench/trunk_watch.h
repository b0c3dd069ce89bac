// What one node's trunk holds, read block by block upwards from the last block before the posts:
// when each posted transfer reached it, and for each block the time from the start of its period
// to its arrival there. A block whose previous block is not the one read below it shows that the
// trunk switched: the block read below it is dropped with what it held, and the trunk is read
// again from there; a switch that drops the first block read goes one block further down, since
// the block now at that height was made during the watch and may hold posted transfers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qchain::bench {

class TrunkWatch {
 public:
  // `base`: the height of the last block before the posts; `posted`: the number of transfers.
  TrunkWatch(int64_t base, size_t posted) : confirmed(posted, 0), base_(base) {}

  // The height of the block to read next.
  int64_t Next() const { return base_ + static_cast<int64_t>(trunk_.size()); }

  // The block read at Next(): its id, its previous block's id, the posted transfers it holds
  // (their indexes), when it was read and the time from the start of its period.
  void Take(const std::string& id, const std::string& pre_hash, const std::vector<int>& holds,
            int64_t now_ns, double slot_ms) {
    if (!trunk_.empty() && pre_hash != trunk_.back().id) {
      for (int t : trunk_.back().held) confirmed[t] = 0;
      count -= static_cast<int>(trunk_.back().held.size());
      trunk_.pop_back();
      ++switches;
      if (trunk_.empty() && base_ > 0) --base_;
      return;
    }
    Read r{id, {}, trunk_.empty() ? -1 : slot_ms};
    for (int t : holds) {
      if (confirmed[t] != 0) continue;
      confirmed[t] = now_ns;
      r.held.push_back(t);
      ++count;
    }
    trunk_.push_back(std::move(r));
    last = now_ns;
  }

  // The period-to-arrival times of the blocks above the first one read.
  std::vector<double> SlotMs() const {
    std::vector<double> v;
    for (size_t k = 1; k < trunk_.size(); ++k) v.push_back(trunk_[k].slot_ms);
    return v;
  }

  std::vector<int64_t> confirmed;  // per transfer: when it reached the trunk, 0 while not
  int count = 0;                   // transfers held
  int64_t last = 0;                // when the last block was read
  int switches = 0;                // blocks dropped when the trunk switched

 private:
  struct Read {
    std::string id;
    std::vector<int> held;  // the transfers first held by this block
    double slot_ms = 0;
  };
  int64_t base_;
  std::vector<Read> trunk_;
};

}  // namespace qchain::bench
