/*
 * Keeps a running program for each contract code version in use and hands callers leases on it.
 * GetProcess turns a descriptor into a key and finds or creates its slot; the caller that creates
 * the slot writes the code to disk and starts it while others wait. From then on the program's
 * monitor thread starts, pings, restarts and finally stops it. The manager's mu_ guards the slots
 * and is released during a start. Retired programs are stopped through a pool once their last
 * lease is gone, and a sweeper retires those that only sandboxes used.
 */
#include "bcs/contract/native/process.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "bcs/contract/native/docker.h"
#include "bcs/contract/native/native.h"
#include "lib/crypto/hash/hash.h"
#include "lib/utils/hex.h"

namespace qchain::native {

namespace bridge = contract::bridge;
namespace sdk = contract::sdk;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The manager's record of one code version. Its fields are guarded by the manager's mu_.
struct Lease::Slot {
  std::string name, key;
  bool done = false;  // the start finished (result holds its outcome)
  // Holds an error until the first start ends, so readers check done before they look at it.
  Result<std::shared_ptr<ContractProcess>> result = Status::Error("start not finished");
  // Failed starts in a row. The count survives a retry, so that the wait keeps growing, and
  // returns to 0 on success.
  int failures = 0;
  Clock::time_point retry_after{};
  int calls = 0;         // leases held
  bool retired = false;  // a newer version runs: stop once no lease is held
  // Set when the stop is handed over, so that a program is stopped and counted once, whether
  // retirement or the last release comes first.
  bool stop_queued = false;
  bool confirmed = false;          // a confirmed lookup asked for it
  Clock::time_point idle_since{};  // when its last lease was let go
};

namespace {

Status Errno(std::string_view what) {
  return Status::Error(std::string(what) + ": " + std::strerror(errno));
}

// The wait after a number of failures in a row: 1 gives 1 s, 2 gives 2 s, 5 gives 16 s. At 6 the
// doubling reaches 32 s, which the final min cuts to 30 s; the loop ends once the limit is
// reached, so a large count cannot overflow.
milliseconds Backoff(int failures) {
  milliseconds d{1000};
  for (int i = 1; i < failures && d < kMaxStartBackoff; ++i) d *= 2;
  return std::min(d, kMaxStartBackoff);
}

}  // namespace

Result<int> MakeFreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back into the same
  // struct.
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Builds the error before close, which may overwrite errno.
    Status st = Errno("listen tcp 127.0.0.1:0");
    close(fd);
    return st;
  }
  close(fd);
  return static_cast<int>(ntohs(a.sin_port));
}

// ---------------------------------------------------------------------------------------------
// ContractProcess

ContractProcess::ContractProcess(const contract::NativeConfig& cfg, std::string name,
                                 std::string dir, std::string binpath, std::string chain_addr,
                                 protos::WasmCodeDesc desc, std::shared_ptr<logs::Logger> log)
    : cfg_(cfg),
      name_(std::move(name)),
      dir_(std::move(dir)),
      binpath_(std::move(binpath)),
      chain_addr_(std::move(chain_addr)),
      desc_(std::move(desc)),
      log_(std::move(log)) {}

ContractProcess::~ContractProcess() { Stop(); }

// Blocks until the first start has succeeded or failed. The promise lives on this stack frame, so
// the monitor must not touch it after setting the value. On failure the thread has nothing left to
// watch and is joined here.
Status ContractProcess::Start() {
  std::promise<Status> started;
  std::future<Status> outcome = started.get_future();
  monitor_ = workpool::Thread("native-monitor", [this, &started] { Run(&started); });
  Status st = outcome.get();
  if (!st.ok()) monitor_.Join();
  return st;
}

void ContractProcess::Run(std::promise<Status>* started) {
  Status st = StartProgram();
  // Read before the status is moved into the promise, as st must not be used for the decision
  // afterwards.
  const bool ok = st.ok();
  started->set_value(std::move(st));  // `started` belongs to Start, which may return now
  if (!ok) return;
  Monitor();
  StopProgram();
}

