// The interpreting driver through the contract manager: deployment, calls, resources, the
// code cache, and what reaches the log from a contract's debug output.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "bcs/contract/qvm/testing.h"
#include "kernel/contract/manager/testing.h"
#include "lib/crypto/client/registry.h"
#include "lib/logs/testing.h"
#include "lib/testing/testing.h"
#include "lib/utils/hex.h"
#include "lorvic/testwat/testwat.h"

namespace qchain::qvm {
namespace {

using contract::Args;
using contract::kMaxLimits;
using contract::Limits;
using contract::Response;
using testing::ContractCode;
using testing::DeployArgs;

class DriverTest : public ::testing::Test, protected contract::testing::ManagerChain {
 protected:
  DriverTest() : ManagerChain("qvm-driver") {}
  using ManagerChain::Run;  // not the Run of ::testing::Test
  void SetUp() override {
    log_ = std::make_shared<logs::testing::RecordingLogger>();
    cfg = testing::InterpConfig(log_);
    Open();
  }
  void Open() {
    Status st = ManagerChain::Open();
    ASSERT_TRUE(st.ok()) << st.ToString();
  }
  Status Deploy(const std::string& name, const std::string& code,
                const std::map<std::string, std::string>& init = {}) {
    auto r = Run("qkernel", "$contract", "deployContract",
                 DeployArgs(kAccount, name, code, init));
    return r.status();
  }

  std::shared_ptr<logs::testing::RecordingLogger> log_;
};

TEST_F(DriverTest, CounterDeployAndCalls) {
  ASSERT_TRUE(Deploy("counter", ContractCode("counter"), {{"creator", "alice"}}).ok());
  auto creator = state.Get("counter", "creator");
  ASSERT_TRUE(creator.ok());
  EXPECT_EQ(creator->pure_data->value, "alice");

  Limits used;
  contract::RWSet rw;
  auto r = Run("wasm", "counter", "increase", {{"key", "k"}}, kMaxLimits, &used, &rw);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "1");
  EXPECT_GT(used.cpu, 0);
  EXPECT_EQ(used.memory, 17 * 65536);
  std::vector<std::string> reads, writes;
  for (const auto& v : rw.rset) reads.push_back(v.pure_data->bucket + "/" + v.pure_data->key);
  for (const auto& w : rw.wset) writes.push_back(w.bucket + "/" + w.key + "=" + w.value);
  EXPECT_EQ(reads, (std::vector<std::string>{"contract/counter.desc", "counter/k"}));
  EXPECT_EQ(writes, (std::vector<std::string>{"counter/k=1"}));

