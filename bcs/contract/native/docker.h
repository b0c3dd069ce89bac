// Contract programs in containers: a small client of the Docker Engine API (create, start,
// stop, wait and remove a container) over libcurl, and the Process that runs a program in a
// container sharing the host's network.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bcs/contract/native/process.h"
#include "kernel/contract/contract.h"

namespace qchain::native {

// Where the engine is, from DOCKER_HOST ("unix:///path", the default
// "unix:///var/run/docker.sock", or "tcp://host:port"), DOCKER_TLS_VERIFY (non-empty: HTTPS
// with the peer checked against "ca.pem" and "cert.pem"/"key.pem" as the client's),
// DOCKER_CERT_PATH (the folder of those files, default "$HOME/.docker") and DOCKER_API_VERSION
// ("1.41": every path is prefixed "/v1.41"; empty: the engine's own).
struct DockerEndpoint {
  std::string unix_socket;  // empty for TCP
  std::string base_url;     // "http://localhost", "https://host:2376"
  std::string ca_file, cert_file, key_file;
  std::string api_version;
};

// `getenv` reads one variable (null when unset).
Result<DockerEndpoint> DockerEndpointFromEnv(const char* (*getenv)(const char*));

// Thread-safe; each request is one HTTP exchange of its own.
class DockerClient {
 public:
  explicit DockerClient(DockerEndpoint ep);

  // The new container's id; `body` is the request's JSON text.
  Result<std::string> CreateContainer(std::string_view body);
  Status StartContainer(const std::string& id);
  // Stops the container, killing it `seconds` after the stop signal.
  Status StopContainer(const std::string& id, int seconds);
  // Waits for the container to end; its exit code.
  Result<int64_t> WaitContainer(const std::string& id);
  Status RemoveContainer(const std::string& id);

  const DockerEndpoint& endpoint() const { return ep_; }

 private:
  struct Reply {
    long code = 0;
    std::string body;
  };
  Result<Reply> Request(const std::string& method, const std::string& path, const std::string* body,
                        long timeout_seconds) const;
  // An error for a reply outside 2xx: "Error response from daemon: <message>".
  static Status ReplyError(const Reply& r);

  const DockerEndpoint ep_;
};

// The process's client, made once from the environment on first use; a failure to make it is
// answered to this and every later request.
Result<std::shared_ptr<DockerClient>> GetDockerClient();

// A program in a container of the configured image: the command and the contract variables
// (nothing of the node's environment), run as the node's user and group, in the contract
// directory bound at the same path, on the host's network, removed by the engine when it ends.
class DockerProcess : public Process {
 public:
  DockerProcess(ProgramSpec spec, contract::NativeDockerConfig cfg,
                std::shared_ptr<logs::Logger> log)
      : spec_(std::move(spec)), cfg_(std::move(cfg)), log_(std::move(log)) {}
  ~DockerProcess() override;
  Status Start() override;
  Status Stop(std::chrono::milliseconds timeout) override;

  // The create request's JSON text for `spec` under `cfg`, run as uid:gid (compact, members in
  // ascending order); fails on a bad Memory or Cpus.
  static Result<std::string> CreateBody(const ProgramSpec& spec,
                                        const contract::NativeDockerConfig& cfg, unsigned uid,
                                        unsigned gid);

 private:
  ProgramSpec spec_;
  contract::NativeDockerConfig cfg_;
  std::shared_ptr<logs::Logger> log_;
  std::string id_;
};

}  // namespace qchain::native
