/*
 * Runs kernel methods through a real bridge and the registered driver, with an in-memory registry
 * and a model that holds no data. The fixture builds the bridge once for a test and opens a new
 * context for each call, while the sandbox is shared, so writes and events of one call are still
 * there after the next. The tests look at what is charged, when the limit is applied and how an
 * asynchronous task reaches the write set.
 */
#include "kernel/contract/kernel/kernel.h"

#include <gtest/gtest.h>

#include "kernel/contract/sandbox/sandbox.h"

namespace qchain::contract::kernel {
namespace {

// A registry of one contract's methods.
class OneRegistry : public KernRegistry {
 public:
  // Methods are kept under "contract.method". The error names just the contract, also when it is
  // the method that is missing.
  Result<KernMethod> GetKernMethod(std::string_view c, std::string_view m) override {
    auto it = methods.find(std::string(c) + "." + std::string(m));
    if (it == methods.end())
      return Status::Error("kernel contract '" + std::string(c) + "' not found");
    return it->second;
  }
  void RegisterKernMethod(std::string_view c, std::string_view m, KernMethod f) override {
    methods[std::string(c) + "." + std::string(m)] = std::move(f);
  }
  void RegisterShortcut(std::string_view, std::string_view, std::string_view) override {}
  void UnregisterKernMethod(std::string_view, std::string_view) override {}
  std::map<std::string, KernMethod> methods;
};

// Answers each point read with an entry that has no pure_data and an empty version, which is how
// an absent key looks. Ranges come from mem, which the tests leave empty.
class EmptyModel : public ledger::QMReader {
 public:
  Result<ledger::VersionedData> Get(std::string_view b, std::string_view k) override {
    return ledger::VersionedData{};
  }
  Result<ledger::VersionedData> GetUncommited(std::string_view b, std::string_view k) override {
    return ledger::VersionedData{};
  }
  Result<std::unique_ptr<ledger::QMIterator>> Select(std::string_view b, std::string_view s,
                                                     std::string_view e) override {
    return mem.Select(b, s, e);
  }
  sandbox::MemQModel mem;
};

class KernelDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterDriver();
    RegisterDriver();  // a second call changes nothing
    // Has to be set before the bridge opens the driver, because NewKernvm aborts on a null
    // registry.
    qk_.registry = &reg_;
    bridge::QBridgeConfig bc;
    bc.basedir = "/tmp/k";
    bc.vm_configs = {{bridge::kTypeKernel, &qk_}};
    bc.qmodel = &model_;
    bc.log_driver = std::make_shared<logs::LogFitter>();
    auto b = bridge::QBridge::New(std::move(bc));
    ASSERT_TRUE(b.ok()) << b.status().message();
    bridge_ = std::move(*b);
  }
  Result<Response> Call(const std::string& contract, const std::string& method, Limits l,
                        Args args = {}) {
    ContextConfig cc;
    cc.state = &sb_;
    cc.module = "qkernel";
    cc.contract_name = contract;
    cc.resource_limits = l;
    QC_ASSIGN_OR_RETURN(auto ctx, bridge_->NewContext(cc));
    auto r = ctx->Invoke(method, args);
    // Read while the context is still alive, and for failed calls too. If NewContext fails, used_
    // keeps the value of the call before.
    used_ = ctx->ResourceUsed();
    return r;
  }
  OneRegistry reg_;
  QkernelConfig qk_;
  EmptyModel model_;
  // Declared after model_, to which it holds a pointer; bridge_ follows the members it points to
  // and so is destroyed before them.
  sandbox::QMCache sb_{SandboxConfig{&model_, nullptr}};
  std::unique_ptr<bridge::QBridge> bridge_;
  Limits used_;
};

TEST_F(KernelDriverTest, MethodsChargeOnlyWhatTheyAdd) {
  reg_.RegisterKernMethod("$k", "work", [](KContext& k) -> Result<Response> {
    QC_RETURN_IF_ERROR(k.Put("anybucket", "key", "a long value that is not charged"));
    k.AddEvent({protos::ContractEvent()});
    k.AddResourceUsed(Limits{0, 0, 0, 100});
    // The limit stays what the call was opened with, whatever was charged.
    return Response{201, "limit " + std::to_string(k.ResourceLimit().qfee), "body"};
  });
  // The method charges 100 against a limit of 50. The comparison is made after it returns, so its
  // response is lost but its write stays in the sandbox.
  auto r = Call("$k", "work", Limits{0, 0, 0, 50});
  EXPECT_EQ(r.status().message(), "resource exceeds");  // runs to its end, then refused
  EXPECT_EQ(*sb_.Get("anybucket", "key"), "a long value that is not charged");
  // A charge equal to the limit passes.
  r = Call("$k", "work", Limits{0, 0, 0, 100});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->message, "limit 100");
  EXPECT_EQ(r->body, "body");
  EXPECT_EQ(used_, (Limits{0, 0, 0, 100}));
  EXPECT_EQ(Call("$none", "x", kMaxLimits).status().message(), "kernel contract '$none' not found");
}

TEST_F(KernelDriverTest, EmitAsyncTask) {
  reg_.RegisterKernMethod("$k", "emit", [](KContext& k) -> Result<Response> {
    // These two bytes are not valid UTF-8, so encoding must fail and leave no event behind; the
    // single event found below confirms it.
    Status bad = k.EmitAsyncTask("bad", json::Value::String(std::string("\xff\xfe")));
    if (bad.ok()) return Status::Error("invalid UTF-8 accepted");
    QC_RETURN_IF_ERROR(
        k.EmitAsyncTask("task", json::Value::Object({{"height", json::Value::Int(7)}})));
    return Response{200, "", ""};
  });
  ASSERT_TRUE(Call("$k", "emit", kMaxLimits).ok());
  // Flush comes before the write set is read, where the events are expected as one encoded entry.
  ASSERT_TRUE(sb_.Flush().ok());
  auto rw = sb_.GetRWSet();
  ASSERT_EQ(rw.wset.size(), 1u);
  std::vector<protos::ContractEvent> events;
  ASSERT_TRUE(sandbox::UnmarshalMessages(rw.wset[0].value, &events).ok());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].contract(), "$k");
  EXPECT_EQ(events[0].name(), "task");
  EXPECT_EQ(events[0].body(), "{\"height\":7}");
  EXPECT_EQ(used_, Limits{});  // not charged
}

}  // namespace
}  // namespace qchain::contract::kernel
