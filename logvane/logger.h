// Loggers turn a call (level, message, key/value pairs) into a Record for their handler.
//
//   auto log = logvane::New("module", "p2p");
//   log->SetHandler(logvane::StreamHandler(w, logvane::LogfmtFormat()));
//   log->Info("peer connected", "addr", addr, "latency_ms", 12);
//
// A call above the level limit costs one integer comparison: its values are not converted,
// no time is read and no record is built.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "logvane/clock.h"
#include "logvane/handler.h"
#include "logvane/record.h"
#include "logvane/value.h"

namespace qchain::logvane {

// The level methods of a logger type L with Enabled(Lvl) and Write(Lvl, const Msg&, ValueList).
// Each takes a message and alternating keys and values; a call that L does not enable builds no
// value list.
template <typename L>
class LevelMethods {
 public:
  template <typename... A>
  void Debug(Msg m, A&&... kv) {
    Emit(Lvl::kDebug, m, std::forward<A>(kv)...);
  }
  template <typename... A>
  void Error(Msg m, A&&... kv) {
    Emit(Lvl::kError, m, std::forward<A>(kv)...);
  }
  template <typename... A>
  void Info(Msg m, A&&... kv) {
    Emit(Lvl::kInfo, m, std::forward<A>(kv)...);
  }
  template <typename... A>
  void Trace(Msg m, A&&... kv) {
    Emit(Lvl::kTrace, m, std::forward<A>(kv)...);
  }
  template <typename... A>
  void Warn(Msg m, A&&... kv) {
    Emit(Lvl::kWarn, m, std::forward<A>(kv)...);
  }

 protected:
  LevelMethods() = default;
  ~LevelMethods() = default;

  template <typename... A>
  void Emit(Lvl l, const Msg& m, A&&... kv) {
    L& self = static_cast<L&>(*this);
    if (!self.Enabled(l)) return;
    self.Write(l, m, ValueList{Value(std::forward<A>(kv))...});
  }
};

class Logger : public LevelMethods<Logger> {
 public:
  virtual ~Logger() = default;

  template <typename... A>
  void Crit(Msg m, A&&... kv) {
    Emit(Lvl::kCrit, m, std::forward<A>(kv)...);
  }
  virtual HandlerRef GetHandler() const = 0;
  // A child whose pairs are this logger's followed by `kv`, with the level limit debug, that
  // follows this logger's handler until it is given one of its own.
  template <typename... A>
  std::shared_ptr<Logger> New(A&&... kv) {
    return NewChild(ValueList{Value(std::forward<A>(kv))...});
  }
  virtual void SetHandler(HandlerRef h) = 0;
  // Records whose level number is greater are dropped.
  void SetLevelLimit(Lvl l) { min_lvl_.store(static_cast<int>(l), std::memory_order_relaxed); }

  bool Enabled(Lvl l) const {
    return static_cast<int>(l) <= min_lvl_.load(std::memory_order_relaxed);
  }
  // Emits at `l` with an already built value list (not yet normalised); callers check
  // Enabled first.
  virtual void Write(Lvl l, const Msg& m, ValueList kv) = 0;

 protected:
  virtual std::shared_ptr<Logger> NewChild(ValueList kv) = 0;

 private:
  std::atomic<int> min_lvl_{static_cast<int>(Lvl::kDebug)};
};

// Normalises a call's values: a single Ctx map becomes its pairs; an odd list gets a nil value
// and the pair LOGVANE_ERROR="Normalized odd number of arguments by adding nil".
void NormalizeValues(ValueList* kv);

// The process-wide root logger: no pairs, limit debug, and a handler that discards everything.
Logger& Root();

// A child of the root.
template <typename... A>
std::shared_ptr<Logger> New(A&&... kv) {
  return Root().New(std::forward<A>(kv)...);
}

// A child of the root whose records (and whose children's) take their time from `clock`.
std::shared_ptr<Logger> NewWithClock(std::shared_ptr<const Clock> clock, ValueList kv = {});

// Logfmt stream handlers over standard output and standard error.
HandlerRef StdoutHandler();
HandlerRef StderrHandler();

}  // namespace qchain::logvane
