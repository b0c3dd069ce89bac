// The writes of a transfer's post, as the posting benchmarks make them: its input's entry
// deleted, its output's entry put with an output's stored value, its unconfirmed record put.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qchain::bench {

// The keys of a run of posts, one of each per post; each benchmark fills them its own way.
struct PostWrites {
  std::vector<std::string> spent, made, unconfirmed;
  std::string small_value = std::string(12, 'u');
  std::string record = std::string(420, 'r');

  // Post k's three writes into `b`, one of our batches or LevelDB's own.
  template <typename Batch>
  void Into(Batch& b, size_t k) const {
    (void)b.Delete(spent[k]);
    (void)b.Put(made[k], small_value);
    (void)b.Put(unconfirmed[k], record);
  }
};

}  // namespace qchain::bench
