// Test helpers: a P-256 LedgerCrypto over OpenSSL with PEM keys, a fresh ledger directory with
// its genesis block, and block building.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/ledger/ledger.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "bcs/ledger/qledger/tx/txgen/txgen.h"
#include "lib/logs/testing.h"
#include "lib/storage/kvdb/leveldb/leveldb.h"
#include "lib/testing/testing.h"

namespace qchain::ledger::testing {

// Keys are PEM texts; the address is the hex of the first 20 bytes of SHA-256 of the public
// key's PEM text. Only for tests: the chain's real suite comes from the crypto client.
class PemCrypto : public LedgerCrypto {
 public:
  // The key leaves as unencrypted PEM text, since no cipher or passphrase is given. Drain() frees
  // the BIO, so only the EVP_PKEY is freed here.
  static std::string NewPrivateKey() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    std::string out = Drain(b);
    EVP_PKEY_free(k);
    return out;
  }
  // Hashes the text as it stands, not the parsed key: the same key with other line breaks gives
  // another address. The 20 bytes kept make 40 hex digits.
  static std::string Address(std::string_view pub) {
    unsigned char md[32];
    SHA256(reinterpret_cast<const unsigned char*>(pub.data()), pub.size(), md);
    return def::Hex(std::string_view(reinterpret_cast<char*>(md), 20));
  }

  // Derives the public half from the private PEM. The result is PEM text too, the form that
  // ReadPub() parses and Address() hashes.
  Result<std::string> PublicKeyJson(std::string_view priv) override {
    EVP_PKEY* k = ReadPriv(priv);
    if (k == nullptr) return Status::Error("bad private key");
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k);
    EVP_PKEY_free(k);
    return Drain(b);
  }
  Result<std::string> SignDigest(std::string_view priv, std::string_view digest) override {
    EVP_PKEY* k = ReadPriv(priv);
    if (k == nullptr) return Status::Error("bad private key");
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
    size_t len = 0;
    EVP_PKEY_sign_init(c);
    const auto* d = reinterpret_cast<const unsigned char*>(digest.data());
    // With a null buffer this call only sets `len` to the largest size a signature can take, which
    // sizes `sig` for the real call.
    EVP_PKEY_sign(c, nullptr, &len, d, digest.size());
    std::string sig(len, '\0');
    int rc = EVP_PKEY_sign(c, reinterpret_cast<unsigned char*>(sig.data()), &len, d, digest.size());
    // A DER-encoded ECDSA signature varies in length: for P-256 the buffer may be 72 bytes and the
    // signature 70 or 71, so the unused tail is cut off.
    sig.resize(len);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(k);
    if (rc != 1) return Status::Error("sign failed");
    return sig;
  }
  // Parsing is the whole check; the key read is dropped at once.
  Status ParsePublicKey(std::string_view pub) override {
    EVP_PKEY* k = ReadPub(pub);
    if (k == nullptr) return Status::Error("bad public key");
    EVP_PKEY_free(k);
    return Status::OK();
  }
  bool VerifyAddress(std::string_view address, std::string_view pub) override {
    return !address.empty() && address == Address(pub);
  }
  // `msg` is verified as given, without hashing, so it must be the same digest bytes that went to
  // SignDigest().
  Result<bool> Verify(std::string_view pub, std::string_view sig, std::string_view msg) override {
    EVP_PKEY* k = ReadPub(pub);
    if (k == nullptr) return Status::Error("bad public key");
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
    EVP_PKEY_verify_init(c);
    int rc = EVP_PKEY_verify(c, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(k);
    // OpenSSL returns 1 for a match, 0 for a signature that does not match and a negative value
    // for other failures, such as bytes that do not parse. A mismatch is therefore a good result
    // holding false, not an error.
    if (rc < 0) return Status::Error("malformed signature");
    return rc == 1;
  }

  // Gives a new PemCrypto on each call; the class holds no state, so instances are
  // interchangeable.
  static CryptoFactory Factory() {
    return [](const std::string& kind) -> Result<std::shared_ptr<LedgerCrypto>> {
      if (kind != "default") return Status::Error("get cryptoClient fail");
      return std::shared_ptr<LedgerCrypto>(std::make_shared<PemCrypto>());
    };
  }

 private:
  // Takes ownership of `b`. The pointer obtained leads into the BIO's own buffer, so the text is
  // copied out before the BIO is freed.
  static std::string Drain(BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  }
  // The BIO reads the caller's bytes in place with an explicit length, so `pem` needs no
  // terminating zero. Null means the text did not parse; otherwise the caller frees the key.
  static EVP_PKEY* ReadPriv(std::string_view pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return k;
  }
  static EVP_PKEY* ReadPub(std::string_view pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return k;
  }
};

