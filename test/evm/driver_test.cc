// The "evm" driver through the contract manager: a solc-compiled token deployed with JSON
// arguments, called with JSON and raw input, its storage and events, value sent out of a
// contract, and many threads calling one contract.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "bcs/contract/evm/abi/abi.h"
#include "bcs/contract/evm/address.h"
#include "bcs/contract/evm/evm.h"
#include "crypto/core/base58/base58.h"
#include "crypto/core/hash/hash.h"
#include "kernel/contract/manager/manager.h"
#include "kernel/contract/manager/testing.h"
#include "kernel/contract/sandbox/fake_model.h"
#include "kernel/contract/sandbox/sandbox.h"
#include "lib/testing/testing.h"
#include "lib/utils/base64.h"
#include "lib/utils/hex.h"

namespace qchain::evm {
namespace {

using contract::Args;
using contract::kMaxLimits;
using contract::Limits;
using contract::Response;
using nlohmann::json;

const std::string kNpm = QCHAIN_NPM_DIR;

// Every contract of the corpus, compiled once for the whole binary.
const json& Compiled() {
  // A function-local static is initialised once even with several threads. A failed compilation is
  // kept too, as a value that is not an object, and SetUp then fails in each test without starting
  // node again.
  static const json compiled = [] {
    qchain::testing::TempDir tmp("evm-corpus");
    std::string out = tmp / "corpus.json";
    std::string cmd = "node " + std::string(QCHAIN_SOURCE_DIR) + "/test/evm/compile.mjs " + kNpm +
                      " " + QCHAIN_SOURCE_DIR + "/test/evm/contracts/corpus.sol " + out;
    if (std::system(cmd.c_str()) != 0) return json();
    std::ifstream f(out);
    return json::parse(f, nullptr, false);
  }();
  return compiled;
}

// Builds 21 bytes, a leading 1 and then twenty copies of the seed, and appends the first four
// bytes of their double SHA-256 as a checksum. The 25 bytes are then written in Base58. Different
// seeds give different valid addresses without any key.
std::string PlainAddress(uint8_t seed) {
  std::string payload(21, static_cast<char>(seed));
  payload[0] = 1;
  return crypto::base58::Encode(payload + crypto::hash::DoubleSha256(payload).substr(0, 4));
}

// Pays any amount up to 10^9 from one input.
class Utxo : public contract::UtxoReader {
 public:
  Result<state::Selection> SelectUtxo(const std::string& from, const bigint::BigInt& amount, bool,
                                      bool) override {
    // The limit is inclusive: exactly 10^9 is still paid.
    if (amount > bigint::BigInt(1000000000)) return Status::Error("insufficient");
    state::Selection s;
    protos::TxInput in;
    in.set_from_addr(from);
    // The input is worth 10^9 however little is asked for, so a smaller payment leaves change.
    // Paying 1000 leaves 999999000.
    in.set_amount(bigint::BigInt(1000000000).ToBytes());
    in.set_ref_txid("t1");
    s.inputs.push_back(in);
    s.total = 1000000000;
    return s;
  }
};

// Forwards to a sandbox and keeps the events it is given.
class Recording : public contract::StateSandbox {
 public:
  // Keeps a plain pointer, so the wrapped sandbox must outlive this object; Run declares the
  // sandbox first for that reason.
  explicit Recording(contract::StateSandbox* s) : s_(s) {}
  void AddEvent(std::vector<protos::ContractEvent> events) override {
    // The events are copied before the vector is moved on to the wrapped sandbox; after the move
    // it could no longer be read.
    for (const auto& e : events) events_.push_back(e);
    s_->AddEvent(std::move(events));
  }
  Status Del(std::string_view b, std::string_view k) override { return s_->Del(b, k); }
  Status Flush() override { return s_->Flush(); }
  Result<std::string> Get(std::string_view b, std::string_view k) override { return s_->Get(b, k); }
  Status Put(std::string_view b, std::string_view k, std::string_view v) override {
    return s_->Put(b, k, v);
  }
  contract::RWSet GetRWSet() const override { return s_->GetRWSet(); }
  Result<std::unique_ptr<contract::Iterator>> Select(std::string_view b,
                                                     std::optional<std::string_view> st,
                                                     std::optional<std::string_view> en) override {
    return s_->Select(b, st, en);
  }
  Status Transfer(std::string_view f, std::string_view t, const bigint::BigInt& a) override {
    return s_->Transfer(f, t, a);
  }
  contract::UTXORWSet GetUTXORWSet() const override { return s_->GetUTXORWSet(); }
  std::vector<protos::ContractEvent> events_;