// Returns a shared pointer, so a call already under way keeps its client alive when a restart puts
// a new one in place.
std::shared_ptr<bridge::NativeCodeClient> ContractProcess::RpcClient() const {
  utils::MutexLock l(&mu_);
  return rpc_client_;
}

int ContractProcess::RpcPort() const {
  utils::MutexLock l(&mu_);
  return rpc_port_;
}

Status ContractProcess::ResetRpcClient() {
  QC_ASSIGN_OR_RETURN(int port, MakeFreePort());
  grpc::ChannelArguments args;
  // Loopback only: no proxy of the node's environment, and reconnect attempts close together so
  // a program that has just begun to listen is reached within the start wait.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 500);
  // Keeps this channel's connections out of gRPC's process-wide pool. Otherwise a later run given
  // the same port could inherit the backoff state of an earlier channel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                           grpc::InsecureChannelCredentials(), args);
  auto client = std::make_shared<bridge::NativeCodeClient>(std::move(channel));
  // The client is built without the lock; only the exchange of port and client is guarded, so
  // readers are not held up by the channel's creation.
  utils::MutexLock l(&mu_);
  rpc_port_ = port;
  rpc_client_ = std::move(client);
  return Status::OK();
}

// Used for the first start and for every restart. The port must be chosen first, because the
// program learns it from its environment. Before a restart the monitor stops the old run, since
// process_ is overwritten here.
Status ContractProcess::StartProgram() {
  QC_RETURN_IF_ERROR(ResetRpcClient());
  ProgramSpec spec;
  spec.dir = dir_;
  QC_ASSIGN_OR_RETURN(spec.argv, MakeStartCommand(desc_, binpath_));
  spec.envs = {std::string(kEnvPingTimeout) + "=2",
               std::string(kEnvCodePort) + "=" + std::to_string(RpcPort()),
               std::string(kEnvChainAddr) + "=" + chain_addr_};
  if (cfg_.docker.enable) {
    process_ = std::make_unique<DockerProcess>(std::move(spec), cfg_.docker, log_);
  } else {
    process_ = std::make_unique<HostProcess>(std::move(spec), log_);
  }
  QC_RETURN_IF_ERROR(process_->Start());
  // Published through an atomic because Pid may be read from other threads, while process_ belongs
  // to the monitor.
  pid_.store(process_->pid());
  Status st = WaitReply();
  // A program that runs but never answered is ended here, so a failed start leaves none behind.
  if (!st.ok()) StopProgram();
  return st;
}

// Pings until an answer comes or kStartWait is over. An attempt gets the time left, held between 1
// ms and 500 ms: with 1800 ms left it gets 500, with 120 ms left 120, and a deadline just passed
// still gives 1 ms instead of a negative timeout.
Status ContractProcess::WaitReply() {
  const auto deadline = Clock::now() + kStartWait;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // Waits for the connection within the attempt: a program that has just begun to listen is
    // reached at the channel's next reconnect, not after its backoff has grown.
    auto r = RpcClient()->Ping(sdk::PingRequest(),
                               std::clamp(left, milliseconds(1), kStartPingInterval * 5), true,
                               &cancel_);
    if (r.ok()) return Status::OK();
    if (Clock::now() >= deadline) {
      return Status::Coded(kErrStartTimeout,
                           "waiting native code start timeout. error:" + r.status().message());
    }
    // A cancelled Ping also fails and arrives here. The stop request was set before the cancel, so
    // this returns at once with kErrStopped.
    if (SleepUnlessStopped(kStartPingInterval)) return kErrStopped;
  }
}

void ContractProcess::StopProgram() {
  // Null when the start failed before a process object was made, for example for an unsupported
  // runtime.
  if (!process_) return;
  Status st = process_->Stop(kStopTimeout);
  pid_.store(-1);
  if (!st.ok()) log_->Error("process stoped error", "error", st.message());
}

bool ContractProcess::SleepUnlessStopped(milliseconds d) {
  // The end is fixed once, so that waking early and waiting again does not lengthen the sleep.
  const auto until = Clock::now() + d;
  utils::MutexLock l(&stop_mu_);
  while (!stop_requested_) {
    if (!stop_cv_.WaitUntil(until)) break;
  }
  // Read again under the lock, so a stop that arrives just as the time runs out is still reported.
  return stop_requested_;
}

