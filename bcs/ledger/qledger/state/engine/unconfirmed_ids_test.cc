#include "bcs/ledger/qledger/state/engine/unconfirmed_ids.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "bcs/ledger/qledger/state/context/test_db.h"

namespace qchain::state {
namespace {

struct Model {
  uint32_t posting = 0;
  bool stored = false;
};

// Random posts, their ends and deletions, over enough ids that the shards' tables grow, wrap
// their probe runs and shrink again, answer as a map of the same rules: an id is held exactly
// while a post of it is under way or it is stored.
TEST(UnconfirmedIdsTest, RandomOperationsMatchAModel) {
  testing::TestDB db;
  std::mt19937_64 rng(7);
  std::vector<std::string> ids;
  for (int i = 0; i < 4000; ++i) {
    // Mostly raw 32-byte ids; ids read from the database may be of any length.
    std::string id(i % 10 == 0 ? static_cast<size_t>(i % 70) : 32, '\0');
    for (char& c : id) c = static_cast<char>(rng());
    ids.push_back(id);
  }
  std::map<std::string, Model> model;
  {
    auto batch = db.db()->NewBatch();
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(batch->Put("N" + ids[i], "tx").ok());
      model[ids[i]].stored = true;
    }
    ASSERT_TRUE(batch->Write().ok());
  }
  UnconfirmedIds set;
  set.Load(db.db(), "N");
  auto check_all = [&](int step) {
    for (const std::string& id : ids) {
      ASSERT_EQ(set.MayHold(id), model.count(id) > 0) << "step " << step;
    }
  };
  check_all(-1);
  // Phases: ids in use grow to most of the pool, then fall to few, then grow again.
  for (int step = 0; step < 60000; ++step) {
    const bool growing = (step / 20000) != 1;
    const std::string& id = ids[rng() % ids.size()];
    auto it = model.find(id);
    const int op = static_cast<int>(rng() % 10);
    if (op < (growing ? 5 : 2)) {
      set.Posting(id);
      ++model[id].posting;
    } else if (op < 8) {
      const bool stored = growing ? rng() % 2 == 0 : rng() % 8 == 0;
      set.Posted(id, stored);
      if (it != model.end()) {
        Model& m = it->second;
        if (m.posting > 0) --m.posting;
        m.stored = m.stored || stored;
        if (m.posting == 0 && !m.stored) model.erase(it);
      }
    } else if (it == model.end() || it->second.posting == 0) {
      // Deleted only when no post of the id is under way.
      set.Deleted(id);
      if (it != model.end()) model.erase(it);
    }
    ASSERT_EQ(set.MayHold(id), model.count(id) > 0) << "step " << step;
    if (step % 5000 == 4999) check_all(step);
  }
  check_all(60000);
}

}  // namespace
}  // namespace qchain::state
