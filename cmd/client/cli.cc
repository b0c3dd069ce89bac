/*
 * Turns a command line into one run of a client command. The constructor declares the root flags
 * and has the command families add their sub-commands, whose actions collect in a list. Run parses
 * argv, finds the deepest selected sub-command and either prints help or calls Init, which layers
 * defaults, configuration file and flags into the options and then makes the gRPC channel, before
 * the action runs. The stubs behind node() and events() do not exist until then, so actions may
 * use them but registration code may not.
 */
#include "cmd/client/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cmd/version/version.h"
#include "lib/utils/utils.h"

namespace qchain::client {

void TLSOptions::Bind(config::Binder<TLSOptions>& b) {
  b.Field("cert", &TLSOptions::cert);
  b.Field("server", &TLSOptions::server);
  b.Field("enable", &TLSOptions::enable);
}

void ComplianceCheckConfig::Bind(config::Binder<ComplianceCheckConfig>& b) {
  b.Field("isNeedComplianceCheck", &ComplianceCheckConfig::is_need_compliance_check);
  b.Field("isNeedComplianceCheckFee", &ComplianceCheckConfig::is_need_compliance_check_fee);
  b.Field("complianceCheckEndorseServiceFee", &ComplianceCheckConfig::endorse_service_fee);
  b.Field("complianceCheckEndorseServiceFeeAddr", &ComplianceCheckConfig::endorse_service_fee_addr);
  b.Field("complianceCheckEndorseServiceAddr", &ComplianceCheckConfig::endorse_service_addr);
}

void RootOptions::Bind(config::Binder<RootOptions>& b) {
  b.Field("host", &RootOptions::host);
  b.Field("name", &RootOptions::name);
  b.Field("keys", &RootOptions::keys);
  b.Field("crypto", &RootOptions::crypto);
  b.Field("config", &RootOptions::config);
  b.Field("tls", &RootOptions::tls);
  b.Field("endorseServiceHost", &RootOptions::endorse_service_host);
  b.Field("complianceCheck", &RootOptions::compliance_check);
  b.Field("minNewChainAmount", &RootOptions::min_new_chain_amount);
}

// Tests the path with stat first, so that ENOENT counts as success with `opts` untouched while
// another failure, such as a directory that may not be searched, is an error. A load failure is
// printed here and also returned, so Run reports it again.
Status LoadConfig(const std::string& file, RootOptions* opts) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status();
    return Status::Error(std::string("stat ") + file + ": " + std::strerror(errno));
  }
  Status loaded = config::LoadFile(file, opts);
  if (!loaded.ok()) {
    // A value that does not fit its field is a filling error; anything else a reading one.
    if (loaded.Is(config::kErrConvert)) {
      Print("Unmarshal config from file error! error:" + loaded.message());
    }
    Print("loadConfigFile error:" + loaded.message());
  }
  return loaded;
}

