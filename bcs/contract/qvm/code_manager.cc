/*
 * Resolves a contract name to loaded code in stages. GetExecCode reads the descriptor, tries the
 * memory map, then either joins a build in flight, leads a new shared one or builds for the call
 * alone. A shared build takes bytes from the name's directory or compiles them there, writes a
 * private copy into the run directory and loads that copy. Three kinds of lock split the state:
 * one for loaded entries, one for flights and recent failures, and one per name for its files.
 * None of them is held during a compilation or a load.
 */
#include "bcs/contract/qvm/code_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "lib/crypto/hash/hash.h"
#include "lib/utils/base64.h"
#include "lib/utils/mutex.h"

namespace qchain::qvm {
namespace fs = std::filesystem;

namespace {

// Reads errno when called, so call it before any cleanup that could overwrite the value.
Status Errno(const std::string& what, const std::string& path) {
  return Status::Error(what + " " + path + ": " + std::strerror(errno));
}

// Creates missing parents from the top: "a/b/c" tries "a", "a/b", then "a/b/c". Directories
// already there keep their mode, and new ones get `mode` less the umask.
Status MkdirAll(const std::string& path, fs::perms mode) {
  std::error_code ec;
  fs::path p(path);
  fs::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (fs::exists(cur, ec)) continue;
    // EEXIST is no failure: another thread may create the directory between the check and this
    // call.
    if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return Errno("mkdir", cur.string());
    }
  }
  return Status::OK();
}

// A path that cannot be examined counts as absent, so callers treat it as a cache miss.
bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !fs::is_directory(path, ec);
}

