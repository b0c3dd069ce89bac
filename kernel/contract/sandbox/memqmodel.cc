// The in-memory model and the iterators of range reads.
#include <utility>

#include "kernel/contract/sandbox/sandbox.h"

namespace qchain::contract::sandbox {
namespace {

using ledger::QMIterator;
using ledger::VersionedData;

// Returns a reference, so the fallback must be static: an entry without data has no key string to
// refer to.
const std::string& KeyOf(const VersionedData& v) {
  static const std::string kEmpty;
  return v.pure_data ? v.pure_data->key : kEmpty;
}

// Walks composite keys from `start` up to `end` (exclusive, none for no bound).
class TreeIterator : public QMIterator {
 public:
  // The tree is borrowed and must outlive the iterator. Only the start is looked up here; a range
  // that is empty because of its end is found by the first Next.
  TreeIterator(const Tree* tree, std::string start, std::optional<std::string> end)
      : tree_(tree), start_(std::move(start)), end_(std::move(end)) {
    done_ = tree_->lower_bound(start_) == tree_->end();
  }
  void Close() override { done_ = true; }
  Status Error() const override { return Status::OK(); }
  std::string Key() const override { return valid() ? KeyOf(cur_->second) : std::string(); }
  VersionedData Value() const override { return valid() ? cur_->second : VersionedData{}; }
  // The first call seeks the start and later ones step on from the current entry. With keys "b/a"
  // and "b/c" and the range "b/a" to "b/c", the first call gives "b/a" and the second returns
  // false. From then on Key and Value are empty.
  bool Next() override {
    if (done_) return false;
    Tree::const_iterator it;
    if (!started_) {
      it = tree_->lower_bound(start_);
      started_ = true;
    } else {
      it = std::next(cur_);
    }
    if (it == tree_->end() || (end_ && !(it->first < *end_))) {
      done_ = true;
      return false;
    }
    cur_ = it;
    return true;
  }

 private:
  // Guards cur_, which points at nothing before the first Next.
  bool valid() const { return started_ && !done_; }
  const Tree* tree_;
  std::string start_;
  std::optional<std::string> end_;
  Tree::const_iterator cur_;
  bool started_ = false;
  bool done_ = false;
};

// Keeps one element of its source in hand.
class PeekIterator {
 public:
  // Advances the source at once, so a key can be compared before anyone takes it.
  explicit PeekIterator(std::unique_ptr<QMIterator> src) : iter_(std::move(src)) { Fill(); }
  bool HasNext() const { return next_; }
  const std::string& PeekKey() const { return key_; }
  std::pair<std::string, VersionedData> Take() {
    if (!next_) return {std::string(), VersionedData{}};
    // The element is moved out before Fill overwrites the members with the next one.
    auto out = std::make_pair(std::move(key_), std::move(value_));
    Fill();
    return out;
  }
  Status Error() const { return iter_->Error(); }
  void Close() {
    next_ = false;
    key_.clear();
    value_ = VersionedData{};
    iter_->Close();
  }

 private:
  // A failing source looks the same as an exhausted one here, so a reader must ask Error once the
  // elements run out.
  void Fill() {
    if (iter_->Next()) {
      next_ = true;
      key_ = iter_->Key();
      value_ = iter_->Value();
    } else {
      next_ = false;
      key_.clear();
      value_ = VersionedData{};
    }
  }
  std::unique_ptr<QMIterator> iter_;
  bool next_ = false;
  std::string key_;
  VersionedData value_;
};

// Merges two iterators that must each ascend by key, and lets the front one win where both hold a
// key. With front a, c and back a, b it delivers front's a, back's b, front's c.
class MultiIterator : public QMIterator {
 public:
  MultiIterator(std::unique_ptr<QMIterator> front, std::unique_ptr<QMIterator> back)
      : front_(std::move(front)), back_(std::move(back)) {}
  void Close() override {
    front_.Close();
    back_.Close();
  }
  Status Error() const override {
    // If one side fails, Next still delivers what the other holds, so only this call reveals that
    // the merge is incomplete. The front's error is reported first.
    Status st = front_.Error();
    return st.ok() ? back_.Error() : st;
  }
  std::string Key() const override { return key_; }
  VersionedData Value() const override { return value_; }
  bool Next() override {
    if (front_.HasNext() && back_.HasNext()) {
      int c = CompareBytes(front_.PeekKey(), back_.PeekKey());
      if (c < 0) {
        Deliver(front_.Take());
      } else if (c == 0) {
        Deliver(front_.Take());
        // Drops the back's entry for the same key; otherwise the next call would deliver that key
        // again with the back's value.
        back_.Take();
      } else {
        Deliver(back_.Take());
      }
      return true;
    }
    if (front_.HasNext()) {
      Deliver(front_.Take());
      return true;
    }
    // Asked before Take, which refills and may change the answer. With both sides empty, Take
    // yields an empty pair, which clears Key and Value.
    bool had = back_.HasNext();
    Deliver(back_.Take());
    return had;
  }