// Narrows [b, e) from both ends and copies the rest: " ab\n" ends with b = 1 and e = 3 and gives
// "ab"; all white space gives an empty string. std::isspace is undefined for most negative values,
// hence the casts.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// An empty file is a success with an empty string: the insertion then fails on `ss`, whose state
// is not tested.
Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Status::Error("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

Result<std::string> ReadKeyFile(const std::string& dir, const std::string& name) {
  QC_ASSIGN_OR_RETURN(std::string text, ReadWholeFile(dir + "/" + name));
  return Trim(text);
}

Status WriteFileMode(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Status::Error("open " + path + ": " + std::strerror(errno));
  // open applies the umask, and uses `mode` just for a file it creates; fchmod sets the exact bits
  // in both cases, before data is written.
  bool ok = ::fchmod(fd, mode) == 0;
  size_t off = 0;
  // write may take part of the data, so `off` advances by what was taken; a call interrupted by a
  // signal is repeated. Empty data skips the loop and leaves an empty file.
  while (ok && off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      off += static_cast<size_t>(n);
  }
  // Saved before close, which may overwrite errno. A close error counts when nothing failed
  // earlier, since it can report a delayed write failure.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return Status::Error("write " + path + ": " + std::strerror(err));
  return Status();
}

void Print(std::string_view text) { std::cout << text << std::flush; }

pb::Header NewHeader() {
  pb::Header h;
  h.set_logid(utils::GenLogId());
  return h;
}

// The flags are bound to flag_* variables and not to opts_, and the Option pointers are kept, so
// that Init can tell a flag that was given from one left out.
Cli::Cli() : root_("", "qchain-cli") {
  root_.name("qchain-cli");
  root_.set_version_flag("-v,--version",
                         std::string("qchain-cli version ") + cmd::kVersion + "-" +
                             cmd::kCommitID + " " + cmd::kBuildTime);
  // default_str sets the text shown in the help; the path used without -C is the initial value of
  // conf_file_.
  root_.add_option("-C,--conf", conf_file_, "client config file")->default_str(conf_file_);
  opt_host_ = root_.add_option("-H,--host", flag_host_, "server node ip:port")
                  ->default_str("127.0.0.1:37101");
  opt_name_ = root_.add_option("--name", flag_name_, "block chain name")->default_str("qovar");
  opt_keys_ =
      root_.add_option("--keys", flag_keys_, "directory of keys")->default_str("./data/keys");
  opt_crypto_ = root_.add_option("--crypto", flag_crypto_, "crypto type")->default_str("default");
  root_.require_subcommand(0, 1);
  // The root's flags are persistent: sub-commands pass the ones they do not know up.
  root_.fallthrough();
  AddAccountCommands(*this);
  AddAclCommands(*this);
  AddBlockCommand(*this);
  AddConsensusCommands(*this);
  AddContractCommands(*this);
  AddEvmCommands(*this);
  AddGovernTokenCommands(*this);
  AddMultisigCommands(*this);
  AddNativeCommands(*this);
  AddNetURLCommands(*this);
  AddProposalCommands(*this);
  AddStatusCommand(*this);
  AddTransferCommand(*this);
  AddTxCommands(*this);
  AddUtxoCommands(*this);
  AddVoteCommand(*this);
  AddWasmCommands(*this);
  AddWatchCommand(*this);
  AddQkernelCommands(*this);
}

// Run takes the last match in the list, so a second call for the same `sub` replaces the earlier
// action.
void Cli::SetAction(CLI::App* sub, Action action) { actions_.emplace_back(sub, std::move(action)); }

pb::Qchain::Stub& Cli::node() { return *node_; }
pb::EventService::Stub& Cli::events() { return *events_; }

// Later layers win: built-in defaults, then the file, then flags. With name "qovar" built in, "a"
// in the file and --name b, the result is "b". Connect comes last because it needs the final host
// and TLS settings.
Status Cli::Init() {
  opts_ = RootOptions{};
  if (Status st = LoadConfig(conf_file_, &opts_); !st.ok()) {
    return Status::Error("load client config failed.config:" + conf_file_ + " err:" + st.message());
  }
  if (opt_host_->count() > 0) opts_.host = flag_host_;
  if (opt_name_->count() > 0) opts_.name = flag_name_;
  if (opt_keys_->count() > 0) opts_.keys = flag_keys_;
  if (opt_crypto_->count() > 0) opts_.crypto = flag_crypto_;
  // gRPC connects lazily: an unreachable node does not fail here but at the first call.
  if (Status st = Connect(); !st.ok()) {
    return Status::Error("init qchain client failed.err:" + st.message());
  }
  return Status();
}

Result<std::shared_ptr<grpc::Channel>> MakeChannel(const std::string& host, const TLSOptions& tls) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(0x3FFFFFF);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (tls.enable) {
    // `cert` names the CA certificate file, or a TLS directory laid out as the node's: the CA
    // in "cert.crt" (or "cacert.pem"), and the client's own chain "key.pem" (or "cert.pem")
    // with "private.key" for nodes that require a client certificate.
    grpc::SslCredentialsOptions ssl;
    auto read = [](const std::string& path, std::string* out) {
      std::ifstream in(path, std::ios::binary);
      if (!in) return false;
      std::stringstream ss;
      ss << in.rdbuf();
      *out = ss.str();
      return true;
    };
    const std::string& cert = tls.cert;
    struct stat st;
    // A path that is not a directory is read as the CA file itself; with an empty `cert` no roots
    // are set and gRPC uses its default ones.
    if (!cert.empty() && ::stat(cert.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (!read(cert + "/cert.crt", &ssl.pem_root_certs) &&
          !read(cert + "/cacert.pem", &ssl.pem_root_certs)) {
        return Status::Error("read tls ca certificate in " + cert + ": " + std::strerror(errno));
      }
      std::string chain, key;
      // The client certificate is optional: unless both a chain and the key can be opened, neither
      // is set and the channel presents none.
      if ((read(cert + "/key.pem", &chain) || read(cert + "/cert.pem", &chain)) &&
          read(cert + "/private.key", &key)) {
        ssl.pem_cert_chain = chain;
        ssl.pem_private_key = key;
      }
    } else if (!cert.empty() && !read(cert, &ssl.pem_root_certs)) {
      return Status::Error("read tls cert " + cert + ": " + std::strerror(errno));
    }
    if (!tls.server.empty()) args.SetSslTargetNameOverride(tls.server);
    creds = grpc::SslCredentials(ssl);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(host, creds, args);
  if (!channel) return Status::Error("cannot make a channel to " + host);
  return channel;
}

Status Cli::Connect() {
  QC_ASSIGN_OR_RETURN(channel_, MakeChannel(opts_.host, opts_.tls));
  node_ = pb::Qchain::NewStub(channel_);
  events_ = pb::EventService::NewStub(channel_);
  return Status();
}

namespace {

// The deepest sub-command the user selected.
CLI::App* Selected(CLI::App* app) {
  for (CLI::App* sub : app->get_subcommands()) {
    if (sub->parsed()) return Selected(sub);
  }
  return app;
}

}  // namespace

int Cli::Run(int argc, char** argv) {
  try {
    root_.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    CLI::App* sel = Selected(&root_);
    Print(sel->help());
    return 0;
  } catch (const CLI::CallForVersion&) {
    Print(root_.version() + "\n");
    return 0;
  } catch (const CLI::ParseError& e) {
    // A word after a group that names none of its commands: the group's help.
    CLI::App* sel = Selected(&root_);
    bool runnable = false;
    // Extra words after a runnable command, or with no command selected, are a usage error and end
    // with 255; after a group they give its help and 0.
    for (auto& [app, act] : actions_) runnable = runnable || app == sel;
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr && sel != &root_ && !runnable) {
      Print(sel->help());
      return 0;
    }
    Print(std::string(e.what()) + "\n");
    return 255;
  }
  CLI::App* sel = Selected(&root_);
  Action* action = nullptr;
  // `action` points into actions_, so the list must not grow while the action runs.
  for (auto& [app, act] : actions_) {
    if (app == sel) action = &act;
  }
  if (action == nullptr) {
    // A group (or the root) without a runnable sub-command: its help.
    Print(sel->help());
    return 0;
  }
  // Comes after the help and version exits above, so those work without a readable configuration
  // file.
  if (Status st = Init(); !st.ok()) {
    Print(st.message() + "\n");
    return 255;
  }
  Status st;
  try {
    st = (*action)();
  } catch (const std::exception& e) {
    st = Status::Error(e.what());
  }
  if (!st.ok()) {
    Print(st.message() + "\n");
    return 255;
  }
  return 0;
}

}  // namespace qchain::client
