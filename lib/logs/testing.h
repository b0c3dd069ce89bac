// A logger for tests: keeps every line logged through it, with its level and the text of its
// keys and values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/logs/logs.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::logs::testing {

class RecordingLogger : public Logger {
 public:
  struct Line {
    Lvl level;
    std::string msg;
    std::vector<std::string> kv;  // the text of each key and value, in order

    // The value after the last `key`; empty when there is none.
    std::string ValueOf(std::string_view key) const {
      std::string v;
      for (size_t i = 0; i + 1 < kv.size(); i += 2) {
        if (kv[i] == key) v = kv[i + 1];
      }
      return v;
    }
  };

  // Enabled up to `max` (every level by default); Write keeps whatever reaches it.
  explicit RecordingLogger(Lvl max = Lvl::kDebug) : max_(max) {}

  std::string GetLogId() const override { return "test"; }
  void SetCommField(std::string, Value) override {}
  void SetInfoField(std::string, Value) override {}
  bool Enabled(Lvl l) const override { return static_cast<int>(l) <= static_cast<int>(max_); }
  void Write(Lvl l, const Msg& m, logvane::ValueList kv) override {
    Line line{l, std::string(m.text), {}};
    line.kv.reserve(kv.size());
    for (const auto& v : kv) line.kv.push_back(v.Verbose());
    utils::MutexLock lock(&mu_);
    lines_.push_back(std::move(line));
  }

  // The messages in the order they were logged.
  std::vector<std::string> Lines() const {
    utils::MutexLock lock(&mu_);
    std::vector<std::string> out;
    out.reserve(lines_.size());
    for (const auto& line : lines_) out.push_back(line.msg);
    return out;
  }
  // The whole lines in the order they were logged.
  std::vector<Line> Records() const {
    utils::MutexLock lock(&mu_);
    return lines_;
  }
  bool Saw(std::string_view msg) const {
    utils::MutexLock lock(&mu_);
    for (const auto& line : lines_) {
      if (line.msg == msg) return true;
    }
    return false;
  }
  // The first line of `level` with `msg`.
  std::optional<Line> Find(Lvl level, std::string_view msg) const {
    utils::MutexLock lock(&mu_);
    for (const auto& line : lines_) {
      if (line.level == level && line.msg == msg) return line;
    }
    return std::nullopt;
  }
  // The value of `key` in the first line with `msg` that has it, or "<none>".
  std::string Field(std::string_view msg, std::string_view key) const {
    utils::MutexLock lock(&mu_);
    for (const auto& line : lines_) {
      if (line.msg != msg) continue;
      for (size_t i = 0; i + 1 < line.kv.size(); i += 2) {
        if (line.kv[i] == key) return line.kv[i + 1];
      }
    }
    return "<none>";
  }
  // Every message, key and value, one to a line.
  std::string Text() const {
    utils::MutexLock lock(&mu_);
    std::string out;
    for (const auto& line : lines_) {
      out += line.msg + "\n";
      for (const auto& v : line.kv) out += v + "\n";
    }
    return out;
  }
  void Clear() {
    utils::MutexLock lock(&mu_);
    lines_.clear();
  }

 private:
  const Lvl max_;
  mutable utils::Mutex mu_;
  std::vector<Line> lines_ GUARDED_BY(mu_);
};

}  // namespace qchain::logs::testing
