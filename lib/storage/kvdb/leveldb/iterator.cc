#include "lib/storage/kvdb/leveldb/iterator.h"

#include "lib/storage/kvdb/leveldb/errors.h"

namespace qchain::storage::leveldb {
namespace {
std::string_view View(const ::leveldb::Slice& s) { return std::string_view(s.data(), s.size()); }
}  // namespace

Status LDBIterator::Error() const {
  if (!err_.ok()) return err_;
  if (pos_ == Pos::kReleased) return kErrIterReleased;
  return Status::OK();
}

// A read failure ends the walk and is kept for Error().
bool LDBIterator::CheckStatus() {
  ::leveldb::Status s = it_->status();
  if (s.ok()) return true;
  err_ = Status::Error(s.ToString());
  it_.reset();
  pos_ = Pos::kReleased;
  return false;
}

bool LDBIterator::SettleForward() {
  if (!CheckStatus()) return false;
  if (!it_->Valid() || (limit_.has_value() && View(it_->key()) >= *limit_)) {
    pos_ = Pos::kAfterLast;
    return false;
  }
  pos_ = Pos::kOnEntry;
  return true;
}

bool LDBIterator::SettleBackward() {
  if (!CheckStatus()) return false;
  if (!it_->Valid() || View(it_->key()) < start_) {
    pos_ = Pos::kBeforeFirst;
    return false;
  }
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
    if (!CheckStatus()) return false;
    if (it_->Valid()) {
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
  switch (pos_) {
    case Pos::kBeforeFirst:
      return First();
    case Pos::kOnEntry:
      it_->Next();
      return SettleForward();
    default:
      return false;
  }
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

std::string_view LDBIterator::Key() const {
  return pos_ == Pos::kOnEntry ? View(it_->key()) : std::string_view();
}

std::string_view LDBIterator::Value() const {
  return pos_ == Pos::kOnEntry ? View(it_->value()) : std::string_view();
}

void LDBIterator::Release() {
  it_.reset();
  pos_ = Pos::kReleased;
}

}  // namespace qchain::storage::leveldb