// A single failed heartbeat is enough for a restart. A program that hangs right after an answer is
// noticed after about 1 s of sleep and 3 s of Ping deadline. On return, Run stops whatever still
// runs.
void ContractProcess::Monitor() {
  int failures = 0;
  milliseconds wait = kHeartbeat;
  while (!SleepUnlessStopped(wait)) {
    wait = kHeartbeat;
    auto r = RpcClient()->Ping(sdk::PingRequest(), kHeartbeatDeadline, false, &cancel_);
    if (r.ok()) continue;
    if (cancel_.cancelled()) return;  // Stop ended the Ping
    log_->Error("process heartbeat error", "error", r.status().message());
    StopProgram();
    Status st = StartProgram();
    if (st.ok()) {
      failures = 0;
      restarts_.fetch_add(1);
      continue;
    }
    if (st.Is(kErrStopped)) return;
    log_->Error("restart process error", "error", st.message());
    // A program that keeps failing is tried less and less often.
    wait = Backoff(++failures + 1);
  }
}

void ContractProcess::Stop() {
  {
    utils::MutexLock l(&stop_mu_);
    // Only the first caller joins the monitor; a later one returns without waiting for it.
    if (stopped_) return;
    stopped_ = true;
    stop_requested_ = true;
    stop_cv_.SignalAll();
  }
  // Comes after the request is set: a Ping ended by the cancel must find stop_requested_ already
  // true, or the monitor would take it for a failed program and go on.
  cancel_.Cancel();
  monitor_.Join();  // the monitor stops the program before it ends
}

// ---------------------------------------------------------------------------------------------
// Lease

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // Lets go of the lease held so far before taking the other. The self-assignment check above
    // keeps this from releasing the very lease that is being moved.
    Reset();
    mgr_ = o.mgr_;
    slot_ = std::move(o.slot_);
    o.mgr_ = nullptr;
  }
  return *this;
}

ContractProcess* Lease::operator->() const {
  // The slot's result is set once before any lease is made and never changes afterwards.
  return slot_->result->get();
}

// A null mgr_ marks an empty or moved-from lease, which releases nothing. GetProcess depends on
// this: it builds its result while holding mu_, and a moved-from temporary that called Release
// would lock mu_ a second time.
void Lease::Reset() {
  if (mgr_ != nullptr && slot_) mgr_->Release(slot_);
  mgr_ = nullptr;
  slot_.reset();
}

// ---------------------------------------------------------------------------------------------
// ProcessManager

ProcessManager::ProcessManager(const contract::NativeConfig& cfg, std::string basedir,
                               std::string chain_addr, std::shared_ptr<logs::Logger> log,
                               milliseconds sandbox_idle)
    : cfg_(cfg),
      basedir_(std::move(basedir)),
      chain_addr_(std::move(chain_addr)),
      log_(std::move(log)),
      sandbox_idle_(sandbox_idle),
      stopper_(std::make_unique<workpool::Pool>("native-stop", 1, 0)),
      sweeper_("native-sweep", [this] { Sweep(); }) {}

ProcessManager::~ProcessManager() {
  {
    utils::MutexLock l(&mu_);
    ending_ = true;
    idle_.SignalAll();
  }
  // The sweeper may still queue stops, so it is joined before the pool is taken down.
  sweeper_.Join();
  stopper_.reset();  // replaced programs already queued stop first
  // Collected under the lock but stopped outside it, because each Stop waits for a monitor to end.
  std::vector<std::shared_ptr<ContractProcess>> all;
  {
    utils::MutexLock l(&mu_);
    for (auto& [key, slot] : slots_) {
      if (slot->done && slot->result.ok()) all.push_back(*slot->result);
    }
    slots_.clear();
  }
  for (auto& p : all) p->Stop();
}