  Limits again;
  r = Run("wasm", "counter", "increase", {{"key", "k"}}, kMaxLimits, &again);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "2");
  r = Run("wasm", "counter", "get", {{"key", "k"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "2");
}

// The driver's cache through the manager: an upgrade runs the new code, and after a restart the
// cached module is loaded from disk.
TEST_F(DriverTest, UpgradeAndRestart) {
  ASSERT_TRUE(Deploy("counter", ContractCode("counter"), {{"creator", "alice"}}).ok());
  ASSERT_TRUE(Run("wasm", "counter", "increase", {{"key", "k"}}).ok());
  const std::string so = dir / "iqvm/counter/code.so";
  EXPECT_EQ(qchain::testing::ReadFile(so), ContractCode("counter"));

  auto up = Run("qkernel", "$contract", "upgradeContract",
                {{"contract_name", "counter"}, {"contract_code", ContractCode("kvstore")}});
  ASSERT_TRUE(up.ok()) << up.status().ToString();
  auto put = Run("wasm", "counter", "put", {{"key", "k"}, {"value", "v"}});
  ASSERT_TRUE(put.ok()) << put.status().ToString();
  EXPECT_EQ(put->body, "v");
  EXPECT_EQ(qchain::testing::ReadFile(so), ContractCode("kvstore"));
  EXPECT_FALSE(Run("wasm", "counter", "increase", {{"key", "k"}}).ok()) << "the old code is gone";

  // A new driver over the same directory: the run copies are gone, the cache is used.
  mgr.reset();
  Open();
  EXPECT_TRUE(std::filesystem::is_empty(dir / "iqvm/var/run"));
  EXPECT_TRUE(std::filesystem::exists(so));
  auto get = Run("wasm", "counter", "get", {{"key", "k"}});
  ASSERT_TRUE(get.ok()) << get.status().ToString();
  EXPECT_EQ(get->body, "v");
}

// Many threads calling one contract at once, its first calls included: each gets its own
// context over the one loaded code and the same answer.
TEST_F(DriverTest, ConcurrentCalls) {
  ASSERT_TRUE(Deploy("counter", ContractCode("counter"), {{"creator", "alice"}}).ok());
  ASSERT_TRUE(Run("wasm", "counter", "increase", {{"key", "k"}}).ok());
  mgr.reset();
  Open();  // an empty memory cache: the first calls below race to load the code
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto sb = Sandbox();
        auto ctx = NewContext(sb.get(), "wasm", "counter", kMaxLimits);
        if (!ctx.ok()) continue;
        auto r = (*ctx)->Invoke("get", {{"key", "k"}});
        if (r.ok() && r->body == "1") ++ok;
        (void)(*ctx)->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 160);
}

// What a contract writes to its standard output reaches the call's log, entry by entry and
// escaped; text after the last newline is dropped with the call.
TEST_F(DriverTest, DebugOutputReachesTheLogEscaped) {
  ASSERT_TRUE(Deploy("counter", ContractCode("counter"), {{"creator", "alice"}}).ok());
  log_->Clear();
  auto r = Run("wasm", "counter", "log", {{"text", "hello \x1b[2Jworld\nrest"}});
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(log_->Lines(), (std::vector<std::string>{"hello \\x1b[2Jworld"}));

  log_->Clear();
  ASSERT_TRUE(Run("wasm", "counter", "log", {{"text", std::string(200000, 'a')}}).ok());
  auto lines = log_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kDebugTruncatedMarker) << "the dropped rest is marked once";
  size_t total = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) total += lines[i].size();
  EXPECT_EQ(total, kMaxDebugOutputPerCall);
}

// Calls that fail inside the contract or the driver.
TEST_F(DriverTest, FailingCalls) {
  ASSERT_TRUE(Deploy("counter", ContractCode("counter"), {{"creator", "alice"}}).ok());
  Limits low = kMaxLimits;
  low.cpu = 100;
  struct Case {
    const char* method;
    Args args;
    Limits limits;
    const char* want;
  } cases[] = {
      {"nothere", {}, kMaxLimits, "_nothere not found"},
      {"increase", {{"key", "k"}}, low, "exec: out of gas"},
      {"increase", {}, kMaxLimits, "contract error status:500 message:missing key"},
  };
  for (const auto& c : cases) {
    auto r = Run("wasm", "counter", c.method, c.args, c.limits);
    std::string got =
        r.ok() ? "contract error status:" + std::to_string(r->status) + " message:" + r->message
               : r.status().message();
    EXPECT_EQ(got, c.want) << c.method;
  }
  EXPECT_EQ(state.Get("counter", "k")->pure_data->value, "");

  // A memory limit below the contract's memory: the call never starts.
  Limits small = kMaxLimits;
  small.memory = 16 * 65536;
  EXPECT_FALSE(Run("wasm", "counter", "increase", {{"key", "k"}}, small).ok());
  small.memory = 17 * 65536;
  EXPECT_TRUE(Run("wasm", "counter", "increase", {{"key", "k"}}, small).ok());

  // Code that does not load is refused at deployment, and its cache is removed.
  auto wasm = lorvic::testwat::Wat(R"wat((module (import "env" "nope" (func)) (memory 1)))wat");
  EXPECT_EQ(Deploy("broken", std::string(wasm.begin(), wasm.end())).message(),
            "env.nope not found");
  EXPECT_FALSE(std::filesystem::exists(dir / "iqvm/broken"));
}

