// The block filter over one block of varied transactions: which transactions and events each
// filter lets through, and which patterns are refused.
#include "kernel/engines/qovaros/event/filter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kernel/contract/sandbox/sandbox.h"

namespace qchain::qovaros::event {
namespace {

// One transaction of the test block in plain values. MakeBlock turns an entry of a list into one
// repeated element, so an empty list leaves that part of the transaction absent, which is how the
// cases without contracts, inputs or authorisations arise.
struct TxSpec {
  std::string id;
  std::vector<std::string> contracts;
  std::string initiator;
  std::vector<std::string> auth;
  std::vector<std::string> from;
  std::vector<std::string> to;
  std::vector<std::pair<std::string, std::string>> events;  // (contract, name)
  bool broken_events = false;                               // the stored event list does not decode
};

// Block id and height are fixed here because the delivery test checks them: the bytes ab 01 come
// back as the text "ab01", and the height as 7.
qldgpb::InternalBlock MakeBlock(const std::vector<TxSpec>& specs) {
  qldgpb::InternalBlock b;
  b.set_blockid("\xab\x01");
  b.set_height(7);
  for (const auto& s : specs) {
    auto* tx = b.add_transactions();
    tx->set_txid(s.id);
    tx->set_initiator(s.initiator);
    for (const auto& c : s.contracts) tx->add_contract_requests()->set_contract_name(c);
    for (const auto& a : s.auth) tx->add_auth_require(a);
    for (const auto& f : s.from) tx->add_tx_inputs()->set_from_addr(f);
    for (const auto& t : s.to) tx->add_tx_outputs()->set_to_addr(t);
    // Events have no field of their own in a transaction. They are gathered first and then stored
    // as one marshalled list in an extended output, so the filter has to find and decode that
    // output to see them.
    std::vector<protos::ContractEvent> evs;
    for (const auto& [c, n] : s.events) {
      protos::ContractEvent e;
      e.set_contract(c);
      e.set_name(n);
      e.set_body("{\"k\":1}");
      evs.push_back(e);
    }
    // With no events the output is left out altogether, as for t2. A broken list needs the second
    // test, because t4 declares no events and would otherwise look like t2.
    if (!evs.empty() || s.broken_events) {
      auto* out = tx->add_tx_outputs_ext();
      out->set_bucket(contract::sandbox::kTransientBucket);
      out->set_key(contract::sandbox::kContractEventKey);
      out->set_value(s.broken_events ? std::string("\xff\xff\xff", 3)
                                     : *contract::sandbox::MarshalMessages(evs));
    }
  }
  return b;
}

// t0 calls a kernel contract with two events; t1 a plain contract from an account without
// inputs; t2 is a pure transfer; t3 emits an asynchronous task; t4's events do not decode.
const std::vector<TxSpec> kTxs = {
    {std::string(1, '\0'),
     {"$govern_token"},
     "alice",
     {"alice/ak1"},
     {"alice"},
     {"bob"},
     {{"$govern_token", "transfer"}, {"$govern_token", "mint"}}},
    {"\x01", {"counter"}, "bob", {}, {}, {}, {{"counter", "increase"}}},
    {"\x02", {}, "carol", {}, {"carol"}, {"alice"}, {}},
    {"\x03", {"$parachain"}, "dave", {}, {}, {}, {{"$parachain", "CreateBlockChain"}}},
    {"\x04", {"counter"}, "erin", {}, {}, {}, {}, true},
};

using Delivered = std::map<std::string, std::vector<std::string>>;  // txid hex -> event names

// Turns the delivery into a map that compares with ==. The order of transactions is lost and equal
// ids would merge, so block order has its own test below; the order of events within a transaction
// is kept.
Delivered Deliver(const protos::FilteredBlock& fb) {
  Delivered d;
  for (const auto& tx : fb.txs()) {
    // The lookup creates the entry even when the transaction has no events. That tells a
    // transaction delivered bare, {"04", {}}, from one that was filtered out and has no key.
    auto& names = d[tx.txid()];
    for (const auto& e : tx.events()) names.push_back(e.name());
  }
  return d;
}

TEST(BlockFilterTest, DeliversExactlyWhatEachFilterAsksFor) {
  struct Case {
    const char* what;
    protos::BlockFilter filter;
    Delivered want;
  };
  // Gives a filter the chain name that the loop below expects in the delivered block, then lets
  // the case set its own conditions.
  auto f = [](auto set) {
    protos::BlockFilter b;
    b.set_bcname("qovar");
    set(b);
    return b;
  };
  // t4 is expected with an empty list: events that do not decode neither drop their transaction
  // nor fail the block.
  const Delivered all = {{"00", {"transfer", "mint"}},
                         {"01", {"increase"}},
                         {"02", {}},
                         {"03", {"CreateBlockChain"}},
                         {"04", {}}};
  // Patterns pass through C++ escaping first: "^\\$" reaches RE2 as ^\$, a literal dollar at the
  // start, while the unescaped "$parachain" asks for text after the end.
  const Case cases[] = {
      {"no condition: every transaction with all its events", f([](auto&) {}), all},
      {"unanchored search finds a name inside another",
       f([](auto& b) { b.set_contract("token"); }),
       {{"00", {"transfer", "mint"}}}},
      {"anchors demand the whole name", f([](auto& b) { b.set_contract("^token$"); }), {}},
      {"anchored whole name",
       f([](auto& b) { b.set_contract("^counter$"); }),
       {{"01", {"increase"}}, {"04", {}}}},
      {"a leading $ anchors the end of the text and matches nothing",
       f([](auto& b) { b.set_contract("$parachain"); }),
       {}},
      {"kernel contracts by their $ prefix",
       f([](auto& b) { b.set_contract("^\\$"); }),
       {{"00", {"transfer", "mint"}}, {"03", {"CreateBlockChain"}}}},
      {"only the matching events of a passing transaction",
       f([](auto& b) { b.set_event_name("^mint$"); }),
       {{"00", {"mint"}}}},
      {"an event filter that matches nothing leaves out every transaction",
       f([](auto& b) { b.set_event_name("nothing"); }),
       {}},
      {"events excluded with an event filter: nothing can pass",
       f([](auto& b) {
         // t0 does emit "mint", but with events excluded there is none left to match, and an event
         // filter drops a transaction without a matching event.
         b.set_exclude_tx_event(true);
         b.set_event_name("mint");
       }),
       {}},
      {"events excluded: every transaction, none of its events",
       f([](auto& b) { b.set_exclude_tx_event(true); }),
       {{"00", {}}, {"01", {}}, {"02", {}}, {"03", {}}, {"04", {}}}},
      {"transactions excluded", f([](auto& b) { b.set_exclude_tx(true); }), {}},
      {"a sender pattern fails transactions without inputs",
       f([](auto& b) { b.set_from_addr("alice"); }),
       {{"00", {"transfer", "mint"}}}},
      {"receiver pattern", f([](auto& b) { b.set_to_addr("^alice$"); }), {{"02", {}}}},
      {"initiator pattern", f([](auto& b) { b.set_initiator("^b"); }), {{"01", {"increase"}}}},
      {"authorisation pattern; an empty list fails",
       f([](auto& b) { b.set_auth_require("ak1$"); }),
       {{"00", {"transfer", "mint"}}}},
      {"every condition must hold",
       f([](auto& b) {
         // "token" fits only t0 and "carol" only t2, so no transaction meets both.
         b.set_contract("token");
         b.set_initiator("carol");
       }),
       {}},
      {"contract and event together",
       f([](auto& b) {
         // The contract pattern lets t0 and t3 through. Then "Chain$" fits CreateBlockChain but
         // neither transfer nor mint, which leaves t3.
         b.set_contract("^\\$");
         b.set_event_name("Chain$");
       }),
       {{"03", {"CreateBlockChain"}}}},
  };
  const qldgpb::InternalBlock block = MakeBlock(kTxs);
  for (const Case& c : cases) {
    auto compiled = BlockFilter::Compile(c.filter);
    // ASSERT rather than EXPECT, since the next line dereferences the result.
    ASSERT_TRUE(compiled.ok()) << c.what << ": " << compiled.status().ToString();
    protos::FilteredBlock fb = (*compiled)->ToFilteredBlock(block);
    // The block itself is always delivered with its chain name, hexadecimal id and height.
    EXPECT_EQ(fb.bcname(), "qovar") << c.what;
    EXPECT_EQ(fb.blockid(), "ab01") << c.what;
    EXPECT_EQ(fb.block_height(), 7) << c.what;
    EXPECT_EQ(Deliver(fb), c.want) << c.what;
  }
}

// The filter is left wholly empty, without even a chain name, so compiling and reducing must work
// without one.
TEST(BlockFilterTest, KeepsBlockOrderAndEventBodies) {
  protos::BlockFilter f;
  auto compiled = BlockFilter::Compile(f);
  ASSERT_TRUE(compiled.ok());
  protos::FilteredBlock fb = (*compiled)->ToFilteredBlock(MakeBlock(kTxs));
  // The sizes are asserted before the indexed reads below, which need the elements to exist.
  ASSERT_EQ(fb.txs_size(), 5);
  // Ids are the single bytes 0 to 4, or "00" to "04" in hexadecimal. Building the text as "0" plus
  // the index works for indexes up to 9.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fb.txs(i).txid(), "0" + std::to_string(i));
  ASSERT_EQ(fb.txs(0).events_size(), 2);
  EXPECT_EQ(fb.txs(0).events(0).contract(), "$govern_token");
  EXPECT_EQ(fb.txs(0).events(0).body(), "{\"k\":1}");
}

// A case sets its pattern on an otherwise empty filter, so the refusal can come from that field
// alone; the last case sets three to check their order.
TEST(BlockFilterTest, RefusesPatternsThatDoNotCompile) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the setters capture nothing.
    void (*set)(protos::BlockFilter&);
    const char* names;  // the failing pattern named in the error
  };
  const Case cases[] = {
      {"contract", [](protos::BlockFilter& b) { b.set_contract("(abc"); }, "(abc"},
      {"event name", [](protos::BlockFilter& b) { b.set_event_name("a**"); }, "a**"},
      {"initiator", [](protos::BlockFilter& b) { b.set_initiator("[z-a]"); }, "[z-a]"},
      {"auth require", [](protos::BlockFilter& b) { b.set_auth_require("\\"); }, "\\"},
      {"from address", [](protos::BlockFilter& b) { b.set_from_addr("x{2,1}"); }, "x{2,1}"},
      {"to address", [](protos::BlockFilter& b) { b.set_to_addr("(?<"); }, "(?<"},
      {"the first bad field in order decides",
       [](protos::BlockFilter& b) {
         // "ok" compiles and is passed over. Both later patterns are bad, and initiator comes
         // before to_addr, so the error must name "(one" and not "(two".
         b.set_contract("ok");
         b.set_initiator("(one");
         b.set_to_addr("(two");
       },
       "(one"},
  };
  for (const Case& c : cases) {
    protos::BlockFilter f;
    c.set(f);
    auto compiled = BlockFilter::Compile(f);
    ASSERT_FALSE(compiled.ok()) << c.what;
    // The backquotes belong to the search: the message must quote the whole pattern, as in `(abc`,
    // and not merely contain its characters somewhere.
    EXPECT_NE(compiled.status().message().find(std::string("`") + c.names + "`"), std::string::npos)
        << c.what << ": " << compiled.status().message();
  }
}

}  // namespace
}  // namespace qchain::qovaros::event