// Digest bytes as a file-name component.
std::string Base64UrlSafe(std::string_view bytes) {
  std::string s = Base64Encode(bytes);
  for (char& c : s) {
    // A slash would split the file name into two path components. For example "ab/+==" becomes
    // "ab_-".
    if (c == '/') c = '_';
    if (c == '+') c = '-';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Reads from the descriptor's current offset to end of file. The caller keeps ownership of `fd`
// and closes it on success and failure alike.
Result<std::string> ReadFd(int fd) {
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Error(std::string("read cached build: ") + std::strerror(errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Errno("open", path);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return Errno("read", path);
  return s;
}

// Writes `data` to `path` with `mode` (kept for an existing file), replacing its content.
Status WriteAll(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Errno("open", path);
  size_t off = 0;
  // One write may take fewer bytes than asked: with 10 bytes and a first write of 4, `off` becomes
  // 4 and the next round offers the remaining 6.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The status is built before the close, which may change errno.
      Status st = Errno("write", path);
      ::close(fd);
      return st;
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so success is claimed only after
  // it.
  if (::close(fd) != 0) return Errno("close", path);
  return Status::OK();
}

// Contract names are path components here: refuse anything the name rule does not allow.
Status CheckName(std::string_view name) {
  // A name such as "../x" would otherwise lead out of the base directory.
  if (!contract::ValidContractName(name).ok()) {
    return Status::Error("bad contract name for code cache: " + std::string(name));
  }
  return Status::OK();
}

}  // namespace

std::string DescToJson(const protos::WasmCodeDesc& d) {
  // The ordered form keeps insertion order, so equal descriptors give equal file bytes. Empty
  // fields are left out, and DescFromJson reads a missing key back as empty.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!d.runtime().empty()) j["runtime"] = d.runtime();
  if (!d.compiler().empty()) j["compiler"] = d.compiler();
  if (!d.digest().empty()) j["digest"] = Base64Encode(d.digest());
  if (!d.vm_compiler().empty()) j["vm_compiler"] = d.vm_compiler();
  if (!d.contract_type().empty()) j["contract_type"] = d.contract_type();
  // Every text but the digest comes from a validated descriptor; invalid UTF-8 is replaced
  // rather than allowed to throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<protos::WasmCodeDesc> DescFromJson(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which becomes nullopt and so a
  // cache miss rather than an error.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  protos::WasmCodeDesc d;
  // A missing key is accepted and leaves the field empty; a key whose value is not a string
  // rejects the whole descriptor.
  auto str = [&](const char* key, std::string* out) -> bool {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  // Held apart from the message because the file has the digest in base64 while the message
  // carries raw bytes.
  std::string digest;
  if (!str("runtime", d.mutable_runtime()) || !str("compiler", d.mutable_compiler()) ||
      !str("digest", &digest) || !str("vm_compiler", d.mutable_vm_compiler()) ||
      !str("contract_type", d.mutable_contract_type())) {
    return std::nullopt;
  }
  auto raw = Base64Decode(digest);
  if (!raw) return std::nullopt;
  d.set_digest(std::move(*raw));
  return d;
}

Result<std::unique_ptr<CodeManager>> CodeManager::New(std::string basedir, CompileFunc compile,
                                                      MakeExecCodeFunc make_exec,
                                                      int64_t max_code_size,
                                                      std::chrono::milliseconds failure_backoff) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<CodeManager> m(new CodeManager());
  m->basedir_ = std::move(basedir);
  m->rundir_ = (fs::path(m->basedir_) / "var" / "run").string();
  m->cachedir_ = (fs::path(m->basedir_) / "var" / "cache").string();
  m->compile_ = std::move(compile);
  m->make_exec_ = std::move(make_exec);
  m->max_code_size_ = max_code_size;
  m->failure_backoff_ = failure_backoff;
  std::error_code ec;
  // Run copies serve only the manager that loaded them, so leftovers go at start. A second manager
  // on the same base directory would therefore delete the first one's copies.
  fs::remove_all(m->rundir_, ec);
  const auto mode = static_cast<fs::perms>(0755);
  QC_RETURN_IF_ERROR(MkdirAll(m->rundir_, mode));
  QC_RETURN_IF_ERROR(MkdirAll(m->cachedir_, mode));
  return m;
}

std::shared_ptr<const ContractCode> CodeManager::LookupMemCache(std::string_view name,
                                                                const protos::WasmCodeDesc& desc) {
  utils::MutexLock l(&mu_);
  auto it = codes_.find(name);
  // There is one entry per name, so a different digest is a miss. The entry stays in place until a
  // shared build replaces it or RemoveCode drops it.
  if (it == codes_.end() || it->second->desc.digest() != desc.digest()) return nullptr;
  // The returned pointer shares ownership, so the code outlives a later replacement in the map.
  return it->second;
}

Result<std::shared_ptr<const ContractCode>> CodeManager::GetExecCode(
    std::string_view name, contract::bridge::ContractCodeProvider& cp, CodeUse use) {
  QC_ASSIGN_OR_RETURN(protos::WasmCodeDesc desc, cp.GetContractCodeDesc(name));
  // A hit may skip the name check: entries are stored only by BuildShared, which runs after that
  // check.
  if (auto hit = LookupMemCache(name, desc)) return hit;
  QC_RETURN_IF_ERROR(CheckName(name));

  FlightKey key(std::string(name), desc.digest());
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    utils::MutexLock l(&flights_mu_);
    if (auto f = failures_.find(key); f != failures_.end()) {
      // With a back-off of one hour, a call 30 minutes after a failure gets the stored error,
      // while one after 61 minutes erases the record and may build again. The record also answers
      // call-only callers of the same key.
      if (std::chrono::steady_clock::now() - f->second.at < failure_backoff_) {
        return f->second.error;
      }
      failures_.erase(f);
    }
    auto it = flights_.find(key);
    if (it != flights_.end()) {
      // The same name and digest: the same code, whichever call started it.
      flight = it->second;
    } else if (use == CodeUse::kShared) {
      // Finding no flight and adding one happen under the same lock, so only one caller becomes
      // leader for a key. A call-only caller may join a flight but never starts one, which leaves
      // `flight` null.
      flight = std::make_shared<Flight>();
      flights_.emplace(key, flight);
      leader = true;
    }
  }
  if (flight == nullptr) return BuildForCall(key.first, desc, cp);
  if (!leader) {
    // The loop tests `done` again after each wakeup, since a condition variable may wake without a
    // signal.
    utils::MutexLock l(&flight->mu);
    while (!flight->done) flight->cv.Wait();
    return flight->result;
  }
  // The leader builds with no lock held, so callers of other keys go on meanwhile.
  auto result = BuildShared(key.first, desc, cp);
  {
    // The key goes before the result is handed out, so a later caller starts a new build.
    utils::MutexLock l(&flights_mu_);
    flights_.erase(key);
    // Recorded in the same critical section that drops the flight, so no caller can slip in
    // between and start the failed build again.
    if (!result.ok() && failure_backoff_.count() > 0) {
      failures_[key] = Failure{std::chrono::steady_clock::now(), result.status()};
    }
  }
  {
    // Result and flag change together under the flight's mutex: a waiter that sees `done` also
    // sees the result, and none can miss the signal between its test and its wait.
    utils::MutexLock l(&flight->mu);
    flight->result = result;
    flight->done = true;
  }
  flight->cv.SignalAll();
  return result;
}

Result<std::string> CodeManager::ReadCode(const std::string& name, const protos::WasmCodeDesc& desc,
                                          contract::bridge::ContractCodeProvider& cp) {
  QC_ASSIGN_OR_RETURN(std::string code, cp.GetContractCode(name));
  // A negative cap counts as zero, so -1 admits only empty code. The size is checked before
  // hashing, which spares the hash of oversized code.
  if (static_cast<uint64_t>(code.size()) >
      static_cast<uint64_t>(std::max<int64_t>(max_code_size_, 0))) {
    return Status::Coded(kErrCodeTooLarge, "contract code of " + name + " has " +
                                               std::to_string(code.size()) + " bytes, the cap is " +
                                               std::to_string(max_code_size_));
  }
  if (hash::DoubleSha256(code) != desc.digest()) {
    return Status::Coded(kErrCodeDigest,
                         "contract code of " + name + " does not match its descriptor digest");
  }
  return code;
}

CodeManager::DiskGuard::DiskGuard(CodeManager* m, const std::string& name) NO_THREAD_SAFETY_ANALYSIS
    : m_(m),
      name_(name) {
  {
    utils::MutexLock l(&m_->disk_locks_mu_);
    // The pointer is copied under the map lock, so a thread still waiting for the name's mutex
    // already counts as a user and keeps it in the map.
    auto& e = m_->disk_locks_[name_];
    if (e == nullptr) e = std::make_shared<utils::Mutex>();
    mu_ = e;
  }
  // Locked only after the map lock is released; otherwise one busy name would block guards of all
  // others.
  mu_->Lock();
}

CodeManager::DiskGuard::~DiskGuard() NO_THREAD_SAFETY_ANALYSIS {
  mu_->Unlock();
  utils::MutexLock l(&m_->disk_locks_mu_);
  mu_.reset();
  auto it = m_->disk_locks_.find(name_);
  // Copies are taken and dropped under the map lock, so a count of 1 means that only the map still
  // refers to the mutex and it can go.
  if (it != m_->disk_locks_.end() && it->second.use_count() == 1) m_->disk_locks_.erase(it);
}

std::string CodeManager::RunCopyPath(const std::string& name) const {
  // One generator per thread needs no lock.
  thread_local std::mt19937 rng(std::random_device{}());
  static std::atomic<uint64_t> seq{0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Time and random number as the layout has them; a counter keeps two loads of one name in the
  // same nanosecond apart.
  std::string path =
      rundir_ + "/" + name + "-" + std::to_string(ns) + "-" + std::to_string(rng() % 10000) + ".so";
  // A retry keeps the time, draws a new random number and adds the counter: if "counter-17-42.so"
  // exists, the next try may be "counter-17-905.0.so".
  while (FileExists(path)) {
    path = rundir_ + "/" + name + "-" + std::to_string(ns) + "-" + std::to_string(rng() % 10000) +
           "." + std::to_string(seq.fetch_add(1)) + ".so";
  }
  return path;
}

Result<std::shared_ptr<exec::Code>> CodeManager::Load(const std::string& path) {
  // Counts attempts, including loads that fail.
  loads_.fetch_add(1);
  return make_exec_(path);
}

std::shared_ptr<const ContractCode> CodeManager::MakeEntry(const std::string& name,
                                                           std::shared_ptr<exec::Code> code,
                                                           const protos::WasmCodeDesc& desc) {
  auto entry = std::make_shared<ContractCode>();
  entry->contract_name = name;
  entry->exec_code = std::move(code);
  // The digest kept here is what LookupMemCache compares on later calls.
  entry->desc = desc;
  return entry;
}

Result<std::shared_ptr<const ContractCode>> CodeManager::BuildShared(
    const std::string& name, const protos::WasmCodeDesc& desc,
    contract::bridge::ContractCodeProvider& cp) {
  // Checked again because an earlier leader may have finished after this caller's first lookup. It
  // stores its entry before dropping its flight, so a caller that finds no flight finds the entry
  // here.
  if (auto hit = LookupMemCache(name, desc)) return hit;
  const std::string copy = RunCopyPath(name);
  // The disk lock of a name is held only to check or change its pair of files, never across a
  // read of the code, a compilation or a copy: a build of other code for the same name waits on
  // nothing of this one. A file once installed is never written again (a new build replaces it
  // by a rename), so a descriptor checked under the lock vouches for the file opened with it.
  std::optional<int> cached;
  {
    DiskGuard disk(this, name);
    if (auto path = LookupDiskCache(name, desc)) {
      // The open descriptor stays bound to this file, so a later rename or removal cannot change
      // the bytes read after the lock is gone. If the open fails, the code is built anew.
      const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) cached = fd;
    }
  }
  if (cached) {
    auto bytes = ReadFd(*cached);
    ::close(*cached);
    if (!bytes.ok()) return bytes.status();
    QC_RETURN_IF_ERROR(WriteAll(copy, *bytes, 0700));
  } else {
    QC_ASSIGN_OR_RETURN(std::string code, ReadCode(name, desc, cp));
    QC_ASSIGN_OR_RETURN(std::string built, MakeDiskCache(name, desc, code));
    QC_RETURN_IF_ERROR(WriteAll(copy, built, 0700));
  }
  QC_ASSIGN_OR_RETURN(std::shared_ptr<exec::Code> code, Load(copy));
  std::shared_ptr<const ContractCode> entry = MakeEntry(name, std::move(code), desc);
  utils::MutexLock l(&mu_);
  // Replaces an entry with another digest; calls already holding the old one keep it.
  codes_[name] = entry;
  return entry;
}

Result<std::shared_ptr<const ContractCode>> CodeManager::BuildForCall(
    const std::string& name, const protos::WasmCodeDesc& desc,
    contract::bridge::ContractCodeProvider& cp) {
  const std::string copy = RunCopyPath(name);
  QC_ASSIGN_OR_RETURN(std::string bytes, ReadCode(name, desc, cp));
  compiles_.fetch_add(1);
  // An unset call-only function falls back to the driver's own.
  const CompileFunc& compile = call_only_compile_ ? call_only_compile_ : compile_;
  if (Status st = compile(bytes, copy); !st.ok()) {
    // A failed compile may have left a partial file.
    std::error_code ec;
    fs::remove(copy, ec);
    return st;
  }
  loads_.fetch_add(1);
  auto code = call_only_make_exec_ ? call_only_make_exec_(copy) : make_exec_(copy);
  // Nothing of a call-only build stays on disk: the loaded code no longer needs its file.
  std::error_code ec;
  // Removed before the load result is checked, so a failed load leaves no file either.
  fs::remove(copy, ec);
  if (!code.ok()) return code.status();
  return MakeEntry(name, std::move(*code), desc);
}

std::optional<std::string> CodeManager::LookupDiskCache(const std::string& name,
                                                        const protos::WasmCodeDesc& desc) {
  const std::string dir = (fs::path(basedir_) / name).string();
  const std::string desc_path = dir + "/code.desc";
  const std::string lib_path = dir + "/code.so";
  // The caller must hold the name's DiskGuard, or the two files could change between the checks.
  // Any missing, unreadable or mismatched part is a miss.
  if (!FileExists(desc_path) || !FileExists(lib_path)) return std::nullopt;
  auto text = ReadAll(desc_path);
  if (!text.ok()) return std::nullopt;
  auto stored = DescFromJson(*text);
  // In the stored file this field holds the cache version, not the caller's value: a file saying
  // "1.0" misses while kCacheVersion is "2.0".
  if (!stored || stored->digest() != desc.digest() || stored->vm_compiler() != kCacheVersion) {
    return std::nullopt;
  }
  return lib_path;
}

Result<std::string> CodeManager::MakeDiskCache(const std::string& name,
                                               const protos::WasmCodeDesc& desc,
                                               std::string_view code) {
  const std::string dir = (fs::path(basedir_) / name).string();
  QC_RETURN_IF_ERROR(MkdirAll(dir, static_cast<fs::perms>(0700)));
  const std::string lib_path = dir + "/code.so";
  const std::string desc_path = dir + "/code.desc";
  // Built beside the pair under a name of its own, then installed by a rename.
  const std::string tmp = dir + "/code.so." + Base64UrlSafe(desc.digest()) + ".tmp";
  compiles_.fetch_add(1);
  std::error_code ec;
  // Compiles without the disk lock. Flights are keyed by name and digest, so within this manager
  // no two shared builds write the same temporary file at once.
  if (Status st = compile_(code, tmp); !st.ok()) {
    fs::remove(tmp, ec);
    return st;
  }
  // Read before installing: once the lock is released, a build of another digest may replace
  // code.so, and the caller needs these exact bytes.
  auto built = ReadAll(tmp);
  if (!built.ok()) {
    fs::remove(tmp, ec);
    return built.status();
  }
  protos::WasmCodeDesc stored = desc;
  stored.set_vm_compiler(kCacheVersion);
  DiskGuard disk(this, name);
  // The old descriptor goes first: a pair cut short never has one naming other code.
  fs::remove(desc_path, ec);
  // Both paths are in one directory, so the rename swaps the file in one step and readers that
  // opened the old one keep it.
  if (::rename(tmp.c_str(), lib_path.c_str()) != 0) {
    Status st = Errno("rename", tmp);
    fs::remove(tmp, ec);
    return st;
  }
  if (Status st = WriteAll(desc_path, DescToJson(stored), 0600); !st.ok()) {
    // Clears a possibly half-written descriptor together with the library, so the next lookup
    // misses.
    fs::remove_all(dir, ec);
    return st;
  }
  return std::move(*built);
}

bool CodeManager::HasBuild(std::string_view name, const protos::WasmCodeDesc& desc) {
  if (LookupMemCache(name, desc) != nullptr) return true;
  // A refused name has no directory, and it must not be used to form a path.
  if (!CheckName(name).ok()) return false;
  const std::string n(name);
  DiskGuard disk(this, n);
  return LookupDiskCache(n, desc).has_value();
}

bool CodeManager::FailedRecently(std::string_view name, std::string_view digest) {
  utils::MutexLock l(&flights_mu_);
  auto f = failures_.find(FlightKey(std::string(name), std::string(digest)));
  // An expired record counts as no failure and is left for GetExecCode to erase. With a zero
  // back-off the answer is always false.
  return f != failures_.end() && std::chrono::steady_clock::now() - f->second.at < failure_backoff_;
}

void CodeManager::RemoveCode(std::string_view name) {
  {
    // The memory lock is released before the disk lock is taken, so lookups do not wait on file
    // removal. Calls holding the code keep it, and a recorded failure stays in force.
    utils::MutexLock l(&mu_);
    auto it = codes_.find(name);
    if (it != codes_.end()) codes_.erase(it);
  }
  if (!CheckName(name).ok()) return;
  DiskGuard disk(this, std::string(name));
  std::error_code ec;
  fs::remove_all(fs::path(basedir_) / std::string(name), ec);
}

}  // namespace qchain::qvm
