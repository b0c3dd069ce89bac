#include "lib/logs/logs.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "lib/utils/mutex.h"
#include "lib/utils/utils.h"
#include "logvane/format.h"
#include "logvane/rotate_writer.h"
#include "logvane/writer.h"

namespace qchain::logs {

namespace lv = logvane;

// A rotating log file behind a 64 KiB buffer. Records are formatted on the calling thread
// and copied into the buffer under its mutex; the buffer passes bytes to the rotating writer
// when it fills and whenever Flush runs (the driver's flusher, each second by default). A
// failed pass is not remembered: the next write or flush tries again (see BufferedWriter).
// The pass to the file runs under the mutex: with the API server's threads each writing an
// access line per call, a 4 KiB buffer made a write to the file every dozen lines, and the
// threads queued on the mutex behind it.
class RotatingFileHandler : public lv::Handler {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  RotatingFileHandler(std::unique_ptr<lv::TimeRotateWriter> w,
                      std::shared_ptr<const lv::Format> fmt)
      : writer_(std::move(w)), fmt_(std::move(fmt)), buf_(writer_.get(), kBufferSize) {}

  Status Log(const lv::RecordRef& r) EXCLUDES(mu_) override {
    std::string line = fmt_->FormatRecord(*r);
    utils::MutexLock lock(&mu_);
    return buf_.Write(line).status;
  }

  Status Flush() EXCLUDES(mu_) {
    utils::MutexLock lock(&mu_);
    return buf_.Flush();
  }