// Counts the programs in the map whose start succeeded. Starting and failed ones are left out, and
// so is a retired version that still has leases, as it has already left the map.
size_t ProcessManager::running() const {
  utils::MutexLock l(&mu_);
  size_t n = 0;
  for (const auto& [key, slot] : slots_) n += slot->done && slot->result.ok();
  return n;
}

Result<Lease> ProcessManager::GetProcess(std::string_view name, bridge::ContractCodeProvider& cp,
                                         bool confirmed) {
  QC_ASSIGN_OR_RETURN(protos::WasmCodeDesc desc, cp.GetContractCodeDesc(name));
  // With the length fixed, the key always ends in 64 hex digits, so two different pairs of name
  // and digest cannot give the same key.
  if (desc.digest().size() != 32) return kErrBadDigest;
  const std::string key = NativeCodeHash(name, desc);
  std::shared_ptr<Lease::Slot> slot;
  {
    utils::MutexLock l(&mu_);
    // True for the first confirmed lookup of a name and again when its version changes; repeated
    // calls of the same version skip the retirement.
    if (confirmed && current_[std::string(name)] != key) {
      RetireOthers(std::string(name), key);
      current_[std::string(name)] = key;
    }
    // Looks the key up afresh after each wait, because a failed start of a retired version removes
    // its slot; a waiter then makes a new one and becomes the starter itself.
    for (;;) {
      auto it = slots_.find(key);
      if (it == slots_.end()) {
        slot = std::make_shared<Lease::Slot>();
        slot->name = std::string(name);
        slot->key = key;
        slots_[key] = slot;
        keys_by_name_[slot->name].insert(key);
        break;
      }
      Lease::Slot& s = *it->second;
      if (!s.done) {
        changed_.Wait();
        continue;
      }
      if (s.result.ok()) {
        ++s.calls;
        s.confirmed |= confirmed;
        return Lease(this, it->second);
      }
      // Within the wait the stored error is returned without another start: after a first failure,
      // callers get it for 1 s.
      if (Clock::now() < s.retry_after) return s.result.status();
      // The wait after the last failure is over: this caller tries again.
      s.done = false;
      slot = it->second;
      break;
    }
  }

  // Runs without mu_, as it reads the code, writes a file and may wait for the program's first
  // answer. Until done is set, the slot keeps other callers of this key waiting.
  auto made = MakeProcess(slot->name, desc, cp);

  utils::MutexLock l(&mu_);
  slot->done = true;
  changed_.SignalAll();
  if (!made.ok()) {
    ++slot->failures;
    slot->retry_after = Clock::now() + Backoff(slot->failures);
    slot->result = made.status();
    if (slot->retired) {
      slots_.erase(slot->key);
      keys_by_name_[slot->name].erase(slot->key);
    }
    return made.status();
  }
  slot->failures = 0;
  slot->result = *made;
  // Taken under the same lock that publishes the result, so neither the sweeper nor a retirement
  // finds the new program without a holder.
  ++slot->calls;
  slot->confirmed |= confirmed;
  if (slot->retired) {
    // A newer version became current while this one started: the caller still runs its call.
    slots_.erase(slot->key);
    keys_by_name_[slot->name].erase(slot->key);
  }
  return Lease(this, slot);
}

Result<std::shared_ptr<ContractProcess>> ProcessManager::MakeProcess(
    const std::string& name, const protos::WasmCodeDesc& desc, bridge::ContractCodeProvider& cp) {
  QC_ASSIGN_OR_RETURN(std::string code, cp.GetContractCode(name));
  // The digest is the double SHA-256 of the code. It is checked before anything is written, so
  // code that differs from its descriptor never reaches the disk.
  if (hash::DoubleSha256(code) != desc.digest()) return kErrCodeDigest;
  QC_ASSIGN_OR_RETURN(auto argv, MakeStartCommand(desc, "x"));  // refuse a runtime early
  (void)argv;
  const fs::path dir = fs::path(basedir_) / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Status::Error("mkdir " + dir.string() + ": " + ec.message());
  fs::permissions(dir, fs::perms(0755), ec);
  const fs::path bin = dir / NativeCodeFileName(desc);
  // Written beside and renamed over, so a program of the same file still running keeps its
  // bytes and no reader sees a half-written file.
  const fs::path tmp = dir / (bin.filename().string() + ".tmp");
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(code.data(), static_cast<std::streamsize>(code.size()));
    // Closed before the check, since buffered bytes may be written only now and a full disk would
    // otherwise go unnoticed.
    f.close();
    if (!f) return Status::Error("write " + tmp.string() + " failed");
  }
  // The execute bit is set before the rename, so the final name never refers to a file that cannot
  // be run.
  fs::permissions(tmp, fs::perms(0755), ec);
  if (!ec) fs::rename(tmp, bin, ec);
  if (ec) return Status::Error("write " + bin.string() + ": " + ec.message());

  auto p = std::make_shared<ContractProcess>(cfg_, name, dir.string(), bin.string(), chain_addr_,
                                             desc, log_);
  QC_RETURN_IF_ERROR(p->Start());
  return p;
}

