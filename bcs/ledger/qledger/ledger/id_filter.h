// A negative check for the ids of stored records, so that a lookup of an id that was never
// stored need not reach the store.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::ledger {

// A blocked Bloom filter of ids: once Complete(), Excludes(id) is true only for an id never
// added. It grows by segments, each twice the one before, so it never rehashes; a lookup
// probes one 64-byte block per segment. Past kMaxIds it stops growing and excludes nothing.
// Adds and lookups take no lock and may run at once from any threads; a lookup sees every
// add that happened before it.
class IdFilter {
 public:
  static constexpr size_t kFirstIds = size_t{1} << 16;
  static constexpr size_t kMaxIds = size_t{1} << 24;

  explicit IdFilter(size_t first_ids = kFirstIds, size_t max_ids = kMaxIds)
      : first_ids_(first_ids), max_ids_(max_ids) {}
  ~IdFilter() {
    for (auto& s : segments_) delete[] s.load(std::memory_order_relaxed);
  }
  IdFilter(const IdFilter&) = delete;
  IdFilter& operator=(const IdFilter&) = delete;

  void Add(std::string_view id) EXCLUDES(grow_mu_) {
    const size_t k = count_.fetch_add(1, std::memory_order_relaxed);
    if (k >= max_ids_) {
      full_.store(true, std::memory_order_release);
      return;
    }
    const size_t seg = SegmentOf(k);
    Word* words = segments_[seg].load(std::memory_order_acquire);
    if (words == nullptr) words = Grow(seg);
    const Probe p = ProbeOf(id, Blocks(seg));
    for (int j = 0; j < kBits; ++j) {
      const uint32_t bit = p.bit(j);
      words[p.block * kWordsPerBlock + bit / 64].fetch_or(uint64_t{1} << (bit % 64),
                                                          std::memory_order_relaxed);
    }
  }

  // Every id stored before has been added, and every id stored from now on is added before
  // it is stored.
  void SetComplete(bool complete) { complete_.store(complete, std::memory_order_release); }
  bool Complete() const { return complete_.load(std::memory_order_acquire); }
  // Past kMaxIds: it excludes nothing from now on.
  bool Full() const { return full_.load(std::memory_order_acquire); }

  // Whether the id is surely absent: the filter is complete and the id was never added.
  bool Excludes(std::string_view id) const {
    if (!Complete() || full_.load(std::memory_order_acquire)) return false;
    for (size_t seg = 0; seg < kSegments; ++seg) {
      // A later segment may be made before an earlier one is: look at each.
      const Word* words = segments_[seg].load(std::memory_order_acquire);
      if (words != nullptr && Holds(words, ProbeOf(id, Blocks(seg)))) return false;
    }
    return true;
  }

  // The bytes the segments take.
  size_t Bytes() const {
    size_t n = 0;
    for (size_t seg = 0; seg < kSegments; ++seg) {
      if (segments_[seg].load(std::memory_order_acquire) != nullptr)
        n += Blocks(seg) * kWordsPerBlock * sizeof(Word);
    }
    return n;
  }

 private:
  using Word = std::atomic<uint64_t>;
  static constexpr int kBits = 8;                // bits set per id, all in one block
  static constexpr size_t kBitsPerId = 16;       // about 0.2% false positives a segment
  static constexpr size_t kWordsPerBlock = 8;    // 512 bits, one cache line
  static constexpr size_t kSegments = 10;        // kFirstIds * (2^10 - 1) > kMaxIds
  static_assert((kFirstIds << kSegments) - kFirstIds >= kMaxIds);

  struct Probe {
    size_t block;
    uint32_t a, b;
    uint32_t bit(int j) const { return (a + static_cast<uint32_t>(j) * b) & 511; }
  };

  // Segment s holds the ids numbered first_ids_ * (2^s - 1) up to first_ids_ * (2^(s+1) - 1);
  // the last one takes whatever is left up to max_ids_.
  size_t SegmentOf(size_t k) const {
    size_t seg = 0;
    while (seg + 1 < kSegments && (first_ids_ << (seg + 1)) - first_ids_ <= k) ++seg;
    return seg;
  }
  size_t Blocks(size_t seg) const { return ((first_ids_ << seg) * kBitsPerId + 511) / 512; }

  static Probe ProbeOf(std::string_view id, size_t blocks) {
    const uint64_t h = std::hash<std::string_view>()(id);
    const uint64_t g = (h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ULL;
    return Probe{static_cast<size_t>(((h >> 32) * blocks) >> 32), static_cast<uint32_t>(g >> 40),
                 static_cast<uint32_t>(g >> 20) | 1};
  }
  static bool Holds(const Word* words, const Probe& p) {
    for (int j = 0; j < kBits; ++j) {
      const uint32_t bit = p.bit(j);
      if ((words[p.block * kWordsPerBlock + bit / 64].load(std::memory_order_relaxed) &
           (uint64_t{1} << (bit % 64))) == 0) {
        return false;
      }
    }
    return true;
  }

  Word* Grow(size_t seg) EXCLUDES(grow_mu_) {
    utils::MutexLock l(&grow_mu_);
    Word* words = segments_[seg].load(std::memory_order_acquire);
    if (words == nullptr) {
      words = new Word[Blocks(seg) * kWordsPerBlock]();
      segments_[seg].store(words, std::memory_order_release);
    }
    return words;
  }

  const size_t first_ids_;
  const size_t max_ids_;
  std::atomic<size_t> count_{0};
  std::atomic<bool> full_{false};
  std::atomic<bool> complete_{false};
  utils::Mutex grow_mu_;  // makes each segment once
  std::array<std::atomic<Word*>, kSegments> segments_{};
};

}  // namespace qchain::ledger
