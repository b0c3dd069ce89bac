/*
 * Tests the method registry and the manager kinds through their error texts. Lookups run against a
 * local registry whose state changes step by step, so the order of statements inside that test
 * matters. Duplicate registrations are checked with death tests, since they abort the process.
 */
#include "kernel/contract/manager/manager.h"

#include <gtest/gtest.h>

namespace qchain::contract::manager {
namespace {

KernMethod Answer(std::string body) {
  return [body](KContext&) -> Result<Response> { return Response{200, "ok", body}; };
}

// Turns a lookup into text so the table below can compare success and exact error messages alike.
// The method found is not called.
std::string Lookup(RegistryImpl& r, std::string_view c, std::string_view m) {
  auto f = r.GetKernMethod(c, m);
  if (!f.ok()) return "error: " + f.status().message();
  return "found";
}

TEST(RegistryTest, LookupsAndShortcuts) {
  RegistryImpl r;
  EXPECT_EQ(Lookup(r, "$contract", "deployContract"),
            "error: kernel contract '$contract' not found");
  r.RegisterShortcut("Deploy", "$contract", "deployContract");  // before its target
  // The shortcut itself resolves, so the error names its target contract and not "Deploy".
  EXPECT_EQ(Lookup(r, "", "Deploy"), "error: kernel contract '$contract' not found");
  r.RegisterKernMethod("$contract", "deployContract", Answer("d"));
  r.RegisterKernMethod("$acl", "Deploy", Answer("acl"));
  struct Case {
    const char* contract;
    const char* method;
    const char* want;
  } cases[] = {
      {"$contract", "deployContract", "found"},
      {"", "Deploy", "found"},
      {"", "Nope", "error: kernel method for `Nope' not found"},
      {"$nobody", "x", "error: kernel contract '$nobody' not found"},
      {"$contract", "x", "error: kernel method 'x' for '$contract' not exists"},
      {"$acl", "Deploy", "found"},  // a shortcut name does not hide a named contract's method
  };
  for (const auto& c : cases) EXPECT_EQ(Lookup(r, c.contract, c.method), c.want) << c.method;

  // Removing the last method leaves the contract known, hence the later "method not exists" in
  // place of "contract not found". Removing from an unknown contract does nothing.
  r.UnregisterKernMethod("$contract", "deployContract");
  r.UnregisterKernMethod("$never", "x");
  EXPECT_EQ(Lookup(r, "", "Deploy"),
            "error: kernel method 'deployContract' for '$contract' not exists");
  r.RegisterKernMethod("$contract", "deployContract", Answer("again"));
  EXPECT_EQ(Lookup(r, "", "Deploy"), "found");
}

TEST(RegistryDeathTest, SecondRegistrationStopsTheProcess) {
  // The statement runs in a child process, and the second argument is a regular expression matched
  // against its stderr, which is why the dollar sign is escaped.
  EXPECT_DEATH(
      {
        RegistryImpl r;
        r.RegisterKernMethod("$c", "m", Answer(""));
        r.RegisterKernMethod("$c", "m", Answer(""));
      },
      "kernel method `m' for `\\$c' exists");
  EXPECT_DEATH(
      {
        RegistryImpl r;
        r.RegisterShortcut("Deploy", "$a", "b");
        r.RegisterShortcut("Deploy", "$c", "d");
      },
      "kernel method shortcut for 'Deploy' exists");
  // No first call is needed here: static initialization has already registered this kind.
  EXPECT_DEATH(Register(kDefaultKind, NewManagerImpl), "contract manager of type default exists");
  EXPECT_DEATH(bridge::Register("qkernel", "default", nullptr),
               "driver default for qkernel exists");
}

TEST(ManagerKindTest, UnknownKind) {
  // An empty config is enough, because the kind is looked up before any constructor sees the
  // config.
  EXPECT_EQ(CreateManager("fancy", ManagerConfig{}).status().message(),
            "contract manager of type fancy not exists");
}

}  // namespace
}  // namespace qchain::contract::manager