 private:
  contract::StateSandbox* s_;
};

class EvmDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running, so the tests can take a
    // working manager and compiled contracts for granted.
    if (!std::ifstream(kNpm + "/node_modules/solc/package.json")) GTEST_SKIP() << "no npm solc";
    ASSERT_TRUE(Compiled().is_object()) << "solc failed";
    // The evm driver has to be registered before NewManager builds the manager that will look it
    // up.
    RegisterDrivers();
    cfg_ = contract::DefaultContractConfig();
    // The tests call the "qkernel" and "evm" modules alone, so the wasm and native drivers stay
    // off.
    cfg_.wasm.enable = false;
    cfg_.native.enable = false;
    cfg_.log_driver = std::make_shared<logs::LogFitter>();
    // Deploy names this contract account as the owner of each contract, so it must be in the chain
    // state before the first deployment. Later tests also use it as a caller and as a receiver of
    // value.
    chain_.Set("QVAccount", "QV1234567890123456@qc", "{}");
    auto m = contract::testing::NewManager(dir_.path(), "qc", &core_, &chain_, &cfg_);
    ASSERT_TRUE(m.ok()) << m.status().ToString();
    mgr_ = std::move(*m);
  }

  struct Call {
    // Starts as an error so that a Call nobody filled in cannot pass for a success.
    Result<Response> response = Status::Error("not run");
    Limits used;
    contract::RWSet rw;
    contract::UTXORWSet utxo;
    std::vector<protos::ContractEvent> events;
  };
  // One call in its own sandbox, applied to the chain when it succeeds and `apply` is set.
  Call Run(const std::string& module, const std::string& contract, const std::string& method,
           const Args& args, const std::string& initiator, const std::string& amount = "",
           Limits limits = kMaxLimits, bool apply = true) {
    Call c;
    // The sandbox reads the shared chain state but keeps its writes to itself; they reach the
    // chain only through Apply below.
    auto sb = std::move(*mgr_->NewStateSandbox({&chain_, &utxo_}));
    // Locals are destroyed in reverse order: the context goes first, then this recorder, then the
    // sandbox it points to.
    Recording rec(sb.get());
    contract::ContextConfig cc;
    cc.state = &rec;
    cc.initiator = initiator;
    cc.module = module;
    cc.contract_name = contract;
    cc.resource_limits = limits;
    cc.transfer_amount = amount;
    cc.chain_name = "qc";
    auto ctx = mgr_->NewContext(cc);
    // A context that cannot be made is reported as the call's response, so a test finds every kind
    // of failure in one place. The usage then stays at its defaults.
    if (!ctx.ok()) {
      c.response = ctx.status();
      return c;
    }
    c.response = (*ctx)->Invoke(method, args);
    // Usage is read while the context is still held, before Release.
    c.used = (*ctx)->ResourceUsed();
    (void)(*ctx)->Release();
    // Events are copied for failed calls as well, while the read and write sets below are filled
    // in for successful ones alone.
    c.events = rec.events_;
    if (!c.response.ok()) return c;
    // Flush comes before the sets are read so that whatever it adds to the sandbox is part of
    // them.
    EXPECT_TRUE(sb->Flush().ok());
    c.rw = sb->GetRWSet();
    c.utxo = sb->GetUTXORWSet();
    if (apply) {
      // The lock covers the transaction counter and the change to the chain, not the call itself.
      // Calls that run in parallel must pass apply = false, because their reads of the chain
      // happen outside this lock.
      std::lock_guard<std::mutex> l(mu_);
      chain_.Apply(c.rw, "tx" + std::to_string(++txs_));
    }
    return c;
  }

