// Network key tools: make the node's network key, show the peer address built from it, and
// convert it between its two file forms.
#include "cmd/client/queries.h"
#include "kernel/network/p2p/key.h"

namespace qchain::client {

// Registers the group and its subcommands. The options write into shared structs while the command
// line is parsed, and each action captures the shared pointer, so the values outlive this function
// and are read when the action runs.
void AddNetURLCommands(Cli& cli) {
  CLI::App* group =
      cli.root().add_subcommand("netURL", "Operate a netURL: gen|get|preview|convert.");
  group->allow_extras();

  auto gen_path = std::make_shared<std::string>("./data/netkeys/");
  CLI::App* gen = group->add_subcommand("gen", "Generate net url for p2p");
  gen->allow_extras();
  gen->add_option("--path", *gen_path, "path to save net url (default is ./data/netkeys/)")
      ->default_str("./data/netkeys/");
  cli.SetAction(gen, [gen_path]() { return network::p2p::GenerateKeyPairWithPath(*gen_path); });

  // This member asks a running node, whereas the others here work from key files on disk.
  AddNetURLGet(cli, group);

  struct Preview {
    std::string ip = "127.0.0.1", ipv6, port = "47101", path = "./data/netkeys/";
  };
  auto pv = std::make_shared<Preview>();
  CLI::App* preview =
      group->add_subcommand("preview", "preview net URL for p2p using given ip, port and key path");
  preview->allow_extras();
  preview->add_option("--ip", pv->ip, "ip address of the p2p node (default is 127.0.0.1)")
      ->default_str("127.0.0.1");
  preview->add_option("--ipv6", pv->ipv6, "ipv6 address of the p2p node");
  preview->add_option("--port", pv->port, "port of the p2p node (default is 47101)")
      ->default_str("47101");
  preview->add_option("--path", pv->path, "path to save net url (default is ./data/netkeys/)")
      ->default_str("./data/netkeys/");
  cli.SetAction(preview, [pv]() -> Status {
    std::string id;
    // A key that cannot be read is reported but does not end the command: id stays empty, so the
    // address printed below ends in "/p2p/".
    auto peer = network::p2p::GetPeerIDFromPath(pv->path);
    if (peer.ok()) {
      id = *peer;
    } else {
      Print("Parse net URL from key path failed, err= " + peer.status().message() + "\n");
    }
    if (!pv->ipv6.empty()) {
      Print("/ip6/" + pv->ipv6 + "/tcp/" + pv->port + "/p2p/" + id + "\n");
    } else {
      Print("/ip4/" + pv->ip + "/tcp/" + pv->port + "/p2p/" + id + "\n");
    }
    return Status();
  });

  struct Convert {
    std::string path = "./data/netkeys", from = "net";
  };
  auto cv = std::make_shared<Convert>();
  CLI::App* convert = group->add_subcommand("convert", "Convert net private key to CA pem format");
  convert->allow_extras();
  convert
      ->add_option("--path", cv->path,
                   "path where net_private.key saved (default is ./data/netkeys)")
      ->default_str("./data/netkeys");
  convert->add_option("--from", cv->from, "net|pem")->default_str("net");
  cli.SetAction(convert, [cv]() -> Status {
    // Exactly "net" selects net to PEM; every other value takes the opposite direction.
    if (cv->from == "net") return network::p2p::GeneratePemKeyFromNetKey(cv->path);
    return network::p2p::GenerateNetKeyFromPemKey(cv->path);
  });
}

}  // namespace qchain::client
