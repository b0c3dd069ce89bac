/*
 * Runs a contract program in a container by sending HTTP requests to a Docker engine through
 * libcurl. Environment variables are parsed into an endpoint once, and the client built from it is
 * shared by the whole process. Its calls go through Request, which does one blocking exchange and
 * hands back the status code and body for the caller to judge. DockerProcess builds the JSON with
 * CreateBody, creates and starts the container, and later stops it and waits for its end. The id_
 * field links these steps: while it is empty, Stop has nothing to do.
 */
#include "bcs/contract/native/docker.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "bcs/contract/native/native.h"

namespace qchain::native {

namespace {

using nlohmann::json;

// The most bytes of one engine reply kept; the replies used here are a few hundred bytes.
constexpr size_t kMaxReply = 1 << 20;
constexpr long kRequestTimeout = 60;  // seconds, for create, start, stop and remove
constexpr long kWaitTimeout = 30;     // seconds, for a container already told to stop

// libcurl may deliver one body in several pieces, so each is appended to the string given as
// CURLOPT_WRITEDATA. A returned count other than len fails the transfer, so an oversized reply
// becomes an error in Request instead of being parsed cut short.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  const size_t len = size * n;
  if (out->size() + len > kMaxReply) return 0;  // ends the transfer with an error
  out->append(data, len);
  return len;
}

// Container ids go into request paths: only the characters an engine's ids and names use.
bool SafeId(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    // The cast matters: isalnum is undefined for negative values, which bytes above 127 become
    // where char is signed.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) {
      return false;
    }
  }
  return true;
}

// Accepts digits, one dot, digits. For "1.41" the dot clears digit and "41" sets it again, so the
// final test passes; "1." ends with digit false, ".1" fails at the dot and "1.4.1" at the second
// dot.
bool SafeVersion(const std::string& v) {
  if (v.empty() || v.size() > 16) return false;
  bool dot = false, digit = false;
  for (char c : v) {
    if (c == '.') {
      if (dot || !digit) return false;
      dot = true;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return dot && digit;
}

std::string Env(const char* (*getenv)(const char*), const char* name) {
  const char* v = getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

Result<DockerEndpoint> DockerEndpointFromEnv(const char* (*getenv)(const char*)) {
  DockerEndpoint ep;
  std::string host = Env(getenv, "DOCKER_HOST");
  if (host.empty()) host = "unix:///var/run/docker.sock";
  const bool tls = !Env(getenv, "DOCKER_TLS_VERIFY").empty();
  if (host.starts_with("unix://")) {
    ep.unix_socket = host.substr(7);
    if (ep.unix_socket.empty()) return Status::Error(kErrDocker, "empty unix socket path");
    // The host name here just completes the URL; the connection itself goes to the socket path
    // that Request sets.
    ep.base_url = "http://localhost";
  } else if (host.starts_with("tcp://")) {
    std::string addr = host.substr(6);
    while (!addr.empty() && addr.back() == '/') addr.pop_back();
    // Request appends the version and path directly to this text, so a slash, query, fragment or
    // user part inside it would change the meaning of the URL. Trailing slashes are already gone.
    if (addr.empty() || addr.find_first_of("/?#@ ") != std::string::npos) {
      return Status::Error(kErrDocker, "bad DOCKER_HOST " + host);
    }
    ep.base_url = (tls ? "https://" : "http://") + addr;
  } else {
    return Status::Error(kErrDocker, "unsupported DOCKER_HOST " + host);
  }
  if (tls) {
    std::string dir = Env(getenv, "DOCKER_CERT_PATH");
    if (dir.empty()) dir = Env(getenv, "HOME") + "/.docker";
    ep.ca_file = dir + "/ca.pem";
    ep.cert_file = dir + "/cert.pem";
    ep.key_file = dir + "/key.pem";
  }
  ep.api_version = Env(getenv, "DOCKER_API_VERSION");
  if (!ep.api_version.empty() && !SafeVersion(ep.api_version)) {
    return Status::Error(kErrDocker, "bad DOCKER_API_VERSION " + ep.api_version);
  }
  return ep;
}

DockerClient::DockerClient(DockerEndpoint ep) : ep_(std::move(ep)) {
  static std::once_flag once;
  // The flag is static, so libcurl's global setup runs once however many clients are made, and
  // before a client opens its first handle.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<DockerClient::Reply> DockerClient::Request(const std::string& method,
                                                  const std::string& path, const std::string* body,
                                                  long timeout_seconds) const {
  CURL* c = curl_easy_init();
  if (c == nullptr) return Status::Error(kErrDocker, "curl init failed");
  std::string url = ep_.base_url;
  if (!ep_.api_version.empty()) url += "/v" + ep_.api_version;
  url += path;
  Reply reply;
  curl_slist* headers = nullptr;
  // Zeroed so that the code after the transfer can tell whether libcurl wrote a message, and fall
  // back to the generic text if not.
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  // Keeps libcurl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // never through a proxy of the node's environment
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  // Replaces just the method word; whether a body is sent depends on the POSTFIELDS options below.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!ep_.unix_socket.empty())
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, ep_.unix_socket.c_str());
  if (!ep_.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ep_.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_SSLCERT, ep_.cert_file.c_str());
    curl_easy_setopt(c, CURLOPT_SSLKEY, ep_.key_file.c_str());
  }
  if (body != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying the data, so the caller's string must live until
    // curl_easy_perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  } else if (method == "POST") {
    // Start, stop and wait send no body; the empty field gives the POST an explicit length of
    // zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  }
  CURLcode rc = curl_easy_perform(c);
  // Has to come before the cleanup frees the handle. The code stays 0 when no response arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  // Transport failures end here. An HTTP 404 or 500 is returned as an ordinary Reply, because
  // callers differ in the codes they accept.
  if (rc != CURLE_OK) {
    std::string why = err[0] != '\0' ? err : curl_easy_strerror(rc);
    return Status::Error(kErrDocker, method + " " + path + ": " + why);
  }
  return reply;
}

Status DockerClient::ReplyError(const Reply& r) {
  std::string message;
  // With exceptions off, text that is not JSON gives a discarded value, which is no object, so the
  // first 512 bytes of the raw body serve as the message.
  json j = json::parse(r.body, nullptr, false);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) {
    message = j["message"].get<std::string>();
  } else {
    message = r.body.substr(0, 512);
  }
  return Status::Coded(kErrDocker, "Error response from daemon: " + message + " (status " +
                                       std::to_string(r.code) + ")");
}

Result<std::string> DockerClient::CreateContainer(std::string_view body) {
  const std::string text(body);
  QC_ASSIGN_OR_RETURN(Reply r, Request("POST", "/containers/create", &text, kRequestTimeout));
  if (r.code != 201 && r.code != 200) return ReplyError(r);
  json j = json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.contains("Id") || !j["Id"].is_string()) {
    return Status::Error(kErrDocker, "create container: no id in the reply");
  }
  std::string id = j["Id"].get<std::string>();
  // Checked at the source, so DockerProcess does not store an id that the later calls would
  // refuse.
  if (!SafeId(id)) return Status::Error(kErrDocker, "create container: bad id in the reply");
  return id;
}