  Call Deploy(const std::string& name, const std::string& contract, const Args& init,
              bool hex_code = true) {
    // The name must be one the corpus compiled: indexing a const JSON object with a missing key is
    // undefined behaviour.
    const json& c = Compiled()[contract];
    protos::WasmCodeDesc desc;
    desc.set_contract_type("evm");
    std::string d;
    desc.SerializeToString(&d);
    json init_json = json::object();
    // Argument values travel in Base64 inside the JSON text, so they may hold arbitrary bytes.
    // With no arguments the text is "{}".
    for (const auto& [k, v] : init) init_json[k] = Base64Encode(v);
    std::string code = c["bytecode"].get<std::string>();
    // The code can be handed over as hex text or as raw bytes. The token test and the second store
    // deployment send hex, the other deployments raw bytes, so both forms are covered.
    if (!hex_code) code = *utils::HexDecode(code);
    // Deployment goes through the kernel contract "$contract", not the evm module, and is applied
    // to the chain, so later calls find the contract.
    return Run("qkernel", "$contract", "deployContract",
               Args{{"account_name", "QV1234567890123456@qc"},
                    {"contract_name", name},
                    {"contract_code", code},
                    {"contract_desc", d},
                    {"contract_abi", c["abi"].dump()},
                    {"init_args", init_json.dump()}},
               alice_);
  }

  Call Json(const std::string& contract, const std::string& method, const json& args,
            const std::string& initiator = "", const std::string& amount = "") {
    // The arguments go as one JSON text under "input", and the flag "jsonEncoded" asks the driver
    // to translate them through the ABI. An empty initiator means alice, and a successful call is
    // applied to the chain.
    return Run("evm", contract, method, Args{{"input", args.dump()}, {"jsonEncoded", "true"}},
               initiator.empty() ? alice_ : initiator, amount);
  }

  std::string alice_ = PlainAddress(0xa1);
  std::string bob_ = PlainAddress(0xb0);
  std::string Hex20(const std::string& plain) {
    // Requires a valid address, since the conversion's result is dereferenced unchecked.
    return "0x" + utils::HexEncode(AsText(*QchainToEVMAddress(plain)));
  }

  // Members are destroyed from last to first, so the manager goes before the chain, the core and
  // the configuration it was given pointers to, and the directory it was opened on goes last. Keep
  // mgr_ below them.
  qchain::testing::TempDir dir_{"evm-driver"};
  contract::ContractConfig cfg_;
  contract::sandbox::FakeModel chain_{"genesis", 0};
  contract::testing::OpenCore core_;
  Utxo utxo_;
  std::unique_ptr<contract::Manager> mgr_;
  // Guards txs_ and the Apply call in Run.
  std::mutex mu_;
  int txs_ = 0;
};