void ProcessManager::RetireOthers(const std::string& name, const std::string& keep) {
  auto it = keys_by_name_.find(name);
  if (it == keys_by_name_.end()) return;
  // Works on a copy, because RetireLocked erases keys from the very set that is being walked.
  std::vector<std::string> keys(it->second.begin(), it->second.end());
  for (const auto& k : keys) {
    if (k == keep) continue;
    auto s = slots_.find(k);
    if (s != slots_.end()) RetireLocked(s->second);
  }
}

void ProcessManager::RetireLocked(std::shared_ptr<Lease::Slot> slot) {
  // Taken by value: the caller's may be the map's own entry, which the erase below destroys.
  slot->retired = true;
  if (!slot->done) return;  // its starter removes it when it finishes
  slots_.erase(slot->key);
  keys_by_name_[slot->name].erase(slot->key);
  // With leases still held nothing is stopped here; the last Release does it.
  if (slot->result.ok() && slot->calls == 0 && !slot->stop_queued) {
    slot->stop_queued = true;
    StopLater(*slot->result);
  }
}

void ProcessManager::Release(const std::shared_ptr<Lease::Slot>& slot) {
  utils::MutexLock l(&mu_);
  // Only the last lease to go decides anything. A confirmed program that is still current simply
  // keeps running without a holder.
  if (--slot->calls > 0) return;
  if (slot->retired) {
    if (!slot->stop_queued && slot->result.ok()) {
      slot->stop_queued = true;
      StopLater(*slot->result);
    }
  } else if (!slot->confirmed) {
    slot->idle_since = Clock::now();
    idle_.SignalAll();
  }
}

// Sleeps until the earliest due time, or without limit when nothing is idle. With the default of
// 60 s, a program let go at second 10 and called again until second 40 is due at second 100, as
// each last release sets idle_since anew.
void ProcessManager::Sweep() {
  utils::MutexLock l(&mu_);
  while (!ending_) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    // Gathered first and retired after the loop, since retiring erases from the map being walked.
    std::vector<std::shared_ptr<Lease::Slot>> over;
    for (const auto& [key, slot] : slots_) {
      if (!slot->done || !slot->result.ok() || slot->confirmed || slot->calls > 0) continue;
      const auto due = slot->idle_since + sandbox_idle_;
      if (due <= now) {
        over.push_back(slot);
      } else {
        next = std::min(next, due);
      }
    }
    for (const auto& slot : over) RetireLocked(slot);
    if (next == Clock::time_point::max()) {
      idle_.Wait();
    } else {
      idle_.WaitUntil(next);
    }
  }
}

// Callers hold mu_, so the stop, which waits for the monitor to end, normally goes to the pool. If
// the pool is gone or refuses the task, the program is stopped on the spot. The task holds its own
// shared pointer, which keeps the program's object alive after its slot is gone.
void ProcessManager::StopLater(std::shared_ptr<ContractProcess> p) {
  auto* counter = &stopped_versions_;
  if (!stopper_ || !stopper_->Submit([p, counter] {
        p->Stop();
        counter->fetch_add(1);
      })) {
    p->Stop();
    stopped_versions_.fetch_add(1);
  }
}

}  // namespace qchain::native
