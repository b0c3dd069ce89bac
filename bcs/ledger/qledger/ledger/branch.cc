// Branch tips, the common ancestor, the walk between two blocks, truncation and removal.
#include <unordered_set>

#include "bcs/ledger/qledger/def/errors.h"
#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/ledger/ledger.h"
#include "protos/codec.h"

namespace qchain::ledger {

using storage::kvdb::Batch;

// Lists the tips strictly above target_height, leaving out the target itself. For height 5 and
// tips at 5 and 7, only the tip at 7 is returned. It takes no lock itself; Truncate calls it with
// the write lock held.
Result<std::vector<std::string>> Ledger::GetBranchInfo(std::string_view target_blockid,
                                                       int64_t target_height) {
  std::vector<std::string> out;
  auto it = base_db_->NewIteratorWithPrefix("ZI");
  while (it->Next()) {
    std::string_view key = it->Key();
    if (key.size() < 3) continue;  // the bare "ZI" of the genesis block's update
    auto height = ParseDecimalInt64(it->Value());
    if (!height) {
      return Status::Error("invalid branch tip height: " + std::string(it->Value()));
    }
    std::string_view id = key.substr(2);
    if (id == target_blockid || *height <= target_height) continue;
    out.emplace_back(id);
  }
  // A scan that ended on an error must not pass for a full list, or Truncate would leave branches
  // standing.
  QC_RETURN_IF_ERROR(it->Error());
  return out;
}

// Brings the higher block down to the other's height, then steps both down together until the ids
// match. From heights 7 and 5, the first walks two parents alone. If one block is an ancestor of
// the other, it is itself the answer.
Result<std::string> Ledger::GetCommonParentBlockid(std::string_view a, std::string_view b) {
  QC_ASSIGN_OR_RETURN(BlockPtr x, QueryBlock(a));
  QC_ASSIGN_OR_RETURN(BlockPtr y, QueryBlock(b));
  while (x->height() > y->height()) {
    QC_ASSIGN_OR_RETURN(x, QueryBlock(x->pre_hash()));
  }
  while (y->height() > x->height()) {
    QC_ASSIGN_OR_RETURN(y, QueryBlock(y->pre_hash()));
  }
  while (x->blockid() != y->blockid()) {
    QC_ASSIGN_OR_RETURN(x, QueryBlock(x->pre_hash()));
    QC_ASSIGN_OR_RETURN(y, QueryBlock(y->pre_hash()));
  }
  return x->blockid();
}

Result<Ledger::UndoTodo> Ledger::FindUndoAndTodoBlocks(std::string_view cur,
                                                       std::string_view dest) {
  utils::ReaderLock lock(&mutex_);
  UndoTodo r;
  if (cur == dest) return r;
  auto read = [&](std::string_view id) -> Result<BlockPtr> {
    auto found = ReadBlock(id, true);
    if (!found.ok()) {
      if (ctx_.qlog) ctx_.qlog->Warn("block not found", "blockid", def::Hex(id));
      return found.status();
    }
    qldgpb::InternalBlock b = std::move(*found);
    return BlockPtr(std::make_shared<const qldgpb::InternalBlock>(std::move(b)));
  };
  QC_ASSIGN_OR_RETURN(BlockPtr old_b, read(cur));
  QC_ASSIGN_OR_RETURN(BlockPtr new_b, read(dest));
  // The root stands in as the common block if both walks end without meeting.
  std::string common = GetMeta()->root_blockid();
  // Both ends are marked from the start, so a walk that reaches the other end stops there, as when
  // dest is an ancestor of cur.
  std::unordered_set<std::string> visited{std::string(cur), std::string(dest)};
  r.undo.push_back(old_b);
  r.todo.push_back(new_b);
  bool found = false;
  while (!found) {
    bool old_more = !old_b->pre_hash().empty();
    // The higher side steps down, and at equal heights both get a turn, so neither walk runs far
    // below the other.
    if (old_more && old_b->height() >= new_b->height()) {
      QC_ASSIGN_OR_RETURN(BlockPtr p, read(old_b->pre_hash()));
      if (visited.count(p->blockid())) {
        common = p->blockid();
        found = true;
        break;
      }
      visited.insert(p->blockid());
      r.undo.push_back(p);
      old_b = p;
    }
    bool new_more = !new_b->pre_hash().empty();
    if (new_more && new_b->height() >= old_b->height()) {
      QC_ASSIGN_OR_RETURN(BlockPtr p, read(new_b->pre_hash()));
      if (visited.count(p->blockid())) {
        common = p->blockid();
        found = true;
        break;
      }
      visited.insert(p->blockid());
      r.todo.push_back(p);
      new_b = p;
    }
    if (!old_more && !new_more) break;
  }
  // The side that reached the common block first has it as its last entry; the other side stopped
  // before adding it.
  if (!r.undo.empty() && r.undo.back()->blockid() == common) r.undo.pop_back();
  if (!r.todo.empty() && r.todo.back()->blockid() == common) r.todo.pop_back();
  return r;
}

// Queues the deletion of the blocks from `from` down to just above the height of `to`, which
// serves only as a height bound and need not be an ancestor. `last` receives the first block kept,
// or null if a parent is missing; that gap still returns OK.
Status Ledger::RemoveBlocksImpl(std::string_view from, std::string_view to, Batch* batch,
                                std::vector<std::string>* removed,
                                std::shared_ptr<qldgpb::InternalBlock>* last) {
  logs::Logger* log = ctx_.qlog.get();
  auto from_b = FetchBlockForModify(from);
  auto to_found = FetchBlock(to);
  if (!from_b.ok() || !to_found.ok()) {
    Status e = from_b.ok() ? to_found.status() : from_b.status();
    if (log) log->Warn("failed to find block", "findErr", e);
    return e;
  }
  auto cur = std::move(*from_b);
  BlockPtr to_b = *to_found;
  while (cur->height() > to_b->height()) {
    if (log)
      log->Info("remove block", "blockid", def::Hex(cur->blockid()), "height", cur->height());
    // The caches change at once, while the store changes only when the caller writes the batch.
    blk_header_cache_.Del(cur->blockid());
    block_cache_.Del(cur->blockid());
    QC_RETURN_IF_ERROR(batch->Delete("B" + cur->blockid()));
    // Only a trunk block owns the entry for its height; deleting it for a side branch would remove
    // the trunk block's entry.
    if (cur->in_trunk()) QC_RETURN_IF_ERROR(batch->Delete(HeightKey(cur->height())));
    if (removed != nullptr) removed->push_back(cur->blockid());
    auto parent = FetchBlockForModify(cur->pre_hash());
    if (!parent.ok()) {
      if (log) log->Warn("failed to find prev block", "findErr", parent.status());
      cur = nullptr;
      break;  // a gap ends the removal
    }
    cur = std::move(*parent);
  }
  if (last != nullptr) *last = cur;
  return Status::OK();
}

Status Ledger::RemoveBlocks(std::string_view from, std::string_view to, Batch* batch) {
  return RemoveBlocksImpl(from, to, batch, nullptr, nullptr);
}

// Makes the given block the tip: every higher branch is cut to its height, then the tip entries
// and the meta record go into the same batch, so the store changes in one write.
Status Ledger::Truncate(std::string_view utxovm_last_id) {
  logs::Logger* log = ctx_.qlog.get();
  if (log) log->Info("start truncate ledger", "blockid", def::Hex(utxovm_last_id));
  utils::WriterLock lock(&mutex_);
  auto batch = base_db_->NewBatch();
  // Works on a copy, which SetMeta installs only after the write, so an early return leaves the
  // current meta in place.
  qldgpb::LedgerMeta meta = *GetMeta();
  meta.set_tip_blockid(std::string(utxovm_last_id));
  auto found = FetchBlock(utxovm_last_id);
  if (!found.ok()) {
    if (log) {
      log->Warn("failed to find utxovm last block", "err", found.status(), "blockid",
                def::Hex(utxovm_last_id));
    }
    return found.status();
  }
  BlockPtr target = *found;
  auto branch_tips = GetBranchInfo(target->blockid(), target->height());
  if (!branch_tips.ok()) {
    if (log) log->Warn("failed to find all branch tips", "err", branch_tips.status());
    return branch_tips.status();
  }
  const std::vector<std::string>& tips = *branch_tips;
  // Branches may share blocks above the target. Deletions are only queued, so a later walk meets
  // those blocks again, and the set merges the repeats.
  std::unordered_set<std::string> removed_set;
  std::vector<std::shared_ptr<qldgpb::InternalBlock>> survivors;
  for (const auto& tip : tips) {
    std::vector<std::string> removed;
    std::shared_ptr<qldgpb::InternalBlock> last;
    if (Status r = RemoveBlocksImpl(tip, utxovm_last_id, batch.get(), &removed, &last); !r.ok()) {
      if (log) {
        log->Warn("failed to remove garbage blocks", "from", def::Hex(GetMeta()->tip_blockid()),
                  "to", def::Hex(utxovm_last_id));
      }
      return r;
    }
    removed_set.insert(removed.begin(), removed.end());
    if (Status u = UpdateBranchInfo(target->blockid(), tip, target->height(), batch.get());
        !u.ok()) {
      if (log) log->Warn("truncate failed when calling updateBranchInfo", "err", u);
      return u;
    }
    // A branch that forked below the target keeps its blocks up to the target's height; its
    // highest remaining block is a tip again.
    if (last && last->blockid() != target->blockid()) survivors.push_back(last);
  }
  // With the target at height 5 and a branch that forked at 3 and reached 8, blocks 8 to 6 go and
  // the branch's block at 5 gets a tip entry. Two tips may yield the same survivor, which just
  // writes the same entry twice.
  for (const auto& s : survivors) {
    QC_RETURN_IF_ERROR(batch->Put("ZI" + s->blockid(), std::to_string(s->height())));
  }
  meta.set_trunk_height(target->height());
  QC_ASSIGN_OR_RETURN(std::string enc, EncodeRecord(meta));
  QC_RETURN_IF_ERROR(batch->Put("M", enc));
  if (Status w = batch->Write(); !w.ok()) {
    if (log) log->Warn("batch write failed when truncate", "err", w);
    return w;
  }
  SetMeta(meta);
  if (log) log->Info("truncate blockid succeed");
  // Walks over shared blocks may have read removed records back into the caches.
  for (const auto& id : removed_set) {
    blk_header_cache_.Del(id);
    block_cache_.Del(id);
  }
  return Status::OK();
}

// Moves the trunk from the old tip's branch to the new one, within the caller's batch, and returns
// the common block. That block belongs to neither loop, so its flag and next_hash are not touched
// here.
Result<BlockPtr> Ledger::HandleFork(std::string_view old_tip, std::string_view new_tip,
                                    Batch* batch) {
  QC_ASSIGN_OR_RETURN(std::string common, GetCommonParentBlockid(old_tip, new_tip));
  std::string cur(old_tip);
  while (cur != common) {
    QC_ASSIGN_OR_RETURN(auto b, FetchBlockForModify(cur));
    b->set_in_trunk(false);
    b->clear_next_hash();
    QC_RETURN_IF_ERROR(SaveBlock(*b, batch, nullptr));
    // Cached copies still carry the old flag and link, so they are dropped.
    blk_header_cache_.Del(cur);
    block_cache_.Del(cur);
    cur = b->pre_hash();
  }
  cur = std::string(new_tip);
  // Empty for the new tip, which has no successor; each lower block then gets the id of the block
  // above it.
  std::string next;
  while (cur != common) {
    QC_ASSIGN_OR_RETURN(auto b, FetchBlockForModify(cur));
    b->set_in_trunk(true);
    // A transaction may be stored under a block of the old branch; its record is pointed at this
    // one.
    QC_RETURN_IF_ERROR(CorrectTxsBlockid(cur, batch, nullptr));
    b->set_next_hash(next);
    QC_RETURN_IF_ERROR(SaveBlock(*b, batch, nullptr));
    blk_header_cache_.Del(cur);
    block_cache_.Del(cur);
    next = cur;
    cur = b->pre_hash();
  }
  QC_ASSIGN_OR_RETURN(BlockPtr parent, FetchBlock(common));
  return parent;
}

// Queues the block's record without its forward link; the caller has to write the batch.
Status Ledger::ClearNextHash(std::string_view blockid, Batch* batch) {
  QC_ASSIGN_OR_RETURN(auto b, FetchBlockForModify(blockid));
  b->clear_next_hash();
  QC_RETURN_IF_ERROR(SaveBlock(*b, batch, nullptr));
  blk_header_cache_.Del(std::string(blockid));
  block_cache_.Del(std::string(blockid));
  return Status::OK();
}

}  // namespace qchain::ledger
