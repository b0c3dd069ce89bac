// The programs behind native contracts: one per contract and code version, written from the
// deployed code, started on the host or in a container, waited for, watched by a heartbeat,
// restarted when it stops answering and stopped once a newer version runs and no call holds it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/contract/bridge/bridge.h"
#include "kernel/contract/bridge/server.h"
#include "lib/logs/logs.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"
#include "lib/workpool/workpool.h"

namespace qchain::native {

// How long a new program has to answer its first Ping, and how often it is pinged meanwhile.
inline constexpr std::chrono::milliseconds kStartWait{2000};
inline constexpr std::chrono::milliseconds kStartPingInterval{100};
// The heartbeat period and the deadline of each heartbeat Ping.
inline constexpr std::chrono::milliseconds kHeartbeat{1000};
inline constexpr std::chrono::milliseconds kHeartbeatDeadline{3000};
// How long a stopped program has between SIGTERM (or the engine's stop) and the kill.
inline constexpr std::chrono::milliseconds kStopTimeout{1000};
// The longest wait between two attempts to start a program that keeps failing.
inline constexpr std::chrono::milliseconds kMaxStartBackoff{30000};
// How long a program only sandboxes have called (a deploy or upgrade not yet on the chain) is
// kept once no call holds it.
inline constexpr std::chrono::milliseconds kSandboxIdle{60000};

// What a program is started with.
struct ProgramSpec {
  std::string dir;                // working directory; a container's one mount
  std::vector<std::string> argv;  // the program and its arguments
  std::vector<std::string> envs;  // the contract variables, "NAME=value"
};

// One run of a contract program. Used by one thread at a time.
class Process {
 public:
  virtual ~Process() = default;
  virtual Status Start() = 0;
  // Ends the program: asks it to stop, and ends it after `timeout` if it has not. Stopping a
  // program that was never started or has been stopped does nothing.
  virtual Status Stop(std::chrono::milliseconds timeout) = 0;
  // The host process id, or -1.
  virtual pid_t pid() const { return -1; }
};

// A program on the host: run in its directory as the leader of a session of its own, with the
// environment of HostEnvironment, the node's standard output and error, no other descriptor of
// the node's, and every signal at its default. The kernel kills it (SIGKILL) when the thread
// that called Start ends, so a node killed outright leaves no program behind: start it from a
// thread that lives as long as the program. Stop sends SIGTERM to its process group and
// SIGKILL once `timeout` has passed, and reaps it.
class HostProcess : public Process {
 public:
  HostProcess(ProgramSpec spec, std::shared_ptr<logs::Logger> log)
      : spec_(std::move(spec)), log_(std::move(log)) {}
  ~HostProcess() override;
  Status Start() override;
  Status Stop(std::chrono::milliseconds timeout) override;
  pid_t pid() const override { return pid_; }

 private:
  ProgramSpec spec_;
  std::shared_ptr<logs::Logger> log_;
  pid_t pid_ = -1;
};

// A free loopback port: listens on 127.0.0.1:0 and closes again.
Result<int> MakeFreePort();

// One contract code version's program with its NativeCode client. The program is started,
// watched and stopped on the monitor's thread, which lives as long as the program does (see
// HostProcess). Stop ends a heartbeat or start wait in progress at once. RpcClient may be
// called from any thread.
class ContractProcess {
 public:
  ContractProcess(const contract::NativeConfig& cfg, std::string name, std::string dir,
                  std::string binpath, std::string chain_addr, protos::WasmCodeDesc desc,
                  std::shared_ptr<logs::Logger> log);
  // Stops the monitor and the program.
  ~ContractProcess();
  ContractProcess(const ContractProcess&) = delete;
  ContractProcess& operator=(const ContractProcess&) = delete;

  // Starts the monitor, which starts the program and waits for its answer; returns that outcome.
  Status Start() EXCLUDES(mu_, stop_mu_);
  // Ends the monitor, which stops the program; later calls do nothing.
  void Stop() EXCLUDES(mu_, stop_mu_);

  // The client of the current run; a restart replaces it.
  std::shared_ptr<contract::bridge::NativeCodeClient> RpcClient() const EXCLUDES(mu_);
  int RpcPort() const EXCLUDES(mu_);
  // The host process id of the current run, or -1.
  pid_t Pid() const { return pid_.load(); }
  const protos::WasmCodeDesc& GetDesc() const { return desc_; }
  const std::string& name() const { return name_; }
  // How many times the monitor has restarted the program.
  int restarts() const { return restarts_.load(); }

 private:
  // A new port and client, the program started on it, and its first answer.
  Status StartProgram() EXCLUDES(mu_, stop_mu_);
  Status ResetRpcClient() EXCLUDES(mu_);
  Status WaitReply() EXCLUDES(mu_, stop_mu_);
  void StopProgram();
  // The monitor thread: start, heartbeat and restarts until Stop, then the program's stop.
  void Run(std::promise<Status>* started) EXCLUDES(mu_, stop_mu_);
  void Monitor() EXCLUDES(mu_, stop_mu_);
  // Sleeps for `d`; true when Stop was asked meanwhile.
  bool SleepUnlessStopped(std::chrono::milliseconds d) EXCLUDES(stop_mu_);

