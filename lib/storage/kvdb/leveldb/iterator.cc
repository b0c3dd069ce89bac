/*
 * Walks a LevelDB iterator within the range from start_ up to, but not including, limit_. Each
 * move first repositions the store's iterator, then SettleForward or SettleBackward checks the
 * range, refreshes the cached key and value and sets pos_. A read failure is saved in err_ and
 * releases the iterator, so every later move returns false.
 */
#include "lib/storage/kvdb/leveldb/iterator.h"

#include "lib/storage/kvdb/leveldb/errors.h"

namespace qchain::storage::leveldb {
namespace {
std::string_view View(const ::leveldb::Slice& s) { return std::string_view(s.data(), s.size()); }
}  // namespace

Status LDBIterator::Error() const {
  // Comes first because CheckStatus also releases the iterator; otherwise a read failure would be
  // reported as "iterator released".
  if (!err_.ok()) return err_;
  if (pos_ == Pos::kReleased) return kErrIterReleased;
  return Status::OK();
}

// A read failure ends the walk and is kept for Error().
bool LDBIterator::CheckStatus() {
  ::leveldb::Status s = it_->status();
  if (s.ok()) return true;
  err_ = Status::Coded(s.IsCorruption() ? kErrCorruption : kErrStore, s.ToString());
  Release();
  return false;
}

// The store's iterator reports a failure by becoming invalid, so its status is only
// asked for then.
bool LDBIterator::SettleForward() {
  if (!it_->Valid()) {
    if (!CheckStatus()) return false;
    pos_ = Pos::kAfterLast;
    key_ = value_ = {};
    return false;
  }
  key_ = View(it_->key());
  // The limit itself is outside: with limit "c", key "c" ends the walk.
  if (limit_.has_value() && key_ >= *limit_) {
    pos_ = Pos::kAfterLast;
    key_ = value_ = {};
    return false;
  }
  value_ = View(it_->value());
  pos_ = Pos::kOnEntry;
  return true;
}

bool LDBIterator::SettleBackward() {
  if (!it_->Valid()) {
    if (!CheckStatus()) return false;
    pos_ = Pos::kBeforeFirst;
    key_ = value_ = {};
    return false;
  }
  key_ = View(it_->key());
  if (key_ < start_) {
    pos_ = Pos::kBeforeFirst;
    key_ = value_ = {};
    return false;
  }
  value_ = View(it_->value());
  pos_ = Pos::kOnEntry;
  return true;
}

bool LDBIterator::First() {
  if (pos_ == Pos::kReleased) return false;
  it_->Seek(start_);
  return SettleForward();
}

bool LDBIterator::Last() {
  if (pos_ == Pos::kReleased) return false;
  if (limit_.has_value()) {
    // The last key below the limit.
    it_->Seek(*limit_);
    // An invalid iterator here means either a failed read or no key at or above the limit. Only
    // the second may go on to SeekToLast.
    if (!CheckStatus()) return false;
    if (it_->Valid()) {
      // Seek lands on the first key at or above the limit, so one step back is the last key below
      // it: for keys a, c and limit b, it lands on c and steps to a.
      it_->Prev();
    } else {
      it_->SeekToLast();
    }
  } else {
    it_->SeekToLast();
  }
  return SettleBackward();
}

bool LDBIterator::Next() {
  if (pos_ == Pos::kOnEntry) [[likely]] {
    it_->Next();
    return SettleForward();
  }
  // After the last entry Next() stays false; only Prev(), First() or Last() leads back.
  return pos_ == Pos::kBeforeFirst ? First() : false;
}

bool LDBIterator::Prev() {
  switch (pos_) {
    case Pos::kAfterLast:
      return Last();
    case Pos::kOnEntry:
      it_->Prev();
      return SettleBackward();
    default:
      return false;
  }
}

std::string_view LDBIterator::Key() const { return key_; }

std::string_view LDBIterator::Value() const { return value_; }

void LDBIterator::Release() {
  it_.reset();
  pos_ = Pos::kReleased;
  key_ = value_ = {};
}

}  // namespace qchain::storage::leveldb
