#include "bcs/ledger/qledger/tx/pool_id_table.h"

namespace qchain::tx {

size_t IdTable::Insert(Node *n, bool defer, std::unique_ptr<Entry[]> *old) {
  size_t grow = 0;
  if ((size_t{size_} + 1) * 2 > capacity_) {
    const size_t next = capacity_ == 0 ? 8 : size_t{capacity_} * 2;
    if (defer && next >= kDeferredGrowth && (size_t{size_} + 1) * 4 <= size_t{capacity_} * 3) {
      grow = next;
    } else {
      Resize(next, old);
    }
  }
  const size_t mask = capacity_ - 1;
  size_t i = n->id_hash & mask;
  while (slots_[i].node != nullptr) i = (i + 1) & mask;
  slots_[i] = EntryOf(n);
  ++size_;
  return grow;
}

std::unique_ptr<IdEntry[]> IdTable::Adopt(std::unique_ptr<Entry[]> slots,
                                                          size_t capacity) {
  // Grown meanwhile by another admission, or emptied below a quarter of the
  // new size: the table keeps its own array.
  if (capacity <= capacity_ || size_t{size_} * 4 < capacity) return slots;
  Rehash(slots, capacity);
  return slots;  // the old array
}

void IdTable::EraseSlot(Entry *e) {
  const size_t mask = capacity_ - 1;
  size_t hole = static_cast<size_t>(e - slots_.get());
  // Moves back each later entry of the run whose home slot is not between the
  // hole and itself, so every entry stays reachable from its home.
  for (size_t j = (hole + 1) & mask; slots_[j].node != nullptr; j = (j + 1) & mask) {
    const size_t home = slots_[j].hash & mask;
    const bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = Entry{nullptr, 0};
  --size_;
  if (capacity_ > 16 && size_t{size_} * 8 < capacity_) Resize(capacity_ / 2);
}

void IdTable::Resize(size_t capacity, std::unique_ptr<Entry[]> *old) {
  std::unique_ptr<Entry[]> slots = std::make_unique<Entry[]>(capacity);  // all null
  Rehash(slots, capacity);
  if (old != nullptr) *old = std::move(slots);
}

void IdTable::Rehash(std::unique_ptr<Entry[]> &slots, size_t capacity) {
  std::unique_ptr<Entry[]> &old = slots;
  old.swap(slots_);
  const size_t old_capacity = capacity_;
  capacity_ = static_cast<uint32_t>(capacity);
  const size_t mask = capacity - 1;
  for (size_t k = 0; k < old_capacity; ++k) {
    const Entry &e = old[k];
    if (e.node == nullptr) continue;
    size_t i = e.hash & mask;
    while (slots_[i].node != nullptr) i = (i + 1) & mask;
    slots_[i] = e;
  }
}

}  // namespace qchain::tx
