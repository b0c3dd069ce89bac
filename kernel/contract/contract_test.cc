/*
 * Checks the resource arithmetic, the contract name rule and the loading of the contract
 * configuration. The limit and name tests are tables or short sequences over plain values and
 * share nothing. The configuration tests write YAML into a temporary directory through one fixture
 * and load it back, so they cover defaults, values laid over them and the two kinds of load error.
 */
#include "kernel/contract/contract.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "lib/testing/testing.h"

namespace qchain::contract {
namespace {

protos::GasPrice Price(int64_t c, int64_t m, int64_t d, int64_t f) {
  protos::GasPrice p;
  p.set_cpu_rate(c);
  p.set_mem_rate(m);
  p.set_disk_rate(d);
  p.set_qfee_rate(f);
  return p;
}

// Each resource is divided by its rate and rounded up, then the four are added. In the first row
// 10/3 gives 4, 5/2 gives 3 and 3/1 gives 3, in all 10. A zero rate leaves its resource free of
// charge, and a null price makes the total 0.
TEST(LimitsTest, TotalGasChargesAsVerificationDoes) {
  struct Case {
    Limits l;
    std::optional<protos::GasPrice> price;
    int64_t want;  // -1: refused
  } cases[] = {
      {{10, 0, 5, 3}, Price(3, 0, 2, 1), 10},
      {{1, 1, 1, 1}, Price(2, 2, 2, 2), 4},
      {{1, 1, 1, 1}, Price(1, 0, 0, 0), 1},
      {{7, 7, 7, 7}, Price(0, 0, 0, 0), 0},
      {{7, 7, 7, 7}, std::nullopt, 0},
      // A negative amount is refused, not rounded into a credit.
      {{-5, 0, 0, 0}, Price(2, 0, 0, 0), -1},
      {{INT64_MAX, 0, 0, 0}, Price(2, 0, 0, 0), INT64_MAX / 2 + 1},
      // A sum past INT64_MAX is out of gas, never wrapped.
      {{INT64_MAX, INT64_MAX, 0, 0}, Price(1, 1, 0, 0), -1},
  };
  for (const auto& c : cases) {
    auto got = c.l.TotalGas(c.price ? &*c.price : nullptr);
    if (c.want < 0) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.status().ToString();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(LimitsTest, AddSubExceed) {
  Limits a{1, 2, 3, 4};
  // Both calls change a itself and can be chained: the first field goes 1 + 10 - 1 = 10.
  a.Add({10, 10, 10, 10}).Sub({1, 1, 1, 1});
  EXPECT_EQ(a, (Limits{10, 11, 12, 13}));
  EXPECT_FALSE(a.Exceed(a));
  // One field over its bound is enough, here 14 against 13; equal fields do not exceed.
  EXPECT_TRUE((Limits{10, 11, 12, 14}).Exceed(a));
  EXPECT_FALSE((Limits{-1, -1, -1, -1}).Exceed(a));
  EXPECT_EQ(kMaxLimits.cpu, 4294967295LL);
}

TEST(LimitsTest, PbConversion) {
  auto rl = [](protos::ResourceType t, int64_t v) {
    protos::ResourceLimit r;
    r.set_type(t);
    r.set_limit(v);
    return r;
  };
  EXPECT_EQ(FromPbLimits(std::vector<protos::ResourceLimit>{}), Limits{});
  // A repeated type is overwritten, not summed: 7 then 9 gives 9, not 16.
  EXPECT_EQ(FromPbLimits({rl(protos::DISK, 7), rl(protos::DISK, 9)}), (Limits{0, 0, 9, 0}));
  // An entry of a type outside the four resources is skipped without disturbing the others.
  EXPECT_EQ(FromPbLimits({rl(static_cast<protos::ResourceType>(5), 3), rl(protos::QFEE, 2)}),
            (Limits{0, 0, 0, 2}));
  auto pb = ToPbLimits({1, 2, 3, 4});
  ASSERT_EQ(pb.size(), 4u);
  EXPECT_EQ(pb[2].type(), protos::DISK);
  EXPECT_EQ(FromPbLimits(pb), (Limits{1, 2, 3, 4}));
}

// Both ends of the length range, 4 and 16, are valid. The rows with a bad character or position
// have a permitted length, so they reach the pattern check and its separate message.
TEST(ContractNameTest, Rule) {
  struct Case {
    const char* name;
    const char* err;  // nullptr for valid
  } cases[] = {
      {"abcd", nullptr},
      {"abcdefghijklmnop", nullptr},
      {"a.b_c9", nullptr},
      {"_abc", nullptr},
      {"abc", "contract name length expect [4~16], actual: 3"},
      {"abcdefghijklmnopq", "contract name length expect [4~16], actual: 17"},
      {"1abc", "contract name does not fit the rule of contract name"},
      {"abcd.", "contract name does not fit the rule of contract name"},
      {"ab-cd", "contract name does not fit the rule of contract name"},
  };
  for (const auto& c : cases) {
    Status st = ValidContractName(c.name);
    if (c.err == nullptr) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
    } else {
      EXPECT_EQ(st.message(), c.err) << c.name;
    }
  }
}

class ConfigTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    // The path is the same on each call, so a new text replaces the last one. The temporary stream
    // closes at the end of its statement, which puts the text on disk before a caller loads it.
    std::string p = dir_ + "/contract.yaml";
    std::ofstream(p) << text;
    return p;
  }
  // Must stay declared before dir_, whose initializer reads its path.
  qchain::testing::TempDir tmp_{"contract_conf"};
  std::string dir_ = tmp_.path();
};

TEST_F(ConfigTest, DefaultsAndOverlay) {
  auto d = DefaultContractConfig();
  EXPECT_TRUE(d.enable_debug_log && d.enable_upgrade && d.native.enable && d.wasm.enable &&
              d.qkernel.enable && d.evm.enable);
  EXPECT_EQ(d.wasm.driver, "qvm");
  EXPECT_EQ(d.qkernel.driver, "default");
  EXPECT_EQ(d.native.DriverName(), "native");

  auto cfg = LoadConfig(Write("wasm:\n  driver: iqvm\n"));
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  EXPECT_EQ(cfg->wasm.driver, "iqvm");
  EXPECT_TRUE(cfg->wasm.enable);
  EXPECT_EQ(cfg->evm.driver, "evm");

  // Keys match whatever their case, at nested levels too, and "on" is read as true.
  cfg =
      LoadConfig(Write("ENABLEUPGRADE: false\nWASM:\n  QVM:\n    OPTLEVEL: 2\n"
                       "native:\n  docker:\n    enable: on\n    cpus: 1.5\n  driver: \"\"\n"));
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  EXPECT_FALSE(cfg->enable_upgrade);
  EXPECT_EQ(cfg->wasm.qvm.opt_level, 2);
  EXPECT_TRUE(cfg->native.docker.enable);
  EXPECT_FLOAT_EQ(cfg->native.docker.cpus, 1.5f);
  EXPECT_EQ(cfg->native.DriverName(), "native");

  // An empty file is no error and gives the defaults; the false loaded just before does not carry
  // over.
  cfg = LoadConfig(Write(""));
  ASSERT_TRUE(cfg.ok());
  EXPECT_TRUE(cfg->enable_upgrade);
  WasmConfig w;
  w.driver = "";
  EXPECT_EQ(w.DriverName(), "");
}

TEST_F(ConfigTest, Errors) {
  std::string missing = dir_ + "/none.yaml";
  auto r = LoadConfig(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(kErrReadConfig));
  // rfind with position 0 tests for a prefix, which leaves the parser's or system's own wording
  // after "err:" open.
  EXPECT_EQ(r.status().message().rfind("read config failed.path:" + missing + ",err:", 0), 0u);

  r = LoadConfig(Write("wasm: [unclosed\n"));
  EXPECT_TRUE(r.status().Is(kErrReadConfig)) << r.status().message();

  // This text is valid YAML but "maybe" is no boolean, so it fails in the later decoding step with
  // another message.
  std::string p = Write("enableUpgrade: maybe\n");
  r = LoadConfig(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().rfind("unmatshal config failed.path:" + p + ",err:", 0), 0u);
}

}  // namespace
}  // namespace qchain::contract