// Every successful call here is applied, so the balances build up: 1000000 minted to alice, 250
// moved to bob, 999750 left for alice. The failed transfer in between must not change them.
TEST_F(EvmDriverTest, TokenWithJsonArguments) {
  Call d =
      Deploy("token", "Token",
             {{"input", R"({"n":"Coin","s":"CN","supply":"1000000"})"}, {"jsonEncoded", "true"}});
  ASSERT_TRUE(d.response.ok()) << d.response.status().ToString();
  // The constructor's event became a contract event with its arguments as JSON.
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].contract(), "token");
  EXPECT_EQ(d.events[0].name(), "Transfer");
  // The mint shows as a transfer from the zero address, 40 hex zeros. The body lists the arguments
  // in order without names, with the amount as a decimal string.
  EXPECT_EQ(d.events[0].body(),
            json::array({"0x" + std::string(40, '0'), Hex20(alice_), "1000000"}).dump());
  // The stored code is now the runtime code; storage words live in the bucket "token".
  EXPECT_EQ(utils::HexEncode(chain_.Get("contract", "token.code")->pure_data->value),
            Compiled()["Token"]["runtime"]);
  bool token_bucket = false;
  // A storage word is recognised by its 32-byte key, which tells it apart from other writes the
  // deployment makes.
  for (const auto& w : d.rw.wset) token_bucket |= w.bucket == "token" && w.key.size() == 32;
  EXPECT_TRUE(token_bucket);
  EXPECT_GT(d.used.cpu, 0);

  Call t = Json("token", "transfer", {{"to", Hex20(bob_)}, {"v", "250"}});
  ASSERT_TRUE(t.response.ok()) << t.response.status().ToString();
  EXPECT_EQ(t.response->status, 200);
  // Each output is an object keyed by its name, and this one has no name, hence the empty key. A
  // bool comes back as a JSON bool, whereas the integer of balanceOf below comes back as a string.
  EXPECT_EQ(t.response->body, R"([{"":true}])");
  ASSERT_EQ(t.events.size(), 1u);
  EXPECT_EQ(t.events[0].body(), json::array({Hex20(alice_), Hex20(bob_), "250"}).dump());

  // The parameter of this getter has no name either, so its argument is passed under the empty key
  // as well.
  Call b = Json("token", "balanceOf", {{"", Hex20(bob_)}});
  ASSERT_TRUE(b.response.ok()) << b.response.status().ToString();
  EXPECT_EQ(b.response->body, R"([{"":"250"}])");
  Call n = Json("token", "name", json::object());  // no inputs: only the selector is sent
  ASSERT_TRUE(n.response.ok());
  EXPECT_EQ(n.response->body, R"([{"":"Coin"}])");

  // A revert with a reason is the call's error, and it spends nothing.
  Call r = Json("token", "transfer", {{"to", Hex20(alice_)}, {"v", "999999999"}}, bob_);
  ASSERT_FALSE(r.response.ok());
  EXPECT_NE(r.response.status().message().find("balance too low"), std::string::npos)
      << r.response.status().ToString();
  EXPECT_EQ(r.used.cpu, 0);

  // Raw mode: the input goes as it is and the output comes back as bytes; "True" is raw too.
  Result<abi::ABI> spec = abi::ABI::New(Compiled()["Token"]["abi"].dump());
  ASSERT_TRUE(spec.ok());
  // Encodes the call by hand, selector and argument, exactly as a raw caller would have to send
  // it.
  std::string data = *spec->Encode("balanceOf", json{{"", Hex20(alice_)}}.dump());
  for (const char* flag : {"", "True"}) {
    Args args{{"input", data}};
    // The empty entry stands for leaving the flag out altogether, which is not the same as passing
    // an empty value.
    if (*flag) args["jsonEncoded"] = flag;
    Call raw = Run("evm", "token", "balanceOf", args, alice_);
    ASSERT_TRUE(raw.response.ok()) << raw.response.status().ToString();
    // 1000000 - 250 = 999750, read straight from the 32 bytes of the returned word.
    EXPECT_EQ(uint256::FromBigEndian(raw.response->body), uint256(999750));
  }
}

TEST_F(EvmDriverTest, ArgumentAndCallerErrors) {
  // Also shows that a deployment without the JSON flag needs no input at all, in contrast to the
  // last case of this test.
  ASSERT_TRUE(Deploy("store", "Store", {}, false).response.ok());
  struct Case {
    std::string name, method, input, initiator, amount, error;
  };
  const Case cases[] = {
      {"not json", "put", "not json", alice_, "", "invalid abi value: input is not a JSON object"},
      {"missing argument", "put", R"({"who":"0x00000000000000000000000000000000000000aa"})", alice_,
       "", "arg name v not found"},
      {"unknown method", "nothing", "{}", alice_, "", "method nothing not found"},
      {"bad initiator", "sum", "{}", "alice", "", "alice is not a valid address"},
      {"bad amount", "sum", "{}", alice_, "12abc", "get evm value error"},
  };
  for (const auto& c : cases) {
    Call r = Run("evm", "store", c.method, Args{{"input", c.input}, {"jsonEncoded", "true"}},
                 c.initiator, c.amount);
    ASSERT_FALSE(r.response.ok()) << c.name;
    // The texts are compared whole, not searched for a part, so rewording an error in the driver
    // or the ABI code breaks this test.
    EXPECT_EQ(r.response.status().message(), c.error) << c.name;
    // A call refused for its arguments, caller or amount must report no cpu use.
    EXPECT_EQ(r.used.cpu, 0) << c.name;
  }
  // A contract account can call; a name over 16 characters has no address.
  Call ok = Json("store", "sum", json::object(), "QV1234567890123456@qc");
  EXPECT_TRUE(ok.response.ok()) << ok.response.status().ToString();
  // Deployment in JSON mode without input.
  Call d = Deploy("store2", "Store", {{"jsonEncoded", "true"}});
  // With the JSON flag set the input becomes mandatory, even for a contract whose constructor
  // takes nothing.
  ASSERT_FALSE(d.response.ok());
  EXPECT_EQ(d.response.status().message(), "missing emvInput");
}

