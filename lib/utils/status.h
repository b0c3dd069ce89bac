// Errors as values: every fallible operation returns a Status or a Result<T>.
//
// A fixed error is an ErrorCode constant with its text and category, declared once per
// subsystem:
//   inline constexpr ErrorCode kErrNotFound{"leveldb: not found", ErrorCategory::kNotFound};
// Callers wrap an error with a formatted detail and can still ask which fixed error it
// carries, or of which kind it is; never which text it ends with:
//   return Status(kErrNotFound).Wrap("get block");   // "get block: leveldb: not found"
//   if (st.Is(kErrNotFound)) ...
//   if (st.Is(ErrorCategory::kNotFound)) ...       // any module's "absent"
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qchain {

// The kind of a failure, for callers that react to a kind rather than to one module's error.
enum class ErrorCategory : uint8_t {
  kUnspecified = 0,
  kNotFound,          // the thing asked for is absent
  kAlreadyExists,     // the thing to create is there already
  kInvalidArgument,   // the caller's input is refused
  kPermissionDenied,  // the caller lacks a right
  kCorruption,        // stored data does not verify
  kIO,                // a read or write of a file, store or network failed
  kUnavailable,       // the component is stopping or stopped
  kInternal,          // a fault of our own
};

// A fixed error value: identity is the address of the constant, text is its message.
// `http_status` and `number` are the engine's reply fields; both are 0 for other modules.
struct ErrorCode {
  const char* text;
  ErrorCategory category = ErrorCategory::kUnspecified;
  int http_status = 0;
  int number = 0;
};

class [[nodiscard]] Status {
 public:
  // The success value.
  Status() = default;
  static Status OK() { return Status(); }

  // A fixed error with its own text.
  Status(const ErrorCode& code)  // NOLINT(google-explicit-constructor)
      : rep_(std::make_shared<Rep>(Rep{&code, code.text})) {}

  // An error with a free-form text and no fixed identity.
  static Status Error(std::string text) {
    Status s;
    s.rep_ = std::make_shared<Rep>(Rep{nullptr, std::move(text)});
    return s;
  }
  // A fixed error followed by a detail: "<code text>: <detail>" (or the code text alone).
  static Status Error(const ErrorCode& code, std::string_view detail) {
    Status s;
    std::string text = code.text;
    if (!detail.empty()) {
      text += ": ";
      text += detail;
    }
    s.rep_ = std::make_shared<Rep>(Rep{&code, std::move(text)});
    return s;
  }

  // A fixed error whose whole text is `text` (for messages that embed details mid-text).
  static Status Coded(const ErrorCode& code, std::string text) {
    Status s;
    s.rep_ = std::make_shared<Rep>(Rep{&code, std::move(text)});
    return s;
  }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return ok(); }

  // The full text; empty for success.
  const std::string& message() const {
    static const std::string kEmpty;
    return rep_ ? rep_->text : kEmpty;
  }
  std::string ToString() const { return ok() ? "ok" : rep_->text; }

  // The fixed error this one carries, or nullptr.
  const ErrorCode* code() const { return rep_ ? rep_->code : nullptr; }
  bool Is(const ErrorCode& c) const { return rep_ && rep_->code == &c; }
  // The category of the fixed error; kUnspecified for success and for free-form errors.
  ErrorCategory category() const {
    return rep_ && rep_->code ? rep_->code->category : ErrorCategory::kUnspecified;
  }
  bool Is(ErrorCategory c) const { return !ok() && category() == c; }

  // A new error "<prefix>: <message>" carrying the same fixed error; success stays success.
  Status Wrap(std::string_view prefix) const {
    if (ok()) return *this;
    Status s;
    std::string text(prefix);
    text += ": ";
    text += rep_->text;
    s.rep_ = std::make_shared<Rep>(Rep{rep_->code, std::move(text)});
    return s;
  }

  // Two statuses are equal when both succeed or both carry the same text.
  friend bool operator==(const Status& a, const Status& b) {
    return a.ok() == b.ok() && (a.ok() || a.message() == b.message());
  }

 private:
  struct Rep {
    const ErrorCode* code;
    std::string text;
  };
  std::shared_ptr<const Rep> rep_;  // null means success; shared so copies are cheap
};

// A value or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Status status) : v_(std::move(status)) {  // NOLINT(google-explicit-constructor)
    if (std::get<Status>(v_).ok()) v_ = Status::Error("Result built from a success status");
  }
  Result(const ErrorCode& code) : v_(Status(code)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  Status status() const { return ok() ? Status() : std::get<Status>(v_); }

  // Access to the value; only valid when ok().
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace qchain

#define QC_CONCAT_INNER_(a, b) a##b
#define QC_CONCAT_(a, b) QC_CONCAT_INNER_(a, b)

// Returns the status from the enclosing function when it is an error.
#define QC_RETURN_IF_ERROR(expr)                     \
  do {                                               \
    ::qchain::Status qc_status_ = (expr);            \
    if (!qc_status_.ok()) return qc_status_;         \
  } while (0)

// Declares or assigns `lhs` from a Result, returning its error from the enclosing function.
#define QC_ASSIGN_OR_RETURN(lhs, expr) \
  QC_ASSIGN_OR_RETURN_IMPL_(QC_CONCAT_(qc_result_, __LINE__), lhs, expr)
#define QC_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.status();             \
  lhs = std::move(tmp).value()
