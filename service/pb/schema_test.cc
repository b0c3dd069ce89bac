// The generated descriptors against the golden table in testdata/schema_golden.txt (records,
// fields with number, type and label, enum values, service methods and HTTP routes), and the
// wire twins against the ledger and shared records they must equal field for field.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "kernel/consensus/base/driver/chained-bft/pb/chainedBFTMsg.pb.h"
#include "protos/contract.pb.h"
#include "protos/event.pb.h"
#include "protos/ledger.pb.h"
#include "protos/permission.pb.h"
#include "service/pb/google/api/annotations.pb.h"
#include "service/pb/registry.h"

namespace {

namespace gp = google::protobuf;
using FD = gp::FieldDescriptor;

// Maps are tested first because a map field is itself a TYPE_MESSAGE field whose message is the
// generated entry type. The key and value go through the same function, so a map from string to a
// record X in package pb reads map<string,message:pb.X>.
std::string TypeText(const FD* f) {
  if (f->is_map()) {
    return "map<" + TypeText(f->message_type()->map_key()) + "," +
           TypeText(f->message_type()->map_value()) + ">";
  }
  if (f->type() == FD::TYPE_MESSAGE) return "message:" + f->message_type()->full_name();
  if (f->type() == FD::TYPE_ENUM) return "enum:" + f->enum_type()->full_name();
  return f->type_name();
}

// Lines of one record or enum in the golden table's form, keyed by full name.
using Records = std::map<std::string, std::vector<std::string>>;

// The header line comes first and the values follow in declaration order. The lists are compared
// as whole vectors, so reordering values in a schema fails the test even when the numbers stay the
// same.
void AddEnum(const gp::EnumDescriptor* e, Records* out) {
  std::vector<std::string>& lines = (*out)[e->full_name()];
  lines.push_back("enum " + e->full_name() + " " + e->file()->name());
  for (int i = 0; i < e->value_count(); ++i) {
    lines.push_back("value " + e->full_name() + " " + std::to_string(e->value(i)->number()) + " " +
                    e->value(i)->name());
  }
}

void AddMessage(const gp::Descriptor* d, Records* out) {
  // This reference stays valid while the recursion below adds other records, since inserting into
  // a std::map does not move existing elements.
  std::vector<std::string>& lines = (*out)[d->full_name()];
  lines.push_back("message " + d->full_name() + " " + d->file()->name());
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    // A singular field is written as optional, the label proto3 descriptors give it. A map field
    // counts as repeated.
    lines.push_back("field " + d->full_name() + " " + std::to_string(f->number()) + " " +
                    f->name() + " " + TypeText(f) + " " +
                    (f->is_repeated() ? "repeated" : "optional"));
  }
  // Nothing in the schemas has a oneof, a proto3 optional or a default.
  if (d->oneof_decl_count() != 0) lines.push_back("has oneof");
  for (int i = 0; i < d->nested_type_count(); ++i) {
    // Map entry types are generated by protoc and already show up in the map<...> text of their
    // field, so they get no record of their own. Other nested messages are filed under their own
    // full name, not inside the parent's lines.
    if (!d->nested_type(i)->options().map_entry()) AddMessage(d->nested_type(i), out);
  }
  for (int i = 0; i < d->enum_type_count(); ++i) AddEnum(d->enum_type(i), out);
}

// One side of the comparison. Records are looked up by name, so their order in the file is free,
// while methods and routes are plain lists whose order counts.
struct Generated {
  Records records;
  std::vector<std::string> methods;
  std::vector<std::string> routes;
};