Status DockerClient::StartContainer(const std::string& id) {
  if (!SafeId(id)) return Status::Error(kErrDocker, "bad container id");
  QC_ASSIGN_OR_RETURN(Reply r,
                      Request("POST", "/containers/" + id + "/start", nullptr, kRequestTimeout));
  // 304 means the container was already started, which counts as success.
  if (r.code != 204 && r.code != 304 && r.code != 200) return ReplyError(r);
  return Status::OK();
}

Status DockerClient::StopContainer(const std::string& id, int seconds) {
  if (!SafeId(id)) return Status::Error(kErrDocker, "bad container id");
  // The engine may answer only once the container has ended, so the grace period is added to the
  // request limit: 10 seconds of grace give 70 in all.
  QC_ASSIGN_OR_RETURN(
      Reply r, Request("POST", "/containers/" + id + "/stop?t=" + std::to_string(seconds), nullptr,
                       kRequestTimeout + seconds));
  if (r.code != 204 && r.code != 304 && r.code != 200) return ReplyError(r);
  return Status::OK();
}

// A non-zero exit code is still a successful result; an error means that the code could not be
// learned.
Result<int64_t> DockerClient::WaitContainer(const std::string& id) {
  if (!SafeId(id)) return Status::Error(kErrDocker, "bad container id");
  QC_ASSIGN_OR_RETURN(Reply r,
                      Request("POST", "/containers/" + id + "/wait", nullptr, kWaitTimeout));
  if (r.code != 200) return ReplyError(r);
  json j = json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.contains("StatusCode") || !j["StatusCode"].is_number_integer()) {
    return Status::Error(kErrDocker, "wait container: no status code in the reply");
  }
  return j["StatusCode"].get<int64_t>();
}

