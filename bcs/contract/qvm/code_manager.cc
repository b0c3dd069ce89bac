#include "bcs/contract/qvm/code_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "lib/utils/base64.h"
#include "lib/utils/mutex.h"

namespace qchain::qvm {
namespace fs = std::filesystem;

namespace {

Status Errno(const std::string& what, const std::string& path) {
  return Status::Error(what + " " + path + ": " + std::strerror(errno));
}

Status MkdirAll(const std::string& path, fs::perms mode) {
  std::error_code ec;
  fs::path p(path);
  fs::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (fs::exists(cur, ec)) continue;
    if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return Errno("mkdir", cur.string());
    }
  }
  return Status::OK();
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !fs::is_directory(path, ec);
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
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Status st = Errno("write", path);
      ::close(fd);
      return st;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Errno("close", path);
  return Status::OK();
}

// Contract names are path components here: refuse anything the name rule does not allow.
Status CheckName(std::string_view name) {
  if (!contract::ValidContractName(name).ok()) {
    return Status::Error("bad contract name for code cache: " + std::string(name));
  }
  return Status::OK();
}

}  // namespace

std::string DescToJson(const protos::WasmCodeDesc& d) {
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
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  protos::WasmCodeDesc d;
  auto str = [&](const char* key, std::string* out) -> bool {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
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
                                                      MakeExecCodeFunc make_exec) {
  std::unique_ptr<CodeManager> m(new CodeManager());
  m->basedir_ = std::move(basedir);
  m->rundir_ = (fs::path(m->basedir_) / "var" / "run").string();
  m->cachedir_ = (fs::path(m->basedir_) / "var" / "cache").string();
  m->compile_ = std::move(compile);
  m->make_exec_ = std::move(make_exec);
  std::error_code ec;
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
  if (it == codes_.end() || it->second->desc.digest() != desc.digest()) return nullptr;
  return it->second;
}

Result<std::shared_ptr<const ContractCode>> CodeManager::GetExecCode(
    std::string_view name, contract::bridge::ContractCodeProvider& cp) {
  QC_ASSIGN_OR_RETURN(protos::WasmCodeDesc desc, cp.GetContractCodeDesc(name));
  if (auto hit = LookupMemCache(name, desc)) return hit;
  QC_RETURN_IF_ERROR(CheckName(name));

  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    utils::MutexLock l(&flights_mu_);
    auto it = flights_.find(name);
    if (it == flights_.end()) {
      flight = std::make_shared<Flight>();
      flights_.emplace(std::string(name), flight);
      leader = true;
    } else {
      flight = it->second;
    }
  }
  if (!leader) {
    utils::MutexLock l(&flight->mu);
    while (!flight->done) flight->cv.Wait();
    return flight->result;
  }
  auto result = Build(std::string(name), desc, cp);
  {
    // The key goes before the result is handed out, so a later caller starts a new build.
    utils::MutexLock l(&flights_mu_);
    flights_.erase(std::string(name));
  }
  {
    utils::MutexLock l(&flight->mu);
    flight->result = result;
    flight->done = true;
  }
  flight->cv.SignalAll();
  return result;
}

Result<std::shared_ptr<const ContractCode>> CodeManager::Build(
    const std::string& name, const protos::WasmCodeDesc& desc,
    contract::bridge::ContractCodeProvider& cp) {
  if (auto hit = LookupMemCache(name, desc)) return hit;
  std::string path;
  if (auto cached = LookupDiskCache(name, desc)) {
    path = std::move(*cached);
  } else {
    QC_ASSIGN_OR_RETURN(std::string code, cp.GetContractCode(name));
    QC_ASSIGN_OR_RETURN(path, MakeDiskCache(name, desc, code));
  }
  return MakeMemCache(name, path, desc);
}

std::optional<std::string> CodeManager::LookupDiskCache(const std::string& name,
                                                        const protos::WasmCodeDesc& desc) {
  const std::string dir = (fs::path(basedir_) / name).string();
  const std::string desc_path = dir + "/code.desc";
  const std::string lib_path = dir + "/code.so";
  if (!FileExists(desc_path) || !FileExists(lib_path)) return std::nullopt;
  auto text = ReadAll(desc_path);
  if (!text.ok()) return std::nullopt;
  auto stored = DescFromJson(*text);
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
  compiles_.fetch_add(1);
  QC_RETURN_IF_ERROR(compile_(code, lib_path));
  protos::WasmCodeDesc stored = desc;
  stored.set_vm_compiler(kCacheVersion);
  Status st = WriteAll(dir + "/code.desc", DescToJson(stored), 0600);
  if (!st.ok()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return st;
  }
  return lib_path;
}

Result<std::shared_ptr<const ContractCode>> CodeManager::MakeMemCache(
    const std::string& name, const std::string& path, const protos::WasmCodeDesc& desc) {
  utils::MutexLock l(&mu_);
  thread_local std::mt19937 rng(std::random_device{}());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string copy =
      rundir_ + "/" + name + "-" + std::to_string(ns) + "-" + std::to_string(rng() % 10000) + ".so";
  QC_ASSIGN_OR_RETURN(std::string bytes, ReadAll(path));
  QC_RETURN_IF_ERROR(WriteAll(copy, bytes, 0700));
  loads_.fetch_add(1);
  QC_ASSIGN_OR_RETURN(std::shared_ptr<exec::Code> code, make_exec_(copy));
  auto entry = std::make_shared<ContractCode>();
  entry->contract_name = name;
  entry->exec_code = std::move(code);
  entry->desc = desc;
  codes_[name] = entry;
  return std::shared_ptr<const ContractCode>(std::move(entry));
}

void CodeManager::RemoveCode(std::string_view name) {
  utils::MutexLock l(&mu_);
  codes_.erase(std::string(name));
  if (!CheckName(name).ok()) return;
  std::error_code ec;
  fs::remove_all(fs::path(basedir_) / std::string(name), ec);
}

}  // namespace qchain::qvm
