/*
 * Builds the CLI11 command tree, parses the arguments and turns the outcome into the process's
 * exit status. Parsing only fills option variables; the work starts after parse returns, with
 * startup and version handled directly and the tool commands through a list of command and action
 * pairs, filled by their registration functions through the add callback. A command group has no
 * action, so naming it alone falls through to a search for the innermost named command, whose help
 * is printed.
 */
#include "cmd/qchain/commands.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "cmd/qchain/startup.h"
#include "cmd/qchain/tools.h"
#include "cmd/version/version.h"
#include "lib/utils/utils.h"

namespace qchain::cmd {

namespace {

constexpr char kDesc[] = "qchain is a blockchain network building service.";
constexpr char kExample[] = "qchain startup --conf /home/rd/qchain/conf/env.yaml";

int Fail(const std::string& err) {
  std::fprintf(stderr, "%s start service failed.err:%s\n", utils::LocalDateTime().c_str(),
               err.c_str());
  return 1;
}

}  // namespace

void PrintVersion() {
  std::printf("%s-%s %s\n", kVersion, kCommitID, kBuildTime);
  std::fflush(stdout);
}

int Main(int argc, char** argv, const rpc::RpcServOptions& opts) {
  CLI::App app(kDesc, "qchain");
  app.footer(std::string("Usage:\n  qchain <command> [arguments]\n\nExamples:\n  ") + kExample);
  app.set_help_flag("-h,--help", "help for qchain");
  bool show_version = false;
  app.add_flag("--version", show_version, "version for qchain");

  std::string conf;
  CLI::App* startup = app.add_subcommand("startup", "Start up the blockchain node service.");
  startup->footer(std::string("Examples:\n  ") + kExample);
  startup->add_option("-c,--conf", conf, "engine environment config file path");
  CLI::App* version = app.add_subcommand("version", "View process version information.");
  version->footer("Examples:\n  qchain version");

  std::vector<std::pair<CLI::App*, ToolAction>> tools;
  AddAction add = [&tools](CLI::App* c, ToolAction f) { tools.emplace_back(c, std::move(f)); };
  AddCreateChainCommand(app, add);
  AddPruneLedgerCommand(app, add);
  AddOfflineQueryCommand(app, add);

  try {
    // CallForHelp and ExtrasError both derive from ParseError, so their handlers must stand before
    // the general one to be reached.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::printf("%s", app.help().c_str());
    return 0;
  } catch (const CLI::ExtrasError& e) {
    // The first word that names no command.
    if (app.get_subcommands().empty() && argc > 1) {
      return Fail(std::string("unknown command \"") + argv[1] + "\" for \"qchain\"");
    }
    return Fail(e.what());
  } catch (const CLI::ParseError& e) {
    return Fail(e.what());
  }

  // With a command on the line the flag is ignored and the command runs.
  if (show_version && app.get_subcommands().empty()) {
    PrintVersion();
    return 0;
  }
  if (startup->parsed()) {
    Status st = StartupQchain(conf, opts);
    return st.ok() ? 0 : Fail(st.message());
  }
  if (version->parsed()) {
    PrintVersion();
    return 0;
  }
  for (auto& [tool, action] : tools) {
    if (!tool->parsed()) continue;
    Status st = action();
    if (st.ok()) return 0;
    // Tool errors bypass Fail, whose text speaks of starting the service.
    std::fprintf(stderr, "Error: %s\n", st.message().c_str());
    return 1;
  }
  // A group given without one of its commands: its help.
  for (CLI::App* sub = &app; sub != nullptr;) {
    CLI::App* next = nullptr;
    // get_subcommands gives the commands found on the line, not those defined. For "qchain
    // offlineQuery tx" sub moves from the root to offlineQuery to tx, where next stays null and
    // tx's help is printed.
    for (CLI::App* c : sub->get_subcommands()) next = c;
    if (next == nullptr) {
      if (sub != &app) {
        std::printf("%s", sub->help().c_str());
        return 0;
      }
      break;
    }
    sub = next;
  }
  // No command: the help text.
  std::printf("%s", app.help().c_str());
  return 0;
}

}  // namespace qchain::cmd