TEST_F(EvmDriverTest, GasStartsAtTheCallsCpuLimit) {
  ASSERT_TRUE(Deploy("work", "Work", {}, false).response.ok());
  // An unrestricted run measures what the loop costs; the limits tried below are derived from that
  // number instead of being written down, so a change in pricing does not break the test.
  Call full = Json("work", "loop", {{"n", "200"}});
  ASSERT_TRUE(full.response.ok()) << full.response.status().ToString();
  const int64_t need = full.used.cpu;
  ASSERT_GT(need, 0);
  // The same call with one unit less than it needs runs out of gas instead of running past
  // its limit; with exactly that much it succeeds and reports the same use.
  for (int64_t limit : {need - 1, need, int64_t{-5}}) {
    Limits l = kMaxLimits;
    // The other limits stay at their maximum, so cpu is the one thing that can stop the call.
    l.cpu = limit;
    // Not applied to the chain, so each limit is tried on the same state.
    Call c = Run("evm", "work", "loop", Args{{"input", R"({"n":"200"})"}, {"jsonEncoded", "true"}},
                 alice_, "", l, false);
    if (limit == need) {
      ASSERT_TRUE(c.response.ok()) << c.response.status().ToString();
      EXPECT_EQ(c.used.cpu, need);
    } else {
      // Covers both need - 1 and the negative limit, which must act as no gas and not wrap round
      // to a huge unsigned amount.
      ASSERT_FALSE(c.response.ok()) << limit;
      EXPECT_EQ(c.response.status().message(), "out of gas");
    }
  }
  // A limit above what the machine accepts is capped: 2^40 becomes kMaxGas. A negative one becomes
  // 0.
  EXPECT_EQ(StartGas(int64_t{1} << 40), kMaxGas);
  EXPECT_EQ(StartGas(-1), 0u);
}

TEST_F(EvmDriverTest, ValueLeavesAContractThroughTheSandbox) {
  ASSERT_TRUE(Deploy("factory", "Factory", {}, false).response.ok());
  // The call's amount arrives as the call value; the contract forwards it to bob.
  Call s = Json("factory", "send", {{"to", Hex20(bob_)}}, alice_, "0x3e8");
  ASSERT_TRUE(s.response.ok()) << s.response.status().ToString();
  EXPECT_EQ(s.response->body, R"([{"ok":true}])");
  // 0x3e8 is 1000. The single input is worth 10^9, so there is a second output besides the
  // payment, for the change.
  ASSERT_EQ(s.utxo.wset.size(), 2u);
  EXPECT_EQ(s.utxo.wset[0].to_addr(), bob_);
  EXPECT_EQ(bigint::BigInt::FromBytes(s.utxo.wset[0].amount()), bigint::BigInt(1000));
  // The value is paid out of the contract's own account, not alice's.
  EXPECT_EQ(s.utxo.rset[0].from_addr(), "factory");
  // A contract account receives value on the calling chain whatever chain its text named.
  Call a = Json("factory", "send", {{"to", "0x" + utils::HexEncode("11121234567890123456")}},
                alice_, "7");
  ASSERT_TRUE(a.response.ok()) << a.response.status().ToString();
  ASSERT_FALSE(a.utxo.wset.empty());
  // The 20 address bytes are the characters "1112" followed by the 16 digits of the account name.
  // Turning them back into an account adds the name of the chain the call runs on.
  EXPECT_EQ(a.utxo.wset[0].to_addr(), "QV1234567890123456@qc");
  // A failed contract call made inside moves nothing.
  Call m = Json("factory", "makeTwice", {{"salt", std::string(64, '3')}});
  // The outer call itself succeeds although the creation inside it fails, so its status says
  // nothing about the value; the write set has to be checked.
  ASSERT_TRUE(m.response.ok()) << m.response.status().ToString();
  EXPECT_TRUE(m.utxo.wset.empty());
}