// The built-in host functions checked against the openssl command line and the crypto client.
class BuiltinTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_TRUE(Deploy("builtins", ContractCode("builtins")).ok());
  }
  std::string Sh(const std::string& cmd) {
    int rc = 0;
    std::string out = qchain::testing::Run(cmd, &rc);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    return out;
  }
  std::string Call(const std::string& method, const Args& args) {
    auto r = Run("wasm", "builtins", method, args);
    EXPECT_TRUE(r.ok()) << r.status().ToString();
    return r.ok() ? r->body : "";
  }
  qchain::testing::TempDir tmp_{"qvm-builtin"};
};

TEST_F(BuiltinTest, Sha256MatchesOpenssl) {
  for (std::string data : {std::string(""), std::string("abc"), std::string(3000, 'q'),
                           std::string("\x00\xff binary", 10)}) {
    qchain::testing::WriteFile(tmp_ / "in", data);
    std::string out = Sh("openssl dgst -sha256 -r " + qchain::testing::ShellQuote(tmp_ / "in"));
    EXPECT_EQ(Call("sha256", {{"data", data}}), out.substr(0, 64)) << data.size();
  }
}

// A key and a signature made by openssl; the key's JSON from its public point.
TEST_F(BuiltinTest, EcdsaVerifyAndAddressAgainstOpensslAndCryptoClient) {
  const std::string key = tmp_ / "k.pem";
  Sh("openssl ecparam -name prime256v1 -genkey -noout -out " + key + " 2>&1");
  std::string text = Sh("openssl ec -in " + key + " -text -noout 2>/dev/null");
  // The "pub:" block: 04 || X || Y in colon-separated hex.
  size_t at = text.find("pub:");
  ASSERT_NE(at, std::string::npos);
  std::string hex;
  for (size_t i = at + 4; i < text.size() && text.compare(i, 4, "ASN1") != 0; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(text[i]))) hex.push_back(text[i]);
  }
  ASSERT_EQ(hex.size(), 130u) << text;
  auto raw = *utils::HexDecode(hex);
  bigint::BigInt x = bigint::BigInt::FromBytes(raw.substr(1, 32));
  bigint::BigInt y = bigint::BigInt::FromBytes(raw.substr(33, 32));
  const std::string pub =
      R"({"Curvname":"P-256","X":)" + x.ToDecimal() + R"(,"Y":)" + y.ToDecimal() + "}";

  std::string digest(32, '\0');
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<char>(i * 7 + 1);
  qchain::testing::WriteFile(tmp_ / "digest", digest);
  Sh("openssl pkeyutl -sign -inkey " + key + " -in " + (tmp_ / "digest") + " -out " +
     (tmp_ / "sig"));
  const std::string sig = qchain::testing::ReadFile(tmp_ / "sig");
  std::string other_digest = digest;
  other_digest[0] ^= 1;
  struct Case {
    std::string pub, sig, hash, want;
  } cases[] = {
      {pub, sig, digest, "0"},                                         // verifies
      {pub, sig, other_digest, "-1"},                                  // another digest
      {pub, sig.substr(0, sig.size() - 1), digest, "-1"},              // cut signature
      {R"({"Curvname":"SM2-P-256","X":1,"Y":2})", sig, digest, "-1"},  // another curve
      {"not json", sig, digest, "-1"},                                 // no key
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call("verify", {{"pub", c.pub},
                              {"sig", utils::HexEncode(c.sig)},
                              {"hash", utils::HexEncode(c.hash)}}),
              c.want)
        << c.pub << " " << c.want;
  }

  auto client = *crypto::client::CreateCryptoClient("default");
  auto k = client->GetEcdsaPublicKeyFromJsonStr(pub);
  ASSERT_TRUE(k.ok()) << k.status().ToString();
  EXPECT_EQ(Call("address", {{"pub", pub}}), *client->GetAddressFromPublicKey(*k));
  auto bad = Run("wasm", "builtins", "address", {{"pub", "{}"}});
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->message, "bad key");
}

}  // namespace
}  // namespace qchain::qvm
