// The client's spine: root options, the configuration file, the one node connection, and how
// commands are declared and run. One command runs per process; every message goes to standard
// output and a failure ends the process with status 255.
#pragma once

#include <grpcpp/grpcpp.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/config/config.h"
#include "lib/utils/status.h"
#include "service/pb/event.grpc.pb.h"
#include "service/pb/qchain.grpc.pb.h"

namespace qchain::client {

struct TLSOptions {
  std::string cert;    // CA certificate file (PEM) that signs the node's certificate
  std::string server;  // name the node's certificate must carry; empty: the host name
  bool enable = false;
  static void Bind(config::Binder<TLSOptions>& b);
};

struct ComplianceCheckConfig {
  bool is_need_compliance_check = false;
  bool is_need_compliance_check_fee = true;
  int64_t endorse_service_fee = 400;
  std::string endorse_service_fee_addr;
  std::string endorse_service_addr;  // the endorser account of the deployment
  static void Bind(config::Binder<ComplianceCheckConfig>& b);
};

struct RootOptions {
  std::string host = "127.0.0.1:37101";
  std::string name = "qovar";
  std::string keys = "./data/keys";
  std::string crypto = "default";
  std::string config;
  TLSOptions tls;
  std::string endorse_service_host = "127.0.0.1:8848";
  ComplianceCheckConfig compliance_check;
  std::string min_new_chain_amount = "100";
  static void Bind(config::Binder<RootOptions>& b);
};

// Loads `file` into `opts`; a missing file leaves the defaults.
Status LoadConfig(const std::string& file, RootOptions* opts);

class Cli;
// A command's action; runs after the configuration is loaded and the node connection is made.
using Action = std::function<Status()>;

class Cli {
 public:
  Cli();
  // Parses argv, runs the selected command and returns the process's exit status.
  int Run(int argc, char** argv);

  RootOptions& options() { return opts_; }
  CLI::App& root() { return root_; }
  pb::Qchain::Stub& node();
  pb::EventService::Stub& events();

  // Declares `sub` runnable with `action`; groups are commands without an action.
  void SetAction(CLI::App* sub, Action action);

 private:
  Status Init();
  Status Connect();

  CLI::App root_;
  RootOptions opts_;
  std::string conf_file_ = "./conf/qchain-cli.yaml";
  std::string flag_host_, flag_name_, flag_keys_, flag_crypto_;
  CLI::Option* opt_host_ = nullptr;
  CLI::Option* opt_name_ = nullptr;
  CLI::Option* opt_keys_ = nullptr;
  CLI::Option* opt_crypto_ = nullptr;
  std::vector<std::pair<CLI::App*, Action>> actions_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::Qchain::Stub> node_;
  std::unique_ptr<pb::EventService::Stub> events_;
};

// Every command family adds itself to the root, in the order of the command tree.
void AddAccountCommands(Cli& cli);
void AddAclCommands(Cli& cli);
void AddBlockCommand(Cli& cli);
void AddConsensusCommands(Cli& cli);
void AddContractCommands(Cli& cli);
void AddEvmCommands(Cli& cli);
void AddGovernTokenCommands(Cli& cli);
void AddMultisigCommands(Cli& cli);
void AddNativeCommands(Cli& cli);
void AddNetURLCommands(Cli& cli);
void AddProposalCommands(Cli& cli);
void AddStatusCommand(Cli& cli);
void AddTransferCommand(Cli& cli);
void AddTxCommands(Cli& cli);
void AddUtxoCommands(Cli& cli);
void AddVoteCommand(Cli& cli);
void AddWasmCommands(Cli& cli);
void AddWatchCommand(Cli& cli);
void AddQkernelCommands(Cli& cli);

// Helpers shared by the commands.
// A connection to `host` under the client's TLS settings, replies up to 64 MiB - 1.
Result<std::shared_ptr<grpc::Channel>> MakeChannel(const std::string& host, const TLSOptions& tls);
std::string Trim(std::string_view s);
// The whole content of a file.
Result<std::string> ReadWholeFile(const std::string& path);
// Reads a key file of a key directory ("address", "public.key", "private.key"), trimmed.
Result<std::string> ReadKeyFile(const std::string& dir, const std::string& name);
// Writes `data` to `path` with `mode` whatever the umask (the file is replaced).
Status WriteFileMode(const std::string& path, std::string_view data, unsigned mode);
void Print(std::string_view text);
// A fresh request header.
pb::Header NewHeader();

}  // namespace qchain::client