using logs::testing::RecordingLogger;

// The adjacent literals join into one JSON text. Its crypto name is the one kind
// PemCrypto::Factory() accepts, and alice, who is given the quota here, is also the initiator of
// the extra transactions in Chain::Txs().
inline const char* kGenesis =
    R"({"version":"1","crypto":"default","maxblocksize":"128","award":"1000",)"
    R"("award_decay":{"height_gap":0,"ratio":1},)"
    R"("predistribution":[{"address":"alice","quota":"100000"}],)"
    R"("genesis_consensus":{"name":"single","config":{}}})";

// A chain directory with ledger.yaml; ledgers opened over it share the PEM crypto.
struct Chain {
  // Members initialize in declaration order and build on one another: `root` on `dir`, `conf` on
  // `root`, `pub` on `key`, `proposer` on `pub`. Reordering them would read unset values.
  qchain::testing::TempDir dir{"ledger"};
  std::string root = dir.path();
  std::string conf = root + "/ledger.yaml";
  std::string key = PemCrypto::NewPrivateKey();
  std::string pub = *PemCrypto().PublicKeyJson(key);
  std::string proposer = PemCrypto::Address(pub);
  int64_t clock = 1000;  // nanoseconds handed to each new block and transaction

  Chain() {
    storage::leveldb::RegisterEngine();
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // context reads it.
    std::ofstream(conf) << "storageType: single\nblockCacheSize: 8\n";
  }
  // Tests own the ledgers from Create(); one declared after its Chain is destroyed before the
  // directory is removed.
  ~Chain() { std::system(("rm -rf " + root).c_str()); }

  // Makes the chain's directory, as chain creation does before it opens the ledger.
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();

  // With `make_dir` false, or a name that CheckChainName() refuses, no directory is made but the
  // context is still built. Repeated calls for one name are fine, as mkdir -p accepts an existing
  // directory.
  LedgerCtx Ctx(const std::string& name = "c1", bool make_dir = true) {
    if (make_dir && CheckChainName(name).ok()) {
      std::system(("mkdir -p '" + root + "/" + name + "'").c_str());
    }
    LedgerCtx ctx = *NewLedgerCtx(root, conf, name, PemCrypto::Factory());
    ctx.qlog = log;
    return ctx;
  }
  // A new ledger with its root block confirmed.
  std::unique_ptr<Ledger> Create(const std::string& genesis = kGenesis) {
    // The same genesis text must feed the ledger and the root transaction below. A failed creation
    // or confirmation aborts the process, so callers need not check for null.
    auto l = Ledger::CreateLedger(Ctx(), genesis);
    if (!l.ok()) std::abort();
    auto root_tx = txgen::GenerateRootTx(genesis);
    auto root = (*l)->FormatRootBlock({*root_tx});
    ConfirmStatus st = (*l)->ConfirmBlock(&*root, true);
    if (!st.succ) std::abort();
    return std::move(*l);
  }
  // A coinbase paying the award, then `extra` transactions made unique by the clock.
  std::vector<qldgpb::Transaction> Txs(int extra, int64_t award_height_unused = 0) {
    std::vector<qldgpb::Transaction> txs;
    // Each transaction takes one tick: from a clock of 1000, Txs(2) stamps the award 1001 and the
    // others 1002 and 1003, with nonces n1002 and n1003.
    txs.push_back(*txgen::GenerateAwardTx(proposer, "1000", "award", ++clock));
    for (int i = 0; i < extra; ++i) {
      qldgpb::Transaction tx;
      tx.set_version(3);
      tx.set_nonce("n" + std::to_string(++clock));
      tx.set_timestamp(clock);
      tx.set_initiator("alice");
      // The id is computed from the transaction's contents, so it is set after the other fields.
      tx.set_txid(*txhash::MakeTransactionID(tx));
      txs.push_back(std::move(tx));
    }
    return txs;
  }
  // Takes a further tick for the block, so transactions just made by Txs() carry earlier times
  // than the block holding them.
  qldgpb::InternalBlock Block(Ledger* l, std::string_view pre,
                              std::vector<qldgpb::Transaction> txs) {
    return *l->FormatBlock(txs, proposer, key, ++clock, 0, 0, pre);
  }
  // By default the block holds two transactions, the coinbase and one extra.
  qldgpb::InternalBlock Block(Ledger* l, std::string_view pre, int extra = 1) {
    return Block(l, pre, Txs(extra));
  }
};

}  // namespace qchain::ledger::testing
