// Key directories and contract accounts: newkeys, restore and decrypt work offline; new creates
// a contract account through "$acl" NewAccount.
#include "crypto/core/account/account.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cmd/client/comm_trans.h"
#include "cmd/client/queries.h"
#include "crypto/core/hdwallet/key/key.h"
#include "lib/crypto/client/registry.h"
#include "lib/json/json.h"
#include "lib/utils/base64.h"
#include "lib/utils/utils.h"

namespace qchain::client {
namespace {

namespace fs = std::filesystem;

// True when stat succeeds. It follows links, so a link whose target is gone counts as absent, and
// so does a path that stat cannot reach.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Makes missing parents too. A directory already there is no error, so callers that need a fresh
// folder test Exists first.
Status MakeDirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Status::Error(ec.message());
  return Status();
}

// A folder for keys: its owner's only, whatever the umask.
Status MakeKeyDir(const std::string& path) {
  // The mode given at creation is cut by the umask, so the chmod follows as its own step. It
  // touches the last folder of the path; parents made on the way keep their usual mode.
  QC_RETURN_IF_ERROR(MakeDirs(path));
  if (::chmod(path.c_str(), 0700) != 0) {
    return Status::Error("chmod " + path + ": " + std::strerror(errno));
  }
  return Status();
}

// Renames `path` to the first free "<path>.bak", "<path>.bak.1", ...; the new name.
Result<std::string> MoveAside(const std::string& path) {
  // Trailing slashes go first: "keys/" must become "keys.bak", while "keys/.bak" would name a
  // place inside the folder being moved. A lone "/" is left as it is.
  std::string base = path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // 1000 names are tried: i = 0 gives ".bak", i = 1 gives ".bak.1", and the last is ".bak.999".
  for (int i = 0; i < 1000; ++i) {
    std::string to = base + ".bak" + (i == 0 ? "" : "." + std::to_string(i));
    // A rename can replace an existing file or an empty directory without an error, so a taken
    // name is skipped here.
    if (Exists(to)) continue;
    std::error_code ec;
    fs::rename(base, to, ec);
    if (ec) return Status::Error("cannot keep " + base + " as " + to + ": " + ec.message());
    return to;
  }
  return Status::Error("cannot keep " + base + ": too many copies beside it");
}

// Undoes MoveAside after a failure. What stands at `path` is deleted first, since a rename onto a
// folder with content fails. The rename sets `ec` anew, so its outcome alone decides the status.
Status Restore(const std::string& backup, const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  fs::rename(backup, path, ec);
  return ec ? Status::Error(ec.message()) : Status();
}

// Maps the flag to the language number that the mnemonic calls of the crypto client take. The
// match is exact, so "EN" is refused.
Result<int> Language(const std::string& lang) {
  if (lang == "en") return 2;
  if (lang == "zh") return 1;
  return Status::Error("bad lang:" + lang + " use zh|en instead");
}

// The default ACL of a new account: the key's address alone reaches the threshold.
std::string DefaultAcl(const std::string& address) {
  // The address is put between the quotes as it stands, so it must hold no character that JSON
  // escapes. Its weight of 1.0 meets the acceptValue of 1.0 with nobody else signing.
  std::string s;
  s += "\n";
  s += std::string(8, ' ') + "{\n";
  s += std::string(12, ' ') + "\"pm\": {\n";
  s += std::string(16, ' ') + "\"rule\": 1,\n";
  s += std::string(16, ' ') + "\"acceptValue\": 1.0\n";
  s += std::string(12, ' ') + "},\n";
  s += std::string(12, ' ') + "\"aksWeight\": {\n";
  s += std::string(16, ' ') + "\"" + address + "\": 1.0\n";
  s += std::string(12, ' ') + "}\n";
  s += std::string(8, ' ') + "}\n";
  s += std::string(8, ' ');
  return s;
}

// A line typed at a prompt; characters are echoed as "*" when `mask` and standard input is a
// terminal. Without a terminal the line is read from standard input as it is.
Result<std::string> Prompt(const std::string& label, bool mask) {
  Print(label + ": ");
  std::string line;
  if (mask && ::isatty(STDIN_FILENO)) {
    termios old;
    if (::tcgetattr(STDIN_FILENO, &old) != 0) return Status::Error("cannot read the terminal");
    termios raw = old;
    // Without ICANON each key arrives at once instead of after Enter, and without ECHO the
    // terminal does not show it; the loop below can then print a star in its place.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    // A read waits for at least one byte and has no time limit.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    // A failure inside the loop is kept here and the loop left by break, so that the old terminal
    // settings are put back before the return. A direct return would leave the shell without echo.
    Status st;
    for (;;) {
      char c;
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      // With ICANON off, Ctrl-D comes as byte 4 rather than as end of input, so it is tested
      // beside Ctrl-C (3) and a read that gave nothing.
      if (n <= 0 || c == 3 || c == 4) {
        st = Status::Error("^C");
        break;
      }
      if (c == '\n' || c == '\r') break;
      // Terminals send either 127 or 8 for the backspace key. On an empty line nothing is erased,
      // which keeps the label on the screen.
      if (c == 127 || c == 8) {
        if (!line.empty()) {
          line.pop_back();
          // Steps back over the last star, blanks it and steps back again. Stars and erasures both
          // count bytes, so a three-byte UTF-8 character shows three stars.
          Print("\b \b");
        }
        continue;
      }
      line.push_back(c);
      Print("*");
    }
    ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
    Print("\n");
    if (!st.ok()) return st;
    return line;
  }
  // An empty line is a valid answer here; getline fails when the input ends before it gives a
  // single character. A last line without a newline is still accepted.
  if (!std::getline(std::cin, line)) return Status::Error("EOF");
  // Input with CRLF line ends leaves a "\r" that would otherwise become part of the answer.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// For messages that should stay apart from the command's normal output, which Print writes.
void LogStderr(const std::string& msg) {
  std::cerr << utils::LocalDateTime() << " " << msg << "\n";
}

// The action sets an existing folder aside, makes a new one, exports the account into it, and on
// failure deletes the new folder and moves the old one back.
void AddNewkeys(Cli& cli, CLI::App* group) {
  struct Flags {
    std::string output = "./data/keys";
    unsigned strength = 0;
    std::string lang = "zh";
    bool force = false;
  };
  // The options write into these fields while parsing, and the action reads them after this
  // function has returned. The action's shared copy keeps them alive until then; the other
  // commands here do the same.
  auto f = std::make_shared<Flags>();
  CLI::App* cmd =
      group->add_subcommand("newkeys", "Create an address with public key and private key.");
  // Unknown arguments are let through instead of failing the parse.
  cmd->allow_extras();
  CLI::Option* output = cmd->add_option("-o,--output", f->output,
                                         "output directory (default: the client's --keys)");
  // 0 means no mnemonic, and any other value takes the mnemonic road below. The range check makes
  // the later cast to uint8_t lossless.
  cmd->add_option("--strength", f->strength,
                  "using mnemonic with specific strength(easy:1 mid:2 hard:3)")
      ->default_str("0")
      ->check(CLI::Range(0, 255));
  cmd->add_option("--lang", f->lang, "mnemonic language, zh|en")->default_str("zh");
  cmd->add_flag("-f,--force", f->force, "Force override existing account files");
  cli.SetAction(cmd, [&cli, f, output]() -> Status {
    // The --keys value is settled once the configuration is loaded, so it is read here and not
    // when the option is declared. Testing count() rather than the text lets a user name the
    // default path explicitly.
    if (output->count() == 0) f->output = cli.options().keys;
    bool existed = Exists(f->output);
    if (existed && !f->force) return Status::Error("output directory exists, abort");
    // A folder replaced by force is kept beside the new one, never lost.
    std::string backup;
    if (existed) {
      QC_ASSIGN_OR_RETURN(backup, MoveAside(f->output));
      Print("kept the replaced key folder as " + backup + "\n");
    }
    if (Status st = MakeKeyDir(f->output); !st.ok()) {
      if (!backup.empty()) (void)Restore(backup, f->output);
      return Status::Error("failed to create output dir before create account:" + st.message());
    }
    const std::string kind = cli.options().crypto;
    // The steps sit in a lambda so that each early return inside it still passes through the
    // cleanup below.
    auto run = [&]() -> Status {
      if (f->strength != 0) {
        // Checked on this road alone: without a strength, --lang is not looked at.
        QC_ASSIGN_OR_RETURN(int lang, Language(f->lang));
        auto crypto = crypto::client::CreateCryptoClient(kind);
        if (!crypto.ok()) {
          return Status::Error("fail to create crypto client, err:" + crypto.status().message());
        }
        Status st = (*crypto)->ExportNewAccountWithMnemonic(f->output, lang,
                                                            static_cast<uint8_t>(f->strength));
        if (!st.ok())
          return Status::Error("create new account with mnemonic failed:" + st.message());
      } else {
        Print("create account using crypto type " + kind + "\n");
        auto crypto = crypto::client::CreateCryptoClient(kind);
        if (!crypto.ok()) {
          return Status::Error("fail to create crypto client, err:" + crypto.status().message());
        }
        QC_RETURN_IF_ERROR((*crypto)->ExportNewAccount(f->output));
      }
      Print("create account in " + f->output + "\n");
      return Status();
    };
    Status st = run();
    if (!st.ok()) {
      std::error_code ec;
      // The folder was made by this action, so whatever a failed export left in it can go. This
      // also covers the case without a backup, where Restore is not called.
      fs::remove_all(f->output, ec);
      if (!backup.empty()) (void)Restore(backup, f->output);
    }
    // The export's own error is reported; the outcome of putting the old folder back does not
    // replace it.
    return st;
  });
}

// Creates the account from a name, with the call filled in here, or from a description file handed
// on to the transaction. At least one of the two is required.
void AddNew(Cli& cli, CLI::App* group) {
  struct Flags {
    std::string account, desc, fee = "0";
    bool debug = false;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = group->add_subcommand("new", "Create an account.");
  cmd->allow_extras();
  cmd->add_option("--account", f->account, "Account name for contracts.");
  cmd->add_option("--desc", f->desc, "The json config file for creating an account.");
  cmd->add_option("--fee", f->fee, "The fee to create an account.")->default_str("0");
  cmd->add_flag("--debug", f->debug, "debug print tx instead of posting");
  cli.SetAction(cmd, [&cli, f]() -> Status {
    if (f->account.empty() && f->desc.empty()) {
      return Status::Error("account name or desc file required");
    }
    const RootOptions& r = cli.options();
    CommTrans ct;
    ct.amount = "0";
    ct.fee = f->fee;
    ct.version = 3;
    ct.method_name = "NewAccount";
    ct.descfile = f->desc;
    ct.chain_name = r.name;
    ct.keys = r.keys;
    ct.client = &cli.node();
    ct.crypto_type = r.crypto;
    ct.root_options = r;
    ct.debug_tx = f->debug;
    // The client's own address is both the receiver of the transaction and, in the --account case,
    // the one key in the new account's ACL.
    QC_ASSIGN_OR_RETURN(ct.to, ReadKeyFile(r.keys, "address"));
    // With --desc alone, the module, contract and arguments stay unset here, and `descfile`
    // carries the request.
    if (!f->account.empty()) {
      ct.module_name = "qkernel";
      ct.contract_name = "$acl";
      ct.args["account_name"] = f->account;
      ct.args["acl"] = DefaultAcl(ct.to);
    }
    QC_RETURN_IF_ERROR(ct.Transfer());
    // From here on the code just works out the name to print, after Transfer has succeeded. The
    // flag wins; otherwise the name is looked up under "args" in the description file.
    std::string number = f->account;
    if (number.empty()) {
      std::ifstream in(f->desc, std::ios::binary);
      if (!in) return Status::Error("open " + f->desc + ": " + std::strerror(errno));
      std::stringstream ss;
      ss << in.rdbuf();
      auto v = json::Parse(ss.str());
      if (!v.ok() || !v->is_object()) {
        return Status::Error("unmarshal json error:" +
                             (v.ok() ? std::string("not an object") : v.status().message()));
      }
      if (const json::Value* args = v->FindFold("args"); args && args->is_object()) {
        if (const json::Value* n = args->FindFold("account_name"); n && n->is_string()) {
          number = n->text();
        }
      }
    }
    // For example, account 1111111111111111 on chain "qovar" prints as QV1111111111111111@qovar.
    Print("account name: QV" + number + "@" + r.name + "\n");
    return Status();
  });
}

// Rebuilds the keys from a mnemonic, then either prints them or writes them as four files to a new
// folder.
void AddRestore(Cli& cli, CLI::App* group) {
  struct Flags {
    std::string output, mnemonic, lang = "zh";
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = group->add_subcommand(
      "restore", "restore account (address,public key,private key) by mnemonic");
  cmd->allow_extras();
  cmd->add_option("-o,--output", f->output,
                  "output directory,  If not specified output directory, it will print the "
                  "results to the console ");
  cmd->add_option("-m,--mnemonic", f->mnemonic,
                  "mnemonic,such as --mnemonic/-m \"玉 脸 驱 协 介 跨 尔 籍 杆 伏 愈 即 "
                  "雾 敬 岩 乘 眼 冻\" (read from the terminal or standard input when not given)");
  cmd->add_option("--lang", f->lang, "mnemonic language, zh|en")->default_str("zh");
  cli.SetAction(cmd, [&cli, f]() -> Status {
    // Comes before the prompt, so a bad --lang fails before the user types a whole mnemonic.
    QC_ASSIGN_OR_RETURN(int lang, Language(f->lang));
    auto crypto = crypto::client::CreateCryptoClient(cli.options().crypto);
    if (!crypto.ok()) {
      return Status::Error("fail to create crypto client, err:" + crypto.status().message());
    }
    std::string mnemonic = f->mnemonic;
    if (mnemonic.empty()) {
      QC_ASSIGN_OR_RETURN(mnemonic, Prompt("Mnemonic", false));
      // Trims the typed line alone; a mnemonic given by flag is passed on unchanged.
      mnemonic = Trim(mnemonic);
    }
    auto acc = (*crypto)->RetrieveAccountByMnemonic(mnemonic, lang);
    if (!acc.ok())
      return Status::Error("restore account by mnemonic failed:" + acc.status().message());
    // No folder named: the results go to the console and nothing is written to disk.
    if (f->output.empty()) {
      Print("address : " + acc->address + "\n");
      Print("privateKey : " + acc->json_private_key + "\n");
      Print("publicKey : " + acc->json_public_key + "\n");
      Print("mnemonic : " + acc->mnemonic + "\n");
      return Status();
    }
    if (Exists(f->output)) return Status::Error("output directory exists, abort");
    if (Status st = MakeDirs(f->output); !st.ok()) {
      return Status::Error("failed to create output dir before restore account:" + st.message());
    }
    std::string dir = f->output;
    // back() needs a non-empty string, which the return above for an empty output guarantees.
    if (dir.back() != '/') dir += "/";
    // The table points at strings inside `acc`, which outlives the loop. The mnemonic and the
    // private key both give control of the account, so these two are readable by their owner
    // alone.
    struct Item {
      const char* file;
      const std::string* data;
      unsigned mode;
      const char* what;
    } items[] = {{"mnemonic", &acc->mnemonic, 0600, "mnemonic file"},
                 {"private.key", &acc->json_private_key, 0600, "private key file"},
                 {"public.key", &acc->json_public_key, 0644, "public key file"},
                 {"address", &acc->address, 0644, "address file"}};
    for (const Item& it : items) {
      if (Status st = WriteFileMode(dir + it.file, *it.data, it.mode); !st.ok()) {
        // Names the file that failed; the returned status carries just the cause.
        LogStderr(std::string("Export ") + it.what + " failed, the err is " + st.message());
        return st;
      }
    }
    Print("export account in : " + dir + "\n");
    return Status();
  });
}

// Turns a password-encrypted private key file into a plain key folder. The key, public key and
// address are all worked out before the folder is made, so a wrong password or a damaged file
// leaves nothing on disk.
void AddDecrypt(Cli& cli, CLI::App* group) {
  struct Flags {
    std::string output = "data/keys", key = "private.key";
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = group->add_subcommand(
      "decrypt", "Decrypt plain address,public and private key from encrypted private key.");
  cmd->allow_extras();
  cmd->add_option("-o,--output", f->output, "output directory")->default_str("data/keys");
  cmd->add_option("--key", f->key, "The encrypted private key file path")
      ->default_str("private.key");
  cli.SetAction(cmd, [&cli, f]() -> Status {
    if (Exists(f->output)) return Status::Error("output directory exists, abort");
    // The steps below call the ECDSA functions directly instead of going through a crypto client,
    // so no other kind can be served.
    if (cli.options().crypto != "default") {
      return Status::Error("only support default crypto plugin by now");
    }
    std::ifstream in(f->key, std::ios::binary);
    if (!in) {
      Print("failed to read encrypted private key\n");
      return Status::Error("open " + f->key + ": " + std::strerror(errno));
    }
    std::stringstream ss;
    ss << in.rdbuf();
    // Line breaks are dropped before decoding, so a base64 file wrapped over several lines or
    // ending in a newline is accepted.
    std::string b64;
    for (char c : ss.str()) {
      if (c != '\n' && c != '\r') b64.push_back(c);
    }
    auto cipher = Base64Decode(b64);
    if (!cipher) {
      Print("failed to base64 decode private key\n");
      return Status::Error("illegal base64 data");
    }
    std::string password;
    for (;;) {
      auto p = Prompt("Password", true);
      if (!p.ok()) {
        Print("failed to get password\n");
        return p.status();
      }
      // Counts bytes: "abc" is asked for again, "abcd" passes.
      if (p->size() > 3) {
        password = *p;
        break;
      }
      Print("Password must at least 4 characters\n");
      // A person can try again, but piped input cannot be corrected, so a short password there
      // ends the command instead of taking the next line as another try.
      if (!::isatty(STDIN_FILENO)) {
        Print("failed to get password\n");
        return Status::Error("Password must at least 4 characters");
      }
    }
    auto plain = crypto::key::GetBinaryEcdsaPrivateKeyFromString(*cipher, password);
    if (!plain.ok()) {
      Print("failed to restore private key\n");
      return plain.status();
    }
    auto key = crypto::account::GetEcdsaPrivateKeyFromJson(*plain);
    if (!key.ok()) {
      Print("failed to restore private key, please check your key or password\n");
      return key.status();
    }
    auto pub = crypto::account::GetEcdsaPublicKeyJsonFormat(*key);
    if (!pub.ok()) {
      Print("failed to get public key\n");
      return pub.status();
    }
    auto addr = crypto::account::GetAddressFromPublicKey(key->pub);
    if (!addr.ok()) {
      Print("failed to get address\n");
      return addr.status();
    }
    Print("decrypted address: " + *addr + "\n");
    // Gathers the folder and the three files under one status, so that a failure in any of them
    // prints the same closing message.
    auto save = [&]() -> Status {
      if (Status st = MakeDirs(f->output); !st.ok()) {
        return Status::Error("failed to create output dir before restore account:" + st.message());
      }
      if (Status st = WriteFileMode(f->output + "/address", *addr, 0644); !st.ok()) {
        return Status::Error("failed to save address:" + st.message());
      }
      // `plain` is the decrypted JSON, hence a mode that lets its owner alone read it.
      if (Status st = WriteFileMode(f->output + "/private.key", *plain, 0600); !st.ok()) {
        return Status::Error("failed to save private key:" + st.message());
      }
      if (Status st = WriteFileMode(f->output + "/public.key", *pub, 0644); !st.ok()) {
        return Status::Error("failed to save public key:" + st.message());
      }
      return Status();
    };
    if (Status st = save(); !st.ok()) {
      Print("failed to save account\n");
      return st;
    }
    Print("account decrypted successfully, account info saved at  " + f->output + "\n");
    return Status();
  });
}

}  // namespace

// The group itself has no action. The order of the calls is the order in which the help lists the
// subcommands.
void AddAccountCommands(Cli& cli) {
  CLI::App* group = cli.root().add_subcommand(
      "account", "Operate an account or address: balance|new|newkeys|contracts|restore|decrypt.");
  group->allow_extras();
  AddAccountBalance(cli, group);
  AddNewkeys(cli, group);
  AddNew(cli, group);
  AddAccountContracts(cli, group);
  AddAccountQuery(cli, group);
  AddRestore(cli, group);
  AddDecrypt(cli, group);
}

// Built like the account group: a parent without an action, whose subcommands do the work.
void AddConsensusCommands(Cli& cli) {
  CLI::App* group = cli.root().add_subcommand("consensus", "Consensus module: status|invoke.");
  group->allow_extras();
  AddConsensusInvokeCommand(cli, group);
  AddConsensusStatus(cli, group);
}

}  // namespace qchain::client