// Walks the API files in ApiFiles() order, which therefore fixes the order of the method and route
// lines. The expectations inside report to whichever test calls it.
Generated FromPool() {
  Generated g;
  for (const gp::FileDescriptor* f : qchain::apipb::ApiFiles()) {
    for (int i = 0; i < f->message_type_count(); ++i) AddMessage(f->message_type(i), &g.records);
    for (int i = 0; i < f->enum_type_count(); ++i) AddEnum(f->enum_type(i), &g.records);
    for (int s = 0; s < f->service_count(); ++s) {
      const gp::ServiceDescriptor* sd = f->service(s);
      for (int i = 0; i < sd->method_count(); ++i) {
        const gp::MethodDescriptor* m = sd->method(i);
        // The position is counted from one, so the first method of a service carries 1. Moving a
        // method within its service changes its line.
        g.methods.push_back("method " + sd->full_name() + " " + std::to_string(i + 1) + " " +
                            m->name() + " " + m->input_type()->full_name() + " " +
                            m->output_type()->full_name() + " " +
                            (m->client_streaming()   ? "client_stream"
                             : m->server_streaming() ? "server_stream"
                                                     : "unary"));
        // A method without an HTTP annotation still has its method line above, but adds no route
        // line.
        if (!m->options().HasExtension(google::api::http)) continue;
        const google::api::HttpRule& r = m->options().GetExtension(google::api::http);
        // A rule with neither get nor post becomes "other" with an empty path, since post()
        // returns the empty default when another pattern is set. Such a line shows up as a
        // mismatch instead of being dropped.
        std::string verb = r.has_get() ? "get" : r.has_post() ? "post" : "other";
        std::string path = r.has_get() ? r.get() : r.post();
        g.routes.push_back("route " + sd->full_name() + "." + m->name() + " " + verb + " " + path);
        // The one GET route fills its request from the query, every POST from the whole body.
        EXPECT_EQ(r.body(), verb == "get" ? "" : "*") << m->full_name();
        // Only the main pattern goes into the route line, so a second binding would otherwise go
        // unnoticed.
        EXPECT_EQ(r.additional_bindings_size(), 0) << m->full_name();
      }
    }
  }
  return g;
}

// Reads the golden table into the same shape as FromPool(). Lines are stored as they stand, not
// rebuilt from their words, so spacing has to match the generated text exactly.
Generated FromGolden() {
  std::ifstream in(std::string(QCHAIN_SOURCE_DIR) + "/service/pb/testdata/schema_golden.txt");
  // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns one. If the file cannot be opened, the loop reads nothing and the
  // caller's size check stops the test.
  EXPECT_TRUE(in.good());
  Generated g;
  std::string line;
  std::string current;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string kind, name;
    words >> kind >> name;
    if (kind == "message" || kind == "enum") {
      current = name;
      g.records[current].push_back(line);
    } else if (kind == "field" || kind == "value") {
      // Field and value lines belong to the last message or enum line above them. A line naming
      // another record is reported here, yet still stored under the current one.
      EXPECT_EQ(name, current) << line;
      g.records[current].push_back(line);
    } else if (kind == "method") {
      g.methods.push_back(line);
    } else if (kind == "route") {
      g.routes.push_back(line);
    } else {
      ADD_FAILURE() << "unknown golden line: " << line;
    }
  }
  return g;
}

// Compares the sets of names first, so a record that is missing or extra on either side shows as
// one difference. After that each record's lines are compared separately, which ties a failure to
// the record's name.
TEST(Schema, GeneratedDescriptorsEqualTheGoldenTable) {
  Generated want = FromGolden();
  Generated got = FromPool();
  ASSERT_GT(want.records.size(), 100u);  // the golden file was read
  std::set<std::string> want_names, got_names;
  for (const auto& [name, lines] : want.records) want_names.insert(name);
  for (const auto& [name, lines] : got.records) got_names.insert(name);
  EXPECT_EQ(got_names, want_names);
  for (const auto& [name, lines] : want.records) {
    auto it = got.records.find(name);
    // The name comparison above has already reported this record as missing.
    if (it == got.records.end()) continue;
    EXPECT_EQ(it->second, lines) << name;
  }
  EXPECT_EQ(got.methods, want.methods);
  EXPECT_EQ(got.routes, want.routes);
}

// The map entry types as the registry names them.
TEST(Schema, MapEntriesAndLowerCaseNamesResolve) {
  const gp::DescriptorPool* pool = gp::DescriptorPool::generated_pool();
  for (const char* name :
       {"pb.InternalBlock.FailedTxsEntry", "pb.Speeds.SumSpeedsEntry", "pb.Speeds.BcSpeedsEntry",
        "pb.BCSpeeds.BcSpeedEntry", "pb.InvokeRequest.ArgsEntry", "pb.AkSets.SetsEntry",
        "pb.Acl.AksWeightEntry", "pb.AddressContractsResponse.ContractsEntry", "pb.voteRecord",
        "pb.votedRecord", "pb.Block.EBlockStatus"}) {
    // The list mixes messages with one enum, pb.Block.EBlockStatus, so a name may resolve in
    // either lookup.
    EXPECT_TRUE(pool->FindMessageTypeByName(name) != nullptr ||
                pool->FindEnumTypeByName(name) != nullptr)
        << name;
  }
  // Lookups are case-sensitive: pb.voteRecord exists, and the capitalized spelling must not.
  EXPECT_EQ(pool->FindMessageTypeByName("pb.VoteRecord"), nullptr);
  EXPECT_EQ(pool->FindMessageTypeByName("pb.VotedRecord"), nullptr);
}