Status DockerClient::RemoveContainer(const std::string& id) {
  if (!SafeId(id)) return Status::Error(kErrDocker, "bad container id");
  QC_ASSIGN_OR_RETURN(
      Reply r, Request("DELETE", "/containers/" + id + "?force=1", nullptr, kRequestTimeout));
  // 404 counts as success, since the container is gone either way.
  if (r.code != 204 && r.code != 200 && r.code != 404) return ReplyError(r);
  return Status::OK();
}

Result<std::shared_ptr<DockerClient>> GetDockerClient() {
  // The static is initialized once, even with several threads arriving together, so later changes
  // to the environment have no effect.
  static const Result<std::shared_ptr<DockerClient>> client =
      []() -> Result<std::shared_ptr<DockerClient>> {
    QC_ASSIGN_OR_RETURN(DockerEndpoint ep, DockerEndpointFromEnv([](const char* n) -> const char* {
                          return std::getenv(n);
                        }));
    return std::make_shared<DockerClient>(std::move(ep));
  }();
  return client;
}

Result<std::string> DockerProcess::CreateBody(const ProgramSpec& spec,
                                              const contract::NativeDockerConfig& cfg,
                                              unsigned uid, unsigned gid) {
  QC_ASSIGN_OR_RETURN(int64_t memory, ParseMemorySize(cfg.memory));
  const double cpus = static_cast<double>(cfg.cpus);
  // NaN would pass both comparisons, hence isfinite. The upper bound keeps the product below in
  // range: 1e6 CPUs give 1e15, well within int64_t.
  if (!std::isfinite(cpus) || cpus < 0 || cpus > 1e6) {
    return Status::Error(kErrDocker, "bad cpus " + std::to_string(cpus));
  }
  json body;
  body["Image"] = cfg.image_name;
  body["Cmd"] = spec.argv;
  body["Env"] = spec.envs;
  body["User"] = std::to_string(uid) + ":" + std::to_string(gid);
  body["WorkingDir"] = spec.dir;
  body["Volumes"] = json::object({{spec.dir, json::object()}});
  json host;
  host["NetworkMode"] = "host";
  // This is why Stop sends no remove request after the container ends.
  host["AutoRemove"] = true;
  host["Binds"] = json::array({spec.dir + ":" + spec.dir});
  host["Memory"] = memory;
  // A number of CPUs is a quota of CPU time: NanoCpus is CPUs in billionths (0: no limit).
  host["NanoCpus"] = static_cast<int64_t>(cpus * 1e9);
  body["HostConfig"] = std::move(host);
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A destructor cannot report a failure, so the result is dropped. After a successful Stop this
// does nothing.
DockerProcess::~DockerProcess() { (void)Stop(kStopTimeout); }

Status DockerProcess::Start() {
  QC_ASSIGN_OR_RETURN(auto client, GetDockerClient());
  QC_ASSIGN_OR_RETURN(std::string body, CreateBody(spec_, cfg_, getuid(), getgid()));
  QC_ASSIGN_OR_RETURN(std::string id, client->CreateContainer(body));
  log_->Info("create container success", "id", id);
  // Set before the start request, so from here on the object is responsible for the container.
  id_ = id;
  Status st = client->StartContainer(id_);
  if (!st.ok()) {
    // Created but never started: the engine does not remove it by itself.
    (void)client->RemoveContainer(id_);
    // Without this the destructor would try to stop the container just removed.
    id_.clear();
    return st;
  }
  log_->Info("start container success", "id", id_);
  return Status::OK();
}

// The result of the wait is ignored: with AutoRemove the engine may have deleted the container
// before the wait request reaches it.
Status DockerProcess::Stop(std::chrono::milliseconds timeout) {
  if (id_.empty()) return Status::OK();
  QC_ASSIGN_OR_RETURN(auto client, GetDockerClient());
  // The cast drops fractions, so 1500 ms becomes 1 and 300 ms becomes 0, which is raised to 1 to
  // leave the program some time to end.
  const int seconds = static_cast<int>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  // On failure id_ stays set, so a later Stop or the destructor tries again.
  QC_RETURN_IF_ERROR(client->StopContainer(id_, seconds));
  log_->Info("stop container success", "id", id_);
  (void)client->WaitContainer(id_);
  log_->Info("wait container success", "id", id_);
  id_.clear();
  return Status::OK();
}

}  // namespace qchain::native
