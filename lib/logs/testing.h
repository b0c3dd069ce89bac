// A logger for tests: keeps the message of every line logged through it, at every level.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/logs/logs.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::logs::testing {

class RecordingLogger : public Logger {
 public:
  std::string GetLogId() const override { return "test"; }
  void SetCommField(std::string, Value) override {}
  void SetInfoField(std::string, Value) override {}
  bool Enabled(Lvl) const override { return true; }
  void Write(Lvl, const Msg& m, logvane::ValueList) override {
    utils::MutexLock l(&mu_);
    lines_.emplace_back(m.text);
  }

  // The messages in the order they were logged.
  std::vector<std::string> Lines() const {
    utils::MutexLock l(&mu_);
    return lines_;
  }
  bool Saw(std::string_view msg) const {
    utils::MutexLock l(&mu_);
    for (const auto& s : lines_) {
      if (s == msg) return true;
    }
    return false;
  }
  void Clear() {
    utils::MutexLock l(&mu_);
    lines_.clear();
  }

 private:
  mutable utils::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace qchain::logs::testing