 private:
  // Declared before buf_, which is built on its raw pointer: members are destroyed in reverse
  // order, so the writer outlives the buffer.
  std::unique_ptr<lv::TimeRotateWriter> writer_;
  std::shared_ptr<const lv::Format> fmt_;
  utils::Mutex mu_;  // taken before the writer's own mutex
  lv::BufferedWriter buf_ GUARDED_BY(mu_);
};

LogDriver::~LogDriver() {
  {
    // stop_ changes under the mutex so that the flusher cannot find it false and then miss the
    // signal before it starts to wait.
    utils::MutexLock lock(&mu_);
    stop_ = true;
  }
  cv_.SignalAll();
  flusher_.Join();
}

Status LogDriver::Flush() {
  // Queued records have not reached the file buffers yet, so the queues drain first. Files without
  // rotation are not in files_ and add nothing to the result.
  for (const auto& q : queues_) q->WaitIdle();
  Status first;
  for (const auto& f : files_) {
    Status st = f->Flush();
    if (first.ok() && !st.ok()) first = st;
  }
  return first;
}

void LogDriver::RunFlusher(std::chrono::milliseconds every) {
  utils::MutexLock lock(&mu_);
  for (;;) {
    const auto due = std::chrono::steady_clock::now() + every;
    while (!stop_ && cv_.WaitUntil(due)) {
    }
    if (stop_) return;
    // The files are flushed without the mutex, so the destructor can set stop_ while a slow disk
    // write is under way.
    lock.Unlock();
    for (const auto& f : files_) (void)f->Flush();
    lock.Lock();
  }
}

Result<std::shared_ptr<LogDriver>> OpenLog(const LogConf& conf, const std::string& log_dir,
                                           const OpenLogOptions& opts) {
  std::string main_path = utils::JoinPath({log_dir, conf.filename + ".log"});
  std::string wf_path = utils::JoinPath({log_dir, conf.filename + ".log.wf"});
  {
    // A failure surfaces when the files are opened.
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
  }
  std::shared_ptr<const lv::Format> fmt =
      conf.fmt == "json" ? lv::JsonFormatEx(false, true) : lv::LogfmtFormat();

  std::shared_ptr<LogDriver> d(new LogDriver());
  d->logger_ = lv::NewWithClock(opts.clock, {"module", conf.module});
  Result<Lvl> lvl = lv::LvlFromString(conf.level);
  if (!lvl.ok()) {
    return Status::Coded(kErrLogLevel, "log level error.err:" + lvl.status().message());
  }
  d->logger_->SetLevelLimit(*lvl);
  if (conf.async && conf.buf_size < 0) {
    return Status::Error("log bufSize error.bufSize:" + std::to_string(conf.buf_size));
  }

  lv::HandlerRef main_h, wf_h;
  if (conf.rotate_interval < 1 || conf.rotate_backups < 1) {
    QC_ASSIGN_OR_RETURN(main_h, lv::FileHandler(main_path, fmt));
    QC_ASSIGN_OR_RETURN(wf_h, lv::FileHandler(wf_path, fmt));
  } else {
    auto open = [&](const std::string& path) -> Result<std::shared_ptr<RotatingFileHandler>> {
      QC_ASSIGN_OR_RETURN(
          std::unique_ptr<lv::TimeRotateWriter> w,
          lv::TimeRotateWriter::New(path, static_cast<int>(conf.rotate_interval),
                                    static_cast<int>(conf.rotate_backups), opts.clock));
      auto h = std::make_shared<RotatingFileHandler>(std::move(w), fmt);
      d->files_.push_back(h);
      return h;
    };
    QC_ASSIGN_OR_RETURN(main_h, open(main_path));
    QC_ASSIGN_OR_RETURN(wf_h, open(wf_path));
  }
  if (conf.async) {
    auto qm = lv::BufferedHandler(static_cast<size_t>(conf.buf_size), main_h);
    auto qw = lv::BufferedHandler(static_cast<size_t>(conf.buf_size), wf_h);
    d->queues_ = {qm, qw};
    main_h = qm;
    wf_h = qw;
  }
  lv::HandlerRef main_filter = lv::LvlFilterHandler(*lvl, main_h);
  lv::HandlerRef wf_filter = lv::LvlFilterHandler(Lvl::kWarn, wf_h);
  if (conf.console) {
    std::shared_ptr<lv::Writer> console = opts.console;
    if (!console) console = std::make_shared<lv::FdWriter>(STDERR_FILENO, false, "/dev/stderr");
    d->logger_->SetHandler(
        lv::MultiHandler({lv::StreamHandler(console, fmt), main_filter, wf_filter}));
  } else {
    d->logger_->SetHandler(lv::MultiHandler({main_filter, wf_filter}));
  }
  if (!d->files_.empty() && opts.flush_interval.count() > 0) {
    d->flusher_ = workpool::Thread(
        "log-flush", [raw = d.get(), every = opts.flush_interval] { raw->RunFlusher(every); });
  }
  return d;
}

Lvl FitterLevel(const std::string& level) {
  if (level == "crit") return Lvl::kCrit;
  if (level == "error") return Lvl::kError;
  if (level == "warn") return Lvl::kWarn;
  if (level == "info") return Lvl::kInfo;
  if (level == "trace") return Lvl::kTrace;
  return Lvl::kDebug;
}

namespace {

std::atomic<int> g_pid{0};

void ReadPid() { g_pid.store(static_cast<int>(::getpid()), std::memory_order_relaxed); }

// The process id every line carries, read once (a fitter is made per API call) and again in
// the child of a fork.
int ProcessId() {
  static std::once_flag once;
  std::call_once(once, [] {
    ReadPid();
    pthread_atfork(nullptr, nullptr, ReadPid);
  });
  return g_pid.load(std::memory_order_relaxed);
}

// Room for the pairs the driver's logger puts first (its module pair), so the fitter's list
// becomes the record's without growing.
constexpr size_t kDriverPairValues = 4;

}  // namespace

LogFitter::LogFitter(std::shared_ptr<LogDriver> driver, std::string log_id, std::string sub_mod,
                     Lvl min_lvl)
    : driver_(std::move(driver)),
      log_id_(std::move(log_id)),
      pid_(ProcessId()),
      min_lvl_(min_lvl),
      sub_mod_(std::move(sub_mod)) {}

void LogFitter::SetCommField(std::string key, Value value) {
  if (key.empty() || value.IsNil()) return;
  utils::WriterLock lock(&comm_mu_);
  // Key and value are stored as two neighbouring entries and pushed under one lock, so a line
  // being built never sees half a pair.
  comm_fields_.emplace_back(std::move(key));
  comm_fields_.push_back(std::move(value));
}

void LogFitter::SetInfoField(std::string key, Value value) {
  if (key.empty() || value.IsNil()) return;
  utils::WriterLock lock(&info_mu_);
  info_fields_.emplace_back(std::move(key));
  info_fields_.push_back(std::move(value));
}

void LogFitter::Write(Lvl l, const Msg& m, lv::ValueList kv) {
  if (!Enabled(l)) return;
  if (kv.size() % 2 != 0) kv.insert(kv.end() - 1, Value("unknow"));
  Value log_id(log_id_);
  size_t skip = 0;
  if (kv.size() >= 2 && kv[0].Verbose() == "log_id") {
    log_id = kv[1];
    skip = 2;
  }
  lv::ValueList pending;
  if (l == Lvl::kInfo) {
    // Take and clear in one step, so a field added meanwhile waits for the next line.
    utils::WriterLock lock(&info_mu_);
    pending.swap(info_fields_);
  }
  lv::ValueList list;
  {
    utils::ReaderLock lock(&comm_mu_);
    // One allocation for the whole line.
    list.reserve(kDriverPairValues + 8 + comm_fields_.size() + pending.size() + kv.size());
    list.emplace_back("log_id");
    list.push_back(std::move(log_id));
    list.emplace_back("s_mod");
    list.emplace_back(sub_mod_);
    list.emplace_back("call");
    list.emplace_back(utils::CallerPos(m.loc));
    list.emplace_back("pid");
    list.emplace_back(pid_);
    list.insert(list.end(), comm_fields_.begin(), comm_fields_.end());
  }
  for (auto& v : pending) list.push_back(std::move(v));
  for (size_t i = skip; i < kv.size(); ++i) list.push_back(std::move(kv[i]));
  lv::Logger& out = driver_->logger();
  if (out.Enabled(l)) out.Write(l, m, std::move(list));
}

std::shared_ptr<LogFitter> NewLoggerWith(std::shared_ptr<LogDriver> driver, const LogConf& conf,
                                         std::string log_id, std::string sub_mod) {
  if (log_id.empty()) log_id = utils::GenLogId();
  if (sub_mod.empty()) sub_mod = conf.module;
  return std::make_shared<LogFitter>(std::move(driver), std::move(log_id), std::move(sub_mod),
                                     FitterLevel(conf.level));
}

namespace {

struct ProcessLogs {
  std::once_flag once;
  utils::SharedMutex mu;
  std::unique_ptr<LogConf> conf GUARDED_BY(mu);
  std::shared_ptr<LogDriver> driver GUARDED_BY(mu);
  Status init GUARDED_BY(mu);  // the first InitLog's outcome
};

ProcessLogs& Logs() {
  // Because it is not deleted, its reference to the driver is not released at exit, so bytes still
  // buffered then depend on FlushLog.
  static ProcessLogs* logs = new ProcessLogs();  // lives as long as the process
  return *logs;
}

}  // namespace

Status InitLog(const std::string& cfg_file, const std::string& log_dir) {
  ProcessLogs& p = Logs();
  std::call_once(p.once, [&] {
    utils::WriterLock lock(&p.mu);
    Result<LogConf> conf = LoadLogConf(cfg_file);
    if (!conf.ok()) {
      p.init = Status::Error("Load log config fail.path:" + cfg_file +
                             " err:" + conf.status().message());
      return;
    }
    Result<std::shared_ptr<LogDriver>> driver = OpenLog(*conf, log_dir);
    if (!driver.ok()) {
      // A level the configuration misspells, or a log file that cannot be opened.
      p.init =
          driver.status().Is(kErrLogLevel)
              ? Status::Error("Open log fail.dir:" + log_dir + " err:" + driver.status().message())
              : driver.status();
      return;
    }
    p.conf = std::make_unique<LogConf>(*conf);
    p.driver = *driver;
  });
  utils::ReaderLock lock(&p.mu);
  return p.init;
}

Status FlushLog() {
  std::shared_ptr<LogDriver> driver;
  {
    ProcessLogs& p = Logs();
    utils::ReaderLock lock(&p.mu);
    // The handle is copied so that the flush, which may wait for queues and the disk, runs without
    // the mutex.
    driver = p.driver;
  }
  return driver ? driver->Flush() : Status::OK();
}

Result<std::shared_ptr<LogFitter>> NewLogger(std::string log_id, std::string sub_mod) {
  ProcessLogs& p = Logs();
  utils::ReaderLock lock(&p.mu);
  if (!p.conf || !p.driver) return Status(kErrLogNotInit);
  return NewLoggerWith(p.driver, *p.conf, std::move(log_id), std::move(sub_mod));
}

}  // namespace qchain::logs