 private:
  void Deliver(std::pair<std::string, VersionedData> e) {
    key_ = std::move(e.first);
    value_ = std::move(e.second);
  }
  PeekIterator front_;
  PeekIterator back_;
  std::string key_;
  VersionedData value_;
};

// Passes over entries whose value is the deletion mark. An entry without data is kept, as it holds
// no mark.
class StripDelIterator : public QMIterator {
 public:
  explicit StripDelIterator(std::unique_ptr<QMIterator> src) : src_(std::move(src)) {}
  void Close() override { src_->Close(); }
  Status Error() const override { return src_->Error(); }
  std::string Key() const override { return src_->Key(); }
  VersionedData Value() const override { return src_->Value(); }
  bool Next() override {
    while (src_->Next()) {
      VersionedData v = src_->Value();
      if (!(v.pure_data && IsDelFlag(v.pure_data->value))) return true;
    }
    return false;
  }

 private:
  std::unique_ptr<QMIterator> src_;
};

// Narrows versioned entries to the plain value that contracts see; an entry without data reads as
// an empty string.
class ContractIterator : public Iterator {
 public:
  explicit ContractIterator(std::unique_ptr<QMIterator> src) : src_(std::move(src)) {}
  void Close() override { src_->Close(); }
  Status Error() const override { return src_->Error(); }
  std::string Key() const override { return src_->Key(); }
  bool Next() override { return src_->Next(); }
  std::string Value() const override {
    VersionedData v = src_->Value();
    return v.pure_data ? v.pure_data->value : std::string();
  }

 private:
  std::unique_ptr<QMIterator> src_;
};

// Answers from a recorded read set alone. A key that was not recorded is an error of its own, not
// an empty record, so a replay that strays from its recorded reads can be told from one that read
// an unwritten key. Range reads likewise see only recorded entries.
class ReadSetReader : public ledger::QMReader {
 public:
  Result<VersionedData> Get(std::string_view bucket, std::string_view key) override {
    auto r = model_.Get(bucket, key);
    if (!r.ok() && r.status().Is(kErrNotFound)) return kErrNotInReadSet;
    return r;
  }
  Result<VersionedData> GetUncommited(std::string_view, std::string_view) override {
    return kErrNotSupport;
  }
  Result<std::unique_ptr<QMIterator>> Select(std::string_view bucket, std::string_view start,
                                             std::string_view end) override {
    return model_.Select(bucket, start, end);
  }
  MemQModel& model() { return model_; }