// A prefix picks the base, and a bare leading 0 means octal: 0144 is 64 + 32 + 4 = 100. That is
// also why 09 is refused, 9 not being an octal digit. A prefix without digits, a sign and a
// leading space are refused too.
TEST_F(EvmDriverTest, ValueTexts) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t value;
  };
  const Case cases[] = {{"100", true, 100},   {"0x64", true, 100}, {"0b1100100", true, 100},
                        {"0o144", true, 100}, {"0144", true, 100}, {"0", true, 0},
                        {"12abc", false, 0},  {"0x", false, 0},    {"-1", false, 0},
                        {"0b2", false, 0},    {"09", false, 0},    {" 1", false, 0}};
  for (const auto& c : cases) {
    Result<uint256> v = ParseValue(c.text);
    EXPECT_EQ(v.ok(), c.ok) << c.text;
    if (v.ok()) {
      EXPECT_EQ(*v, uint256(c.value)) << c.text;
    }
  }
  // Sixty-four f digits are 2^256 - 1, the largest value that fits. The next line is one more,
  // 2^256, and must be refused instead of wrapping to 0.
  EXPECT_TRUE(ParseValue("0x" + std::string(64, 'f')).ok());
  EXPECT_FALSE(ParseValue("0x1" + std::string(64, '0')).ok());
}

// Eight threads add to one contract's list in their own sandboxes over the same state: each
// sees what the serial run sees.
TEST_F(EvmDriverTest, ThreadsGiveTheSerialResults) {
  ASSERT_TRUE(Deploy("store", "Store", {}, false).response.ok());
  ASSERT_TRUE(Json("store", "push", {{"n", "10"}}).response.ok());
  // Neither this call nor the push after it is applied, so the threads later start from the very
  // state that the serial results came from: a list holding just 10.
  Call serial = Run("evm", "store", "sum", Args{{"input", "{}"}, {"jsonEncoded", "true"}}, alice_,
                    "", kMaxLimits, false);
  ASSERT_TRUE(serial.response.ok());
  Call serial_push =
      Run("evm", "store", "push", Args{{"input", R"({"n":"3"})"}, {"jsonEncoded", "true"}}, alice_,
          "", kMaxLimits, false);
  ASSERT_TRUE(serial_push.response.ok());
  std::vector<std::thread> threads;
  // The slots exist before the threads start and each thread writes to its own index, so no lock
  // is needed. A thread overwrites its slot in each of its five rounds, and the last round is the
  // one compared.
  std::vector<Call> sums(8), pushes(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes i while the threads are running.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        sums[i] = Run("evm", "store", "sum", Args{{"input", "{}"}, {"jsonEncoded", "true"}}, alice_,
                      "", kMaxLimits, false);
        pushes[i] =
            Run("evm", "store", "push", Args{{"input", R"({"n":"3"})"}, {"jsonEncoded", "true"}},
                alice_, "", kMaxLimits, false);
      }
    });
  }
  // All threads must be joined before the first assertion below: a failed ASSERT returns at once,
  // and destroying a joinable std::thread ends the program.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(sums[i].response.ok());
    EXPECT_EQ(sums[i].response->body, serial.response->body);
    EXPECT_EQ(sums[i].used.cpu, serial.used.cpu);
    ASSERT_TRUE(pushes[i].response.ok());
    // Pushes are compared by cpu use and by the number of writes. If one thread's push leaked into
    // another's sandbox, the list would be longer and the sums above would differ too.
    EXPECT_EQ(pushes[i].used.cpu, serial_push.used.cpu);
    EXPECT_EQ(pushes[i].rw.wset.size(), serial_push.rw.wset.size());
  }
}

}  // namespace
}  // namespace qchain::evm