  const contract::NativeConfig cfg_;
  const std::string name_, dir_, binpath_, chain_addr_;
  const protos::WasmCodeDesc desc_;
  const std::shared_ptr<logs::Logger> log_;

  // The current run: touched by the monitor thread only.
  std::unique_ptr<Process> process_;
  std::atomic<pid_t> pid_{-1};
  std::atomic<int> restarts_{0};

  mutable utils::Mutex mu_;
  int rpc_port_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<contract::bridge::NativeCodeClient> rpc_client_ GUARDED_BY(mu_);

  utils::Mutex stop_mu_;
  utils::CondVar stop_cv_{&stop_mu_};
  bool stop_requested_ GUARDED_BY(stop_mu_) = false;
  bool stopped_ GUARDED_BY(stop_mu_) = false;
  // Ends the Ping in flight when Stop is asked.
  contract::bridge::CallCanceller cancel_;
  // The monitor; joined by Stop.
  workpool::Thread monitor_;
};

class ProcessManager;

// A call's hold on a contract program: while any is held the program of a replaced version is
// kept; the last one let go hands it to the manager to stop. Must not outlive its manager.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept : mgr_(o.mgr_), slot_(std::move(o.slot_)) { o.mgr_ = nullptr; }
  Lease& operator=(Lease&& o) noexcept;
  ~Lease() { Reset(); }
  ContractProcess* operator->() const;
  ContractProcess& operator*() const { return *operator->(); }
  void Reset();

 private:
  friend class ProcessManager;
  struct Slot;
  Lease(ProcessManager* m, std::shared_ptr<Slot> s) : mgr_(m), slot_(std::move(s)) {}
  ProcessManager* mgr_ = nullptr;
  std::shared_ptr<Slot> slot_;
};

// The programs of one driver, by process key (NativeCodeHash). Thread-safe.
class ProcessManager {
 public:
  ProcessManager(const contract::NativeConfig& cfg, std::string basedir, std::string chain_addr,
                 std::shared_ptr<logs::Logger> log,
                 std::chrono::milliseconds sandbox_idle = kSandboxIdle);
  // Stops every program it started.
  ~ProcessManager();
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // The program of `name`'s current code, started when none runs for it. Concurrent first
  // calls of one version start one program and all wait for it; starts of other contracts or
  // versions do not wait on each other. A version whose start failed answers that error
  // without trying again for a while that doubles with each failure (1 s up to 30 s).
  // `confirmed`: the descriptor is the chain's current one (not a deploy or upgrade only a
  // sandbox holds); such a lookup retires every other version of the contract, whose program
  // stops once no call holds it. A program no confirmed lookup has asked for stops once no
  // call has held it for `sandbox_idle`.
  Result<Lease> GetProcess(std::string_view name, contract::bridge::ContractCodeProvider& cp,
                           bool confirmed = true) EXCLUDES(mu_);

  // Programs registered (running or restarting) and programs stopped after replacement or
  // after their sandbox-only idle time.
  size_t running() const EXCLUDES(mu_);
  int stopped_versions() const { return stopped_versions_.load(); }

 private:
  friend class Lease;
  Result<std::shared_ptr<ContractProcess>> MakeProcess(const std::string& name,
                                                       const protos::WasmCodeDesc& desc,
                                                       contract::bridge::ContractCodeProvider& cp);
  void Release(const std::shared_ptr<Lease::Slot>& slot) EXCLUDES(mu_);
  void RetireOthers(const std::string& name, const std::string& keep) REQUIRES(mu_);
  void RetireLocked(std::shared_ptr<Lease::Slot> slot) REQUIRES(mu_);
  void StopLater(std::shared_ptr<ContractProcess> p);
  // Retires sandbox-only programs whose idle time is over, until the manager ends.
  void Sweep() EXCLUDES(mu_);

  const contract::NativeConfig cfg_;
  const std::string basedir_, chain_addr_;
  const std::shared_ptr<logs::Logger> log_;
  const std::chrono::milliseconds sandbox_idle_;

  mutable utils::Mutex mu_;
  utils::CondVar changed_{&mu_};  // a start finished
  utils::CondVar idle_{&mu_};     // a sandbox-only program became idle, or the manager ends
  bool ending_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::shared_ptr<Lease::Slot>> slots_ GUARDED_BY(mu_);
  std::map<std::string, std::set<std::string>, std::less<>> keys_by_name_ GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> current_ GUARDED_BY(mu_);
  std::atomic<int> stopped_versions_{0};
  // Stops replaced programs off the callers' threads; declared last, so it drains first.
  std::unique_ptr<workpool::Pool> stopper_;
  workpool::Thread sweeper_;
};

}  // namespace qchain::native