 private:
  MemQModel model_;
};

}  // namespace

// Joins both parts into one ordered key, such as "timer/id", so a bucket's entries lie next to
// each other and can be read as one range. Bucket names must be free of '/' for the pair to stay
// unambiguous.
std::string MakeRawKey(std::string_view bucket, std::string_view key) {
  std::string k;
  k.reserve(bucket.size() + 1 + key.size());
  k.append(bucket);
  k.push_back('/');
  k.append(key);
  return k;
}

// An absent key sorts after every present one, and two absent keys are equal. The result is cut
// down to -1, 0 or 1.
int CompareBytes(const std::optional<std::string_view>& a,
                 const std::optional<std::string_view>& b) {
  if (!a && !b) return 0;
  if (!a) return 1;
  if (!b) return -1;
  int c = a->compare(*b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Gives the smallest string above everything that starts with the prefix: "ab" gives "ac", and "a"
// followed by 0xFF gives "b". An empty prefix, or one of 0xFF bytes alone, has no such string and
// yields no bound.
std::optional<std::string> PrefixEnd(std::string_view prefix) {
  std::string p(prefix);
  while (!p.empty() && static_cast<unsigned char>(p.back()) == 0xFF) p.pop_back();
  if (p.empty()) return std::nullopt;
  // Cannot wrap around, since trailing 0xFF bytes are already gone.
  p.back() = static_cast<char>(static_cast<unsigned char>(p.back()) + 1);
  return p;
}

// Returns the entry as stored, a deletion mark included. ReadSetReader relies on kErrNotFound to
// recognise a key that is not there.
Result<VersionedData> MemQModel::Get(std::string_view bucket, std::string_view key) {
  auto it = tree_.find(MakeRawKey(bucket, key));
  if (it == tree_.end()) return kErrNotFound;
  return it->second;
}

Result<VersionedData> MemQModel::GetUncommited(std::string_view, std::string_view) {
  return kErrNotSupport;
}

Result<std::unique_ptr<QMIterator>> MemQModel::Select(std::string_view bucket,
                                                      std::string_view start,
                                                      std::string_view end) {
  // Both bounds are passed as present, so an empty end is a real bound and not an open one: with
  // an empty start it selects nothing, with any other start it is a bad range. Callers wanting an
  // open end use SelectRange with no value.
  return SelectRange(bucket, start, end);
}

Result<std::unique_ptr<QMIterator>> MemQModel::SelectRange(std::string_view bucket,
                                                           std::optional<std::string_view> start,
                                                           std::optional<std::string_view> end) {
  if (bucket.empty()) return kErrEmptyBucket;
  // Equal bounds are allowed and give an empty range.
  if (start && end && *start > *end) return kErrBadRange;
  std::string from = MakeRawKey(bucket, start ? *start : std::string_view());
  std::optional<std::string> to;
  if (end) {
    to = MakeRawKey(bucket, *end);
  } else {
    // Keeps an open-ended read inside its bucket: for "timer/" the bound is "timer0", as '0' is
    // the byte after '/'.
    to = PrefixEnd(MakeRawKey(bucket, ""));
  }
  return std::unique_ptr<QMIterator>(new TreeIterator(&tree_, std::move(from), std::move(to)));
}

// Replaces an earlier entry under the same key, so the last write counts.
Status MemQModel::Put(std::string_view bucket, std::string_view key, VersionedData value) {
  tree_.insert_or_assign(MakeRawKey(bucket, key), std::move(value));
  return Status::OK();
}

// Walks all buckets in composite-key order. Key gives the record's own key without its bucket, so
// equal keys from different buckets need the bucket in Value to be told apart.
std::unique_ptr<QMIterator> MemQModel::NewIterator() {
  return std::make_unique<TreeIterator>(&tree_, std::string(), std::nullopt);
}

std::unique_ptr<ledger::QMReader> QMReaderFromRWSet(const RWSet& rwset) {
  auto r = std::make_unique<ReadSetReader>();
  for (const auto& vd : rwset.rset) {
    // The conditional makes a temporary string, which the reference keeps alive through this
    // iteration. If a key occurs twice in the read set, the later entry wins.
    const std::string& b = vd.pure_data ? vd.pure_data->bucket : std::string();
    (void)r->model().Put(b, KeyOf(vd), vd);
  }
  return r;
}

std::unique_ptr<QMIterator> NewMultiIterator(std::unique_ptr<QMIterator> front,
                                             std::unique_ptr<QMIterator> back) {
  return std::make_unique<MultiIterator>(std::move(front), std::move(back));
}

// Belongs on top of a merge, not beneath it: a mark stripped from the front before merging would
// let the back's value for that key show through.
std::unique_ptr<QMIterator> NewStripDelIterator(std::unique_ptr<QMIterator> src) {
  return std::make_unique<StripDelIterator>(std::move(src));
}

// Takes over the source; closing the result closes the whole chain beneath it.
std::unique_ptr<Iterator> NewContractIterator(std::unique_ptr<QMIterator> src) {
  return std::make_unique<ContractIterator>(std::move(src));
}

}  // namespace qchain::contract::sandbox