// Each file under its bare name, with the imports of the file table and no option set.
TEST(Services, FilesByNameWithTheirImports) {
  struct Row {
    const char* file;
    std::vector<std::string> imports;
  } rows[] = {
      {"qchain.proto", {"google/api/annotations.proto", "chainedbft.proto"}},
      {"chainedbft.proto", {}},
      {"event.proto", {"qchain.proto"}},
      {"qendorser.proto", {"qchain.proto", "google/api/annotations.proto"}},
  };
  // The rows are taken by reference because the index below is computed from the element's
  // address. A copy would break the subtraction.
  for (const Row& r : rows) {
    const gp::FileDescriptor* f = gp::DescriptorPool::generated_pool()->FindFileByName(r.file);
    ASSERT_NE(f, nullptr) << r.file;
    // &r - rows is the row's index, so the rows have to stay in ApiFiles() order: event.proto is
    // row 2 and must equal element 2.
    EXPECT_EQ(f, qchain::apipb::ApiFiles()[&r - rows]);
    EXPECT_EQ(f->package(), "pb");
    EXPECT_EQ(f->syntax(), gp::FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    // Compared as lists, so the order of the import statements matters as well.
    EXPECT_EQ(imports, r.imports) << r.file;
    // Any option set on the file would take at least one byte when serialized, so a size of zero
    // means none is set.
    EXPECT_EQ(f->options().ByteSizeLong(), 0u) << r.file;
    for (int i = 0; i < f->message_type_count(); ++i) {
      // Only top-level messages are checked. Nested map entry types do carry an option, map_entry,
      // and would fail here.
      EXPECT_EQ(f->message_type(i)->options().ByteSizeLong(), 0u)
          << f->message_type(i)->full_name();
    }
  }
}

// ---- Wire twins ----

struct Twins {
  std::map<std::string, std::string> messages;  // API full name -> core full name
  std::map<std::string, std::pair<std::string, std::string>> enums;  // -> core, name prefix
};

// Built once, on the first call, and shared by the field comparison and the test that walks all
// pairs. A record that is used as a field type inside a twin needs an entry here too, or
// ExpectSameField fails with "has no twin".
const Twins& TwinTable() {
  static const Twins kTwins = [] {
    Twins t;
    for (const char* n : {"Transaction", "QovarSignature", "ModifyBlock", "HDInfo", "TxDataAccount",
                          "InternalBlock", "LedgerMeta", "UtxoMeta", "QuorumCert", "QCSignInfos",
                          "SignInfo", "Utxo", "UtxoRecord", "UtxoKey"}) {
      t.messages[std::string("pb.") + n] = std::string("qldgpb.") + n;
    }
    // The one message pair whose two names differ in more than the package.
    t.messages["pb.TokenFrozenDetail"] = "qldgpb.BalanceDetailInfo";
    for (const char* n : {"TxInput",
                          "TxOutput",
                          "GasPrice",
                          "InvokeRequest",
                          "InvokeResponse",
                          "TxInputExt",
                          "TxOutputExt",
                          "SignatureInfo",
                          "ResourceLimit",
                          "ContractResponse",
                          "ContractEvent",
                          "PermissionModel",
                          "AkSet",
                          "AkSets",
                          "Acl",
                          "ContractStatus",
                          "ContractStatData",
                          "WasmCodeDesc",
                          "SubscribeRequest",
                          "Event",
                          "BlockRange",
                          "BlockFilter",
                          "FilteredTransaction",
                          "FilteredBlock"}) {
      t.messages[std::string("pb.") + n] = std::string("protos.") + n;
    }
    t.enums["pb.QCState"] = {"qldgpb.QCState", ""};
    // The prefix is what the core enum puts before each value name. In the block status below, the
    // API value NOEXIST has to pair with BLOCK_NOEXIST.
    t.enums["pb.TransactionStatus"] = {"qldgpb.TransactionStatus", "TX_"};
    t.enums["pb.Block.EBlockStatus"] = {"qldgpb.BlockStatus", "BLOCK_"};
    t.enums["pb.PermissionRule"] = {"protos.PermissionRule", ""};
    t.enums["pb.ResourceType"] = {"protos.ResourceType", ""};
    t.enums["pb.SubscribeType"] = {"protos.SubscribeType", ""};
    return t;
  }();
  return kTwins;
}

// Whether the API type of `a` is the twin of the core type of `b` (recursing into map entries,
// whose names differ only by their parents).
void ExpectSameField(const FD* a, const FD* b, const std::string& where) {
  SCOPED_TRACE(where + "." + a->name());
  EXPECT_EQ(a->name(), b->name());
  EXPECT_EQ(a->json_name(), b->json_name());
  EXPECT_EQ(a->number(), b->number());
  EXPECT_EQ(a->type(), b->type());
  EXPECT_EQ(a->label(), b->label());
  EXPECT_EQ(a->is_packed(), b->is_packed());
  // Entry types have no row in the twin table, so a map is compared through its key and value
  // fields instead.
  if (a->is_map() && b->is_map()) {
    ExpectSameField(a->message_type()->map_key(), b->message_type()->map_key(), where);
    ExpectSameField(a->message_type()->map_value(), b->message_type()->map_value(), where);
  } else if (a->type() == FD::TYPE_MESSAGE && b->type() == FD::TYPE_MESSAGE) {
    auto it = TwinTable().messages.find(a->message_type()->full_name());
    // A fatal failure only returns from this function, so the caller's loop goes on to the
    // remaining fields.
    ASSERT_NE(it, TwinTable().messages.end()) << a->message_type()->full_name() << " has no twin";
    // Only the type names are compared here, without descending into the fields. Those are
    // compared when the test reaches that pair in the table, which also keeps records that refer
    // to each other from recursing without end.
    EXPECT_EQ(it->second, b->message_type()->full_name());
  } else if (a->type() == FD::TYPE_ENUM && b->type() == FD::TYPE_ENUM) {
    auto it = TwinTable().enums.find(a->enum_type()->full_name());
    ASSERT_NE(it, TwinTable().enums.end()) << a->enum_type()->full_name() << " has no twin";
    EXPECT_EQ(it->second.first, b->enum_type()->full_name());
  }
}

// Fields and enum values are paired by declaration index, not by number, so twins must declare
// them in the same order as well as with the same contents.
TEST(Schema, WireTwinsEqualTheirCoreRecords) {
  qchain::apipb::ApiFiles();
  // Link the core schemas.
  const gp::Descriptor* linked[] = {
      qldgpb::Transaction::descriptor(), protos::TxInput::descriptor(), protos::Acl::descriptor(),
      protos::InvokeRequest::descriptor(), protos::FilteredBlock::descriptor()};
  (void)linked;
  const gp::DescriptorPool* pool = gp::DescriptorPool::generated_pool();
  for (const auto& [api, core] : TwinTable().messages) {
    const gp::Descriptor* a = pool->FindMessageTypeByName(api);
    const gp::Descriptor* c = pool->FindMessageTypeByName(core);
    ASSERT_NE(a, nullptr) << api;
    ASSERT_NE(c, nullptr) << core;
    // The counts must agree before the loop, because the index runs over the API record and is
    // also used on the core one.
    ASSERT_EQ(a->field_count(), c->field_count()) << api;
    for (int i = 0; i < a->field_count(); ++i) ExpectSameField(a->field(i), c->field(i), api);
  }
  for (const auto& [api, core] : TwinTable().enums) {
    const gp::EnumDescriptor* a = pool->FindEnumTypeByName(api);
    const gp::EnumDescriptor* c = pool->FindEnumTypeByName(core.first);
    ASSERT_NE(a, nullptr) << api;
    ASSERT_NE(c, nullptr) << core.first;
    ASSERT_EQ(a->value_count(), c->value_count()) << api;
    for (int i = 0; i < a->value_count(); ++i) {
      // Numbers are compared directly, while names are compared after adding the core prefix,
      // which is empty for enums that share their value names.
      EXPECT_EQ(a->value(i)->number(), c->value(i)->number()) << api;
      EXPECT_EQ(core.second + a->value(i)->name(), c->value(i)->name()) << api;
    }
  }
  // SignInfo also equals the consensus's own vote signature.
  const gp::Descriptor* s = pool->FindMessageTypeByName("pb.SignInfo");
  const gp::Descriptor* q = chainedBftPb::QuorumCertSign::descriptor();
  ASSERT_EQ(s->field_count(), q->field_count());
  // The "SignInfo" argument only labels the failure trace.
  for (int i = 0; i < s->field_count(); ++i) ExpectSameField(s->field(i), q->field(i), "SignInfo");
}

}  // namespace
