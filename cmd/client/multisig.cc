// multisig gen, get, check, sign and send: one transaction signed by several key holders who
// exchange plain files.
//
// Ordinary form: every signer signs the digest; send puts the signature files into the
// initiator and auth-require lists.
// "multi" form (one aggregated signature): gen writes the shared key C and the party keys to the
// side file "<tx>.ext". Every signer then runs sign twice: first it draws its own nonce k, keeps
// it 0600 in its key directory under the transaction digest and its index, and publishes
// {"Ri","Index"}; then, given every party's Ri file (--nonces), it computes R and its partial
// signature, deletes k (a nonce signs once) and publishes {"Si","Index","R"}. send adds the
// partial signatures up, checks the envelope and posts it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "cmd/client/comm_trans.h"
#include "cmd/client/display.h"
#include "cmd/client/multisig_files.h"
#include "cmd/client/rpc.h"
#include "lib/crypto/client/registry.h"
#include "lib/json/json.h"
#include "lib/utils/base64.h"
#include "lib/utils/hex.h"
#include "service/common/record_json.h"
#include "service/pb/qendorser.grpc.pb.h"

namespace qchain::client {
namespace {

using crypto::base::CryptoClient;
using crypto::base::PublicKey;

constexpr char kNote[] = "Note: this is a demo feature, do NOT use it in production environment.";
constexpr char kSignTypeHelp[] =
    "type of signature, support multi/ring(Note: this is a demo feature, do NOT use it in "
    "production environment)";

// Reads the binary protobuf that gen wrote. Both failures get a fixed message, so the underlying
// cause, such as a missing file, does not reach the user.
Result<pb::Transaction> ReadRawTx(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  if (!bytes.ok()) return Status::Error("Fail to open serialized transaction data file");
  pb::Transaction tx;
  if (!tx.ParseFromString(*bytes)) return Status::Error("Fail to Unmarshal proto");
  return tx;
}

// The lines of a public-key list file, empty ones included.
Result<std::vector<std::string>> ReadPublicKeysFromFile(const std::string& file) {
  // Binary mode leaves line ends untouched. A blank line between keys is kept and counts as a key,
  // so it takes part in the caller's count and is then handed to the key parser; a newline at the
  // very end of the file adds no extra entry.
  std::ifstream in(file, std::ios::binary);
  if (!in) return Status::Error("open " + file + ": " + std::strerror(errno));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // The added 1 stands for the newline: 65535 characters pass and 65536 are refused. The test
    // runs before the carriage return is removed, so that character counts too.
    if (line.size() + 1 > 65536) {
      Status st = Status::Error("bufio.Scanner: token too long");
      Print("Scan file failed, error=" + st.message());
      return st;
    }
    // Drops one carriage return, so that files with Windows line ends give the same keys.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The party keys parsed by the client of the first key's curve.
struct Parties {
  std::shared_ptr<CryptoClient> crypto;
  // The order is that of the key list. A party's index is its position here, and the nonce files,
  // the party records and the signature all rely on that same order.
  std::vector<PublicKey> keys;
};

Result<Parties> ParseParties(const std::vector<std::string>& texts) {
  // Guards texts[0] below, which picks the crypto client.
  if (texts.empty()) return Status::Error("the multisig data lists no public keys");
  Parties p;
  QC_ASSIGN_OR_RETURN(p.crypto, crypto::client::CreateCryptoClientFromJSONPublicKey(texts[0]));
  for (const auto& t : texts) {
    // Every key goes through the client chosen from the first one. A single key it cannot read
    // fails the whole list, because leaving it out would shift the indexes of the parties after
    // it.
    QC_ASSIGN_OR_RETURN(PublicKey k, p.crypto->GetEcdsaPublicKeyFromJsonStr(t));
    p.keys.push_back(std::move(k));
  }
  return p;
}

// The party whose key has the own key's address; keys match by address.
Result<int64_t> FindOwnIndex(const MultisigData& d, const std::string& own_pub) {
  QC_ASSIGN_OR_RETURN(auto crypto, crypto::client::CreateCryptoClientFromJSONPublicKey(own_pub));
  QC_ASSIGN_OR_RETURN(PublicKey own, crypto->GetEcdsaPublicKeyFromJsonStr(own_pub));
  QC_ASSIGN_OR_RETURN(std::string own_addr, crypto->GetAddressFromPublicKey(own));
  // The scan stops at the first match, so if a key is listed twice its holder gets the lower
  // index.
  for (size_t i = 0; i < d.pub_keys.size(); ++i) {
    auto k = crypto->GetEcdsaPublicKeyFromJsonStr(d.pub_keys[i]);
    // A key that the own key's client cannot read cannot be the own key, so it is skipped here and
    // not treated as an error. The stricter check of the whole list is in ParseParties.
    if (!k.ok()) continue;
    auto addr = crypto->GetAddressFromPublicKey(*k);
    if (addr.ok() && *addr == own_addr) return static_cast<int64_t>(i);
  }
  return Status::Error("Public key not found in multisig data");
}

// Creates `path` with mode 0600; an existing file is refused.
Status WriteSecretFile(const std::string& path, std::string_view data) {
  // O_EXCL makes the call fail if the file exists. Overwriting it would destroy a nonce whose
  // point may already have been handed to the other parties, and those could then no longer finish
  // with this signer.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error("create " + path + ": " + std::strerror(errno));
  // The umask can only take bits away from the mode given to open, so fchmod sets it exactly. A
  // short write counts as a failure, and fsync makes sure the nonce is on disk before the caller
  // publishes its point.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
            ::fsync(fd) == 0;
  // close stands on the left so that it runs even when an earlier step has failed.
  ok = ::close(fd) == 0 && ok;
  // A partly written file is removed, because O_EXCL would otherwise make the next attempt fail on
  // it.
  if (!ok) {
    ::unlink(path.c_str());
    return Status::Error("write " + path + ": " + std::strerror(errno));
  }
  return Status();
}

json::Value SignatureInfoJson(const std::string& pub, const std::string& sign) {
  // Empty parts are left out instead of being written as empty strings. GetSigns reads the same
  // two keys back and accepts that either is missing, so a change to the names must be made in
  // both places.
  json::Value v = json::Value::Object();
  if (!pub.empty()) v.Append("PublicKey", json::Value::String(pub));
  if (!sign.empty()) v.Append("Sign", json::Value::String(Base64Encode(sign)));
  return v;
}

Result<std::vector<pb::SignatureInfo>> GetSigns(const std::string& list) {
  std::vector<pb::SignatureInfo> out;
  // The order of the names becomes the order of the signatures in the transaction. One file that
  // cannot be read or decoded fails the whole list, so no shortened list is ever returned.
  for (const auto& name : SplitComma(list)) {
    auto text = ReadWholeFile(name);
    if (!text.ok()) return Status::Error("Failed to open sign file");
    auto v = json::Parse(*text);
    if (!v.ok() || !v->is_object()) return Status::Error("Failed to json unmarshal sign file");
    pb::SignatureInfo si;
    // A missing or null key leaves the field unset; a value of the wrong type is an error. The
    // Sign field below follows the same rule.
    if (const json::Value* p = v->FindFold("PublicKey"); p && !p->is_null()) {
      auto s = p->AsString();
      if (!s.ok()) return Status::Error("Failed to json unmarshal sign file");
      si.set_publickey(*s);
    }
    if (const json::Value* p = v->FindFold("Sign"); p && !p->is_null()) {
      auto b = p->AsBytes();
      if (!b.ok()) return Status::Error("Failed to json unmarshal sign file");
      si.set_sign(*b);
    }
    out.push_back(std::move(si));
  }
  return out;
}

Result<std::string> SendTx(Cli& cli, const pb::Transaction& tx) {
  // Posting a finished transaction needs only the chain name and the client, so the other fields
  // keep their defaults.
  CommTrans ct;
  ct.chain_name = cli.options().name;
  ct.client = &cli.node();
  return ct.PostTx(tx);
}

// The party records named by `list`, by index, each index exactly once.
Result<std::vector<PartyRecord>> ReadPartyRecords(const std::string& list, size_t n,
                                                  const char* value_key) {
  std::vector<PartyRecord> records;
  for (const auto& name : SplitComma(list)) {
    auto text = ReadWholeFile(name);
    if (!text.ok()) return Status::Error("Failed to open sign file");
    auto rec = DecodePartyRecord(*text, value_key);
    if (!rec.ok()) {
      return Status::Error("Unmarshal PartialSign failed, err=" + rec.status().message());
    }
    records.push_back(*std::move(rec));
  }
  // The files may be named in any order: with two parties, the files of party 1 and party 0 come
  // back as 0, 1. Callers can therefore use a party's index directly as the position in the
  // result.
  return SlotsByIndex(std::move(records), n);
}

std::string NoncePath(const std::string& keys, const std::string& digest, int64_t index) {
  // The digest in the name ties a nonce to one transaction, so several signings can be open in one
  // key directory at once. If the transaction changes between the two rounds, the digest and so
  // the path change, and the second round finds no nonce.
  return keys + "/multisig_nonce_" + utils::HexEncode(digest) + "_" + std::to_string(index);
}

// These defaults are the values used when an option is not given.
struct GenFlags {
  std::string to, amount = "0", desc, fee, output = "./tx.out", multi_addrs = "data/acl/addrs",
                  pubkeys = "data/acl/pubkeys", sign_type, from, module, contract, method, args;
  int64_t frozen = 0;
  int32_t version = 3;
};

Status GenerateTx(Cli& cli, const GenFlags& f) {
  // The key data is only held in memory at first and is written further down, after the arguments
  // have been parsed. A malformed --args therefore leaves no side file behind.
  std::optional<MultisigData> side;
  if (f.sign_type == "multi") {
    Print(std::string(kNote) + "\n");
    QC_ASSIGN_OR_RETURN(auto lines, ReadPublicKeysFromFile(f.pubkeys));
    // Two keys are enough. Blank lines are included in the count, since the reader keeps them.
    if (lines.size() < 2) {
      Print("the number of public keys for multisig should more than 2\n");
      return Status::Error("invalid public keys");
    }
    QC_ASSIGN_OR_RETURN(Parties parties, ParseParties(lines));
    MultisigData d;
    // The shared key is computed once, from the keys in file order, and stored. Signers use this
    // stored value, so all of them work with the same C.
    QC_ASSIGN_OR_RETURN(d.c, parties.crypto->GetSharedPublicKeyForPublicKeys(parties.keys));
    // The lines can be moved only now, after ParseParties has read them.
    d.pub_keys = std::move(lines);
    side = std::move(d);
  } else if (!f.sign_type.empty()) {
    // Any sign type other than "multi" ends here, before a file is written.
    Print("SignType[" + f.sign_type + "] is not supported");
    return Status::Error("SignType is not supported");
  }
  CommTrans ct;
  ct.to = f.to;
  ct.amount = f.amount;
  ct.descfile = f.desc;
  ct.fee = f.fee;
  ct.frozen_height = f.frozen;
  ct.version = f.version;
  ct.from = f.from;
  ct.module_name = f.module;
  ct.contract_name = f.contract;
  ct.method_name = f.method;
  ct.multi_addrs = f.multi_addrs;
  ct.output = f.output;
  ct.is_quick = true;
  ct.is_print = true;
  ct.chain_name = cli.options().name;
  ct.keys = cli.options().keys;
  ct.client = &cli.node();
  ct.root_options = cli.options();
  if (!f.args.empty()) {
    QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(f.args));
    // Arguments are looked up by name, so a JSON array or a plain value is refused even though it
    // parses.
    if (!v.is_object()) return Status::Error("json: the arguments must be an object");
    for (const auto& [k, val] : v.members()) {
      QC_ASSIGN_OR_RETURN(ct.args[k], val.AsBytes());
    }
  }
  if (side) {
    // The side file takes its name from the output file. sign and send find it again by adding
    // ".ext" to their --tx path, so the two files have to be moved and renamed together.
    if (!WriteFileMode(f.output + ".ext", EncodeMultisigData(*side), 0600).ok()) {
      return Status::Error("write file error");
    }
  }
  return ct.GenerateMultisigGenRawTx();
}

struct SignFlags {
  std::string tx = "./tx.out", output = "./sign.out", sign_type, nonces;
};

// Runs one of the two signing rounds, chosen by whether --nonces was given. Both rounds begin
// alike: they load the side file, the private key, the digest and the own index, and from these
// derive the same nonce path, which is how the second round finds what the first one stored.
Status SignMulti(Cli& cli, const SignFlags& f, const pb::Transaction& tx,
                 const std::string& own_pub) {
  Print(std::string(kNote) + "\n");
  QC_ASSIGN_OR_RETURN(std::string side_text, ReadWholeFile(f.tx + ".ext"));
  QC_ASSIGN_OR_RETURN(MultisigData side, DecodeMultisigData(side_text));
  if (side.pub_keys.size() < 2) {
    return Status::Error("multisig need at least two parties, but got " +
                         std::to_string(side.pub_keys.size()));
  }
  QC_ASSIGN_OR_RETURN(std::string priv_text, ReadKeyFile(cli.options().keys, "private.key"));
  // This client comes from the signer's own private key, whereas ParseParties takes its client
  // from the first listed key.
  QC_ASSIGN_OR_RETURN(auto crypto, crypto::client::CreateCryptoClientFromJSONPrivateKey(priv_text));
  QC_ASSIGN_OR_RETURN(auto priv, crypto->GetEcdsaPrivateKeyFromJsonStr(priv_text));
  QC_ASSIGN_OR_RETURN(std::string digest, service::MakeTxDigestHash(&tx));
  // A signer whose key is not among the parties stops here, before a nonce is drawn or read.
  QC_ASSIGN_OR_RETURN(int64_t index, FindOwnIndex(side, own_pub));
  const std::string nonce_path = NoncePath(cli.options().keys, digest, index);

  std::string record;
  if (f.nonces.empty()) {
    // First round: draw and keep the own nonce, publish only its point.
    QC_ASSIGN_OR_RETURN(std::string k, crypto->GetRandom32Bytes());
    // Only this point leaves the machine. The random bytes k are the secret behind it and go into
    // the nonce file alone.
    QC_ASSIGN_OR_RETURN(std::string ri, crypto->GetRiUsingRandomBytes(priv.pub, k));
    // The nonce is stored before the point is written or printed. If storing fails, nothing has
    // been published that the signer could not follow up. Running the first round again for the
    // same transaction also fails here, because the file already exists.
    if (Status st = WriteSecretFile(nonce_path, utils::HexEncode(k)); !st.ok()) {
      return Status::Error("keep the nonce of party " + std::to_string(index) + ": " +
                           st.message());
    }
    // R is still unknown in this round, so the last field of the record stays empty.
    record = EncodePartyRecord({ri, index, ""}, "Ri");
  } else {
    // Second round: every party's point gives R; the nonce signs this digest once.
    auto k_hex = ReadWholeFile(nonce_path);
    if (!k_hex.ok()) {
      return Status::Error("no nonce of party " + std::to_string(index) +
                           " for this transaction: it was used or never drawn (" + nonce_path +
                           ")");
    }
    // Trimming allows for a line end around the stored hex digits.
    QC_ASSIGN_OR_RETURN(std::string k, utils::HexDecode(Trim(*k_hex)));
    QC_ASSIGN_OR_RETURN(auto points, ReadPartyRecords(f.nonces, side.pub_keys.size(), "Ri"));
    QC_ASSIGN_OR_RETURN(std::string own_ri, crypto->GetRiUsingRandomBytes(priv.pub, k));
    // The own point is computed again from the stored nonce and compared with the one in the own
    // slot. If they differed, R would contain a point that does not belong to k, and the partial
    // signature could not fit the sum.
    if (points[static_cast<size_t>(index)].value != own_ri) {
      return Status::Error("the Ri file of party " + std::to_string(index) +
                           " is not this signer's");
    }
    std::vector<std::string> ri;
    // The points are in index order here, matching the order of the party keys.
    for (const auto& p : points) ri.push_back(p.value);
    QC_ASSIGN_OR_RETURN(Parties parties, ParseParties(side.pub_keys));
    QC_ASSIGN_OR_RETURN(std::string r, parties.crypto->GetRUsingAllRi(parties.keys[0], ri));
    // The partial signature depends on the nonce, the shared key C, the common R and the digest. A
    // change in any of these, such as one party using a different Ri file, makes it useless for
    // the others.
    QC_ASSIGN_OR_RETURN(std::string si,
                        crypto->GetSiUsingKCRM(priv, k, side.c, r, digest, parties.keys));
    // Two signatures with the same nonce over different challenges would reveal the private key,
    // so the nonce is deleted before the partial signature is written or printed. If deletion
    // fails, the signature is withheld. If writing the output fails afterwards, the nonce is
    // already gone and the signer has to start over with a new point.
    if (::unlink(nonce_path.c_str()) != 0) {
      return Status::Error("remove the used nonce " + nonce_path + ": " + std::strerror(errno));
    }
    // R goes along with the partial signature so that SendMulti can tell whether all parties used
    // the same one.
    record = EncodePartyRecord({si, index, r}, "Si");
  }
  if (!WriteFileMode(f.output, record, 0755).ok()) return Status::Error("WriteFile error");
  Print(record + "\n");
  return Status();
}

// Produces one signer's signature file and leaves the transaction file as it is, so several
// holders can sign copies of it independently. The public key is read before the form is chosen
// because both need it: the multi form to find the own index, the ordinary form to put it next to
// the signature.
Status Sign(Cli& cli, const SignFlags& f) {
  QC_ASSIGN_OR_RETURN(pb::Transaction tx, ReadRawTx(f.tx));
  QC_ASSIGN_OR_RETURN(std::string own_pub, ReadKeyFile(cli.options().keys, "public.key"));
  if (f.sign_type == "multi") return SignMulti(cli, f, tx, own_pub);
  if (!f.sign_type.empty()) {
    return Status::Error("SignType[" + f.sign_type + "] is not supported");
  }
  // In the ordinary form the crypto client comes from the root option and not from the key file.
  // Failures of the client, the key file and the signing share one message.
  auto crypto = crypto::client::CreateCryptoClient(cli.options().crypto);
  if (!crypto.ok()) return Status::Error("Sign tx error");
  auto priv = ReadKeyFile(cli.options().keys, "private.key");
  if (!priv.ok()) return Status::Error("Sign tx error");
  auto sig = ComputeTxSign(**crypto, tx, *priv);
  if (!sig.ok()) return Status::Error("Sign tx error");
  std::string text = ToText(SignatureInfoJson(own_pub, *sig));
  Print(text + "\n");
  if (!WriteFileMode(f.output, text, 0755).ok()) return Status::Error("WriteFile error");
  return Status();
}

Status SendMulti(Cli& cli, const std::string& tx_file, const std::string& list) {
  QC_ASSIGN_OR_RETURN(pb::Transaction tx, ReadRawTx(tx_file));
  QC_ASSIGN_OR_RETURN(std::string side_text, ReadWholeFile(tx_file + ".ext"));
  auto side = DecodeMultisigData(side_text);
  if (!side.ok()) {
    return Status::Error("Unmarshal MultisigData failed, err=" + side.status().message());
  }
  const size_t n = side->pub_keys.size();
  if (n < 2) {
    return Status::Error("multisig need at least two parties, but got " + std::to_string(n));
  }
  // The files are counted before any of them is opened. An aggregated signature needs a part from
  // each party, so with three keys two files can never be enough.
  const size_t names = SplitComma(list).size();
  if (names != n) {
    return Status::Error("sign file is not equal to multisig public keys, need[" +
                         std::to_string(n) + "] but got[" + std::to_string(names) + "]");
  }
  QC_ASSIGN_OR_RETURN(auto partial, ReadPartyRecords(list, n, "Si"));
  for (const auto& p : partial) {
    // Partial signatures can only be added up if they were made with the same R. Comparing each
    // with the first is sufficient, and since at least two parties are required, the first exists.
    if (p.r != partial[0].r) {
      return Status::Error("the partial signatures were made over different R");
    }
  }
  auto parties = ParseParties(side->pub_keys);
  if (!parties.ok()) {
    return Status::Error("create crypto client failed, err=" + parties.status().message());
  }
  std::vector<std::string> si;
  for (const auto& p : partial) si.push_back(p.value);
  auto s = parties->crypto->GetSUsingAllSi(si);
  // If adding the parts failed, its status is carried into `envelope`, so one check below handles
  // both steps.
  Result<std::string> envelope = s.ok()
                                     ? parties->crypto->GenerateMultiSignSignature(*s, partial[0].r)
                                     : Result<std::string>(s.status());
  if (!envelope.ok()) {
    return Status::Error("GenerateMultiSignSignature failed, err=" + envelope.status().message());
  }
  // The aggregate must verify over this transaction before anything is posted.
  QC_ASSIGN_OR_RETURN(std::string digest, service::MakeTxDigestHash(&tx));
  QC_ASSIGN_OR_RETURN(json::Value env, json::Parse(*envelope));
  const json::Value* content = env.FindFold("SigContent");
  if (content == nullptr) return Status::Error("the multi-signature envelope has no content");
  // The envelope is JSON, and the bytes to verify are the inner record under SigContent, not the
  // envelope text.
  QC_ASSIGN_OR_RETURN(std::string record, content->AsBytes());
  auto valid = parties->crypto->VerifyMultiSig(parties->keys, record, digest);
  // A failed call and a negative answer are treated alike. The parts are not tested one by one, so
  // the error cannot say which party's file is bad.
  if (!valid.ok() || !*valid) {
    return Status::Error("the multi-signature does not verify over this transaction");
  }
  pb::QovarSignature* qs = tx.mutable_qovar_sign();
  // The keys are added in party order, the same order that was used for the shared key and the
  // verification.
  for (const auto& k : side->pub_keys) qs->add_public_keys(k);
  qs->set_signature(*envelope);
  // The id is computed after the signature is in place, so it is derived from the transaction in
  // the form in which it is posted.
  auto id = MakeTxId(tx);
  if (!id.ok()) return Status::Error("MakeTxDigesthash txid error");
  tx.set_txid(*id);
  auto hex = SendTx(cli, tx);
  if (!hex.ok()) return Status::Error("sendTx failed, err=" + hex.status().message());
  Print("Tx id: " + *hex + "\n");
  return Status();
}

Status Send(Cli& cli, const std::string& tx_file, const std::string& initiators,
            const std::string& auths) {
  QC_ASSIGN_OR_RETURN(pb::Transaction tx, ReadRawTx(tx_file));
  // Both lists are read before the transaction is touched, so a bad signature file ends the
  // command with nothing changed or posted.
  QC_ASSIGN_OR_RETURN(auto init, GetSigns(initiators));
  QC_ASSIGN_OR_RETURN(auto auth, GetSigns(auths));
  // Signatures already in the raw transaction are dropped. What is posted carries exactly those
  // from the named files, with no duplicates left from an earlier step.
  tx.clear_initiator_signs();
  tx.clear_auth_require_signs();
  for (auto& s : init) *tx.add_initiator_signs() = std::move(s);
  for (auto& s : auth) *tx.add_auth_require_signs() = std::move(s);
  // As in SendMulti, the id has to follow the signatures, so this call must stay below the two
  // loops.
  auto id = MakeTxId(tx);
  if (!id.ok()) return Status::Error("MakeTxDigesthash txid error");
  tx.set_txid(*id);
  QC_ASSIGN_OR_RETURN(std::string hex, SendTx(cli, tx));
  Print("Tx id: " + hex + "\n");
  return Status();
}

struct GetFlags {
  std::string tx = "./tx.out", output = "./compliance_check_sign.out", from;
  int32_t version = 3;
};

// Asks the endorser service to sign a raw transaction. The request carries a separate fee
// transaction, so outputs are selected for the fee first, then that transaction is built, and only
// then is the service called. The answer is saved as a signature file.
Status GetEndorserSign(Cli& cli, const GetFlags& f) {
  QC_ASSIGN_OR_RETURN(pb::Transaction raw, ReadRawTx(f.tx));
  CommTrans ct;
  ct.version = f.version;
  ct.from = f.from;
  ct.output = f.output;
  ct.chain_name = cli.options().name;
  ct.keys = cli.options().keys;
  ct.client = &cli.node();
  ct.crypto_type = cli.options().crypto;
  ct.root_options = cli.options();
  const ComplianceCheckConfig& cc = cli.options().compliance_check;
  if (cc.endorse_service_fee < 0) return Status(kErrNegativeAmount);
  // A fee of zero needs no address, because nothing has to be paid out; a positive fee without one
  // is refused before the node is asked for outputs.
  if (cc.endorse_service_fee > 0 && cc.endorse_service_fee_addr.empty()) {
    return Status::Error(
        "complianceCheckEndorseServiceFeeAddr is empty: the endorser fee would go to no output");
  }
  std::string payer = f.from;
  // With --from, that account pays the fee; otherwise it is the address in the key directory.
  if (payer.empty()) {
    QC_ASSIGN_OR_RETURN(payer, ReadKeyFile(cli.options().keys, "address"));
  }
  pb::UtxoInput sel;
  sel.set_bcname(ct.chain_name);
  sel.set_address(payer);
  // The amount needed is sent as decimal text, so a configured fee of 10 becomes "10".
  sel.set_totalneed(std::to_string(cc.endorse_service_fee));
  sel.set_needlock(false);
  pb::UtxoOutput selected;
  {
    grpc::ClientContext ctx;
    grpc::Status gs = cli.node().SelectUTXO(&ctx, sel, &selected);
    if (!gs.ok()) {
      Print("select utxo error " + RpcErrorText(gs) + "\n");
      return Status::Error(RpcErrorText(gs));
    }
    // A call can succeed at the transport level and still carry an error in its header, so both
    // are checked. The endorser's reply below gets the same two checks.
    if (selected.header().error() != pb::SUCCESS) {
      Print("select utxo error " + ErrorName(selected.header().error()) + "\n");
      return Status::Error(ErrorName(selected.header().error()));
    }
  }
  auto fee_tx = ct.GenComplianceCheckTx(selected);
  if (!fee_tx.ok()) {
    Print("gen compliance check tx error " + fee_tx.status().message() + "\n");
    return fee_tx.status();
  }
  pb::TxStatus status;
  status.set_bcname(ct.chain_name);
  *status.mutable_tx() = raw;
  // The service receives the transaction as JSON wrapped in a TxStatus together with the chain
  // name, not as the binary form stored in the file.
  auto data = service::ToRecordJson(status);
  if (!data.ok()) {
    Print("json encode txStatus failed: " + data.status().message());
    return data.status();
  }
  pb::EndorserRequest req;
  req.set_requestname("ComplianceCheck");
  req.set_bcname(ct.chain_name);
  *req.mutable_fee() = *fee_tx;
  req.set_requestdata(*data);
  // The endorser is a separate gRPC service with its own stub, so a channel is opened for it to
  // the host given in the root options.
  QC_ASSIGN_OR_RETURN(auto channel, MakeChannel(cli.options().host, cli.options().tls));
  auto endorser = pb::qendorser::NewStub(channel);
  pb::EndorserResponse reply;
  grpc::ClientContext ctx;
  grpc::Status gs = endorser->EndorserCall(&ctx, req, &reply);
  if (!gs.ok()) {
    Print("check here new QendorserClient error " + RpcErrorText(gs) + "\n");
    return Status::Error(RpcErrorText(gs));
  }
  if (reply.header().error() != 0) {
    return Status::Error("Failed to get sign for tx:" + ErrorName(reply.header().error()) +
                         ", logid:" + reply.header().logid());
  }
  std::string text =
      ToText(SignatureInfoJson(reply.endorsersign().publickey(), reply.endorsersign().sign()));
  Print(text + "\n");
  if (!WriteFileMode(f.output, text, 0755).ok()) return Status::Error("WriteFile error");
  return Status();
}

void AddGen(Cli& cli, CLI::App* group) {
  auto f = std::make_shared<GenFlags>();
  CLI::App* cmd = group->add_subcommand("gen", "Generate a raw transaction.");
  cmd->allow_extras();
  cmd->add_option("--to", f->to, "Target account/address of transfer.");
  // default_str only sets the text shown in the help; the value really used is the initializer in
  // GenFlags. The two have to be changed together, or the help will show a wrong default.
  cmd->add_option("--amount", f->amount, "Token amount to be transferred.")->default_str("0");
  cmd->add_option("--desc", f->desc, "Desc file with the format of json for contract.");
  cmd->add_option("--fee", f->fee, "Fee to run a transaction.");
  cmd->add_option("--frozen", f->frozen, "Frozen height of a transaction.")->default_str("0");
  cmd->add_option("--txversion", f->version, "Tx version.")->default_str("3");
  cmd->add_option("-o,--output", f->output, "Serialized transaction data file.")
      ->default_str("./tx.out");
  cmd->add_option("-A,--multiAddrs", f->multi_addrs,
                  "MultiAddrs to fill required accounts/addresses.")
      ->default_str("data/acl/addrs");
  cmd->add_option("-P,--publickeys", f->pubkeys,
                  "public keys of initiator and auth_require addresses.")
      ->default_str("data/acl/pubkeys");
  cmd->add_option("--signtype", f->sign_type, kSignTypeHelp);
  cmd->add_option("--from", f->from, "Initiator of an transaction.");
  cmd->add_option("--module", f->module,
                  "Contract type: qkernel or wasm or native, native is deprecated.");
  cmd->add_option("--contract", f->contract, "Contract name to be called.");
  cmd->add_option("--method", f->method,
                  "Contract method to be called, It has been implemented in the target "
                  "contract.");
  cmd->add_option("--args", f->args,
                  "Contract parameters with json format for target contract method.");
  // The action holds its own copy of the shared pointer, which keeps the flags alive after this
  // function returns, and it refers to the Cli, which must outlive it.
  cli.SetAction(cmd, [&cli, f]() { return GenerateTx(cli, *f); });
}

void AddGet(Cli& cli, CLI::App* group) {
  auto f = std::make_shared<GetFlags>();
  CLI::App* cmd = group->add_subcommand("get", "get a sign from remote node.");
  cmd->allow_extras();
  cmd->footer("./qchain-cli multisig get --tx ./tx.out");
  cmd->add_option("--tx", f->tx, "Serialized transaction data file")->default_str("./tx.out");
  cmd->add_option("--output", f->output, "Generate signature file for a transaction.")
      ->default_str("./compliance_check_sign.out");
  cmd->add_option("--txversion", f->version, "Tx version.")->default_str("3");
  cmd->add_option("--from", f->from, "Initiator of an transaction.");
  cli.SetAction(cmd, [&cli, f]() { return GetEndorserSign(cli, *f); });
}

void AddCheck(Cli& cli, CLI::App* group) {
  struct Flags {
    std::string input = "./tx.out", output = "./visualtx.out";
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = group->add_subcommand(
      "check", "Check the raw transaction generated by the command of multisig gen.");
  cmd->allow_extras();
  cmd->add_option("-i,--input", f->input, "Serialized transaction data file.")
      ->default_str("./tx.out");
  cmd->add_option("-o,--output", f->output, "Readable transaction data file.")
      ->default_str("./visualtx.out");
  // The action captures only its flags: check works on local files and needs neither a node nor
  // keys.
  cli.SetAction(cmd, [f]() -> Status {
    QC_ASSIGN_OR_RETURN(std::string bytes, ReadWholeFile(f->input));
    pb::Transaction tx;
    if (!tx.ParseFromString(bytes)) return Status::Error("Fail to Unmarshal proto");
    // The readable text is meant for people. Signing and sending work on the binary file, so
    // editing the text has no effect on the transaction.
    std::string text = ToText(FromPBTx(tx));
    Print(text + "\n");
    if (!WriteFileMode(f->output, text, 0755).ok()) {
      return Status::Error("Write visual file error");
    }
    return Status();
  });
}

void AddSign(Cli& cli, CLI::App* group) {
  auto f = std::make_shared<SignFlags>();
  CLI::App* cmd = group->add_subcommand(
      "sign", "Generate a signature for the raw transaction with private key.");
  cmd->allow_extras();
  cmd->add_option("--tx", f->tx, "Raw serialized transaction data file")->default_str("./tx.out");
  cmd->add_option("--signtype", f->sign_type, kSignTypeHelp);
  cmd->add_option("--output", f->output, "Generate signature file for a transaction.")
      ->default_str("./sign.out");
  // Whether this option is given decides which of the two rounds SignMulti runs; in the ordinary
  // form it is not looked at.
  cmd->add_option("--nonces", f->nonces,
                  "with --signtype multi: every party's Ri file, separated with commas; without "
                  "it the signer's nonce is drawn and its Ri written");
  cli.SetAction(cmd, [&cli, f]() { return Sign(cli, *f); });
}

void AddSend(Cli& cli, CLI::App* group) {
  struct Flags {
    std::string tx = "./tx.out", sign_type;
    std::vector<std::string> pos;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd =
      group->add_subcommand("send", "Post a raw transaction along with multi-signatures.");
  cmd->footer(
      "./qchain-cli multisig --tx ./tx.out arg1 [arg2] --signtype [multi/ring]\n"
      "If signtype is empty:\n"
      "\targ1: Initiator signature array, separated with commas; \n"
      "\targ2: AuthRequire signature array, separated with commas.\n"
      "If signtype is \"multi\":\n"
      "    arg1: The signature array, separated with commas(Note: this is a demo feature, do NOT "
      "use it in production environment).");
  cmd->add_option("--tx", f->tx, "Serialized transaction data file")->default_str("./tx.out");
  cmd->add_option("--signtype", f->sign_type, "type of signature, support multi/ring");
  // Being required guarantees that pos.front() exists in the multi form. The ordinary form needs a
  // second value, which the parser does not enforce, so the action counts them itself.
  cmd->add_option("signs", f->pos, "signature files")->required();
  cli.SetAction(cmd, [&cli, f]() -> Status {
    if (f->sign_type == "multi") {
      Print(std::string(kNote) + "\n");
      // All partial signature files are named in the first argument, separated by commas; further
      // arguments are not used in this form.
      return SendMulti(cli, f->tx, f->pos.front());
    }
    if (!f->sign_type.empty()) {
      return Status::Error("SignType[" + f->sign_type + "] is not supported");
    }
    if (f->pos.size() < 2) {
      return Status::Error("Args error, need at least two arguments but got " +
                           std::to_string(f->pos.size()));
    }
    // The order matters: the first list goes to the initiator signatures, the second to the
    // auth-require signatures.
    return Send(cli, f->tx, f->pos[0], f->pos[1]);
  });
}

}  // namespace

void AddMultisigCommands(Cli& cli) {
  CLI::App* group = cli.root().add_subcommand(
      "multisig", "Operate a command with multisign: check|gen|send|sign|get.");
  group->allow_extras();
  AddGen(cli, group);
  AddGet(cli, group);
  AddCheck(cli, group);
  AddSign(cli, group);
  AddSend(cli, group);
}

}  // namespace qchain::client
