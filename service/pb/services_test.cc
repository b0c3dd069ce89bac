// The three services as the generated code declares them: names, method order, message types,
// streaming, and the HTTP route each method carries.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/pb/event.grpc.pb.h"
#include "service/pb/google/api/annotations.pb.h"
#include "service/pb/qchain.grpc.pb.h"
#include "service/pb/qendorser.grpc.pb.h"
#include "service/pb/registry.h"

namespace {

namespace gp = google::protobuf;

// Links and registers the schema files.
const auto kFiles = qchain::apipb::ApiFiles();

// One expected method. The message names leave out the "pb." package, which ExpectMethods adds, so
// "TxStatus" stands for pb.TxStatus.
struct MethodRow {
  const char* name;
  const char* input;
  const char* output;
  const char* verb;  // "" for no route
  // Empty whenever the verb is empty.
  const char* path;
};

// Methods of pb.Qchain in table order, with their routes.
const std::vector<MethodRow> kQchain = {
    {"SelectUTXOBySize", "UtxoInput", "UtxoOutput", "post", "/v1/select_utxo_by_size"},
    {"PostTx", "TxStatus", "CommonReply", "post", "/v1/post_tx"},
    {"QueryACL", "AclStatus", "AclStatus", "post", "/v1/query_acl"},
    {"QueryUtxoRecord", "UtxoRecordDetail", "UtxoRecordDetail", "post", "/v1/query_utxo_record"},
    {"QueryContractStatData", "ContractStatDataRequest", "ContractStatDataResponse", "post",
     "/v1/query_contract_stat_data"},
    {"GetAccountContracts", "GetAccountContractsRequest", "GetAccountContractsResponse", "post",
     "/v1/get_account_contracts"},
    {"QueryTx", "TxStatus", "TxStatus", "post", "/v1/query_tx"},
    {"GetBalance", "AddressStatus", "AddressStatus", "post", "/v1/get_balance"},
    {"GetBalanceDetail", "AddressBalanceStatus", "AddressBalanceStatus", "post",
     "/v1/get_balance_detail"},
    {"GetFrozenBalance", "AddressStatus", "AddressStatus", "post", "/v1/get_frozen_balance"},
    {"GetBlock", "BlockID", "Block", "post", "/v1/get_block"},
    {"GetBlockByHeight", "BlockHeight", "Block", "post", "/v1/get_block_by_height"},
    {"GetBlockChainStatus", "BCStatus", "BCStatus", "post", "/v1/get_bcstatus"},
    {"GetBlockChains", "CommonIn", "BlockChains", "get", "/v1/get_bcchains"},
    {"GetSystemStatus", "CommonIn", "SystemsStatusReply", "post", "/v1/get_sysstatus"},
    {"GetConsensusStatus", "ConsensusStatRequest", "ConsensusStatus", "post",
     "/v1/get_consensusstatus"},
    {"GetNetURL", "CommonIn", "RawUrl", "", ""},
    {"SelectUTXO", "UtxoInput", "UtxoOutput", "post", "/v1/select_utxos_v2"},
    {"PreExecWithSelectUTXO", "PreExecWithSelectUTXORequest", "PreExecWithSelectUTXOResponse",
     "post", "/v1/preexec_select_utxo"},
    {"DposCandidates", "DposCandidatesRequest", "DposCandidatesResponse", "", ""},
    {"DposNominateRecords", "DposNominateRecordsRequest", "DposNominateRecordsResponse", "", ""},
    {"DposNomineeRecords", "DposNomineeRecordsRequest", "DposNomineeRecordsResponse", "", ""},
    {"DposVoteRecords", "DposVoteRecordsRequest", "DposVoteRecordsResponse", "", ""},
    {"DposVotedRecords", "DposVotedRecordsRequest", "DposVotedRecordsResponse", "", ""},
    {"DposCheckResults", "DposCheckResultsRequest", "DposCheckResultsResponse", "", ""},
    {"DposStatus", "DposStatusRequest", "DposStatusResponse", "", ""},
    {"GetAccountByAK", "AK2AccountRequest", "AK2AccountResponse", "post", "/v1/get_account_by_ak"},
    {"GetAddressContracts", "AddressContractsRequest", "AddressContractsResponse", "post",
     "/v1/get_address_contracts"},
    {"PreExec", "InvokeRPCRequest", "InvokeRPCResponse", "post", "/v1/preexec"},
};

// Checks a service against its rows by position, so rows must follow the declaration order in the
// schema. It suits unary methods only, since both streaming flags are expected to be false.
void ExpectMethods(const gp::ServiceDescriptor* s, const std::vector<MethodRow>& rows) {
  ASSERT_NE(s, nullptr);
  // Has to be fatal, because the loop indexes rows with the service's method number and would run
  // past the end if the service had more methods.
  ASSERT_EQ(s->method_count(), static_cast<int>(rows.size())) << s->full_name();
  for (int i = 0; i < s->method_count(); ++i) {
    const gp::MethodDescriptor* m = s->method(i);
    const MethodRow& r = rows[i];
    SCOPED_TRACE(m->full_name());
    EXPECT_EQ(m->name(), r.name);
    EXPECT_EQ(m->input_type()->full_name(), std::string("pb.") + r.input);
    EXPECT_EQ(m->output_type()->full_name(), std::string("pb.") + r.output);
    EXPECT_FALSE(m->client_streaming());
    // For a method without the annotation this returns the default, empty rule. Neither pattern is
    // then set, verb and path stay empty, and they match a row such as GetNetURL with its two
    // empty strings.
    const google::api::HttpRule& rule = m->options().GetExtension(google::api::http);
    std::string verb;
    std::string path;
    // The comma joins both assignments into one statement, so the if governs the path as well as
    // the verb.
    if (rule.has_get()) verb = "get", path = rule.get();
    if (rule.has_post()) verb = "post", path = rule.post();
    EXPECT_EQ(verb, r.verb);
    EXPECT_EQ(path, r.path);
    // A POST takes the whole request message from the body. A GET or a method with no route must
    // leave the body setting empty.
    EXPECT_EQ(rule.body(), verb == "post" ? "*" : "");
    EXPECT_FALSE(m->server_streaming());
  }
}

TEST(Services, QchainMethodsInTableOrderWithTheirRoutes) {
  // A name the pool does not know gives null, which ExpectMethods turns into a fatal failure
  // before using it.
  ExpectMethods(gp::DescriptorPool::generated_pool()->FindServiceByName("pb.Qchain"), kQchain);
  // Ties the gRPC class to the same service name that the descriptor pool was asked for.
  EXPECT_EQ(pb::Qchain::service_full_name(), std::string("pb.Qchain"));
}

// The service name is lower case in the schema, and the lookup is case-sensitive.
TEST(Services, EndorserHasOneRoutedMethod) {
  ExpectMethods(
      gp::DescriptorPool::generated_pool()->FindServiceByName("pb.qendorser"),
      {{"EndorserCall", "EndorserRequest", "EndorserResponse", "post", "/v1/endorsercall"}});
}

// Checked by hand instead of through ExpectMethods, which rejects server streaming. Here the
// server side must stream and the client side must not.
TEST(Services, EventServiceStreamsEvents) {
  const gp::ServiceDescriptor* s =
      gp::DescriptorPool::generated_pool()->FindServiceByName("pb.EventService");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->method_count(), 1);
  const gp::MethodDescriptor* m = s->method(0);
  EXPECT_EQ(m->name(), "Subscribe");
  EXPECT_EQ(m->input_type()->full_name(), "pb.SubscribeRequest");
  EXPECT_EQ(m->output_type()->full_name(), "pb.Event");
  EXPECT_TRUE(m->server_streaming());
  EXPECT_FALSE(m->client_streaming());
  // The subscription is reachable over gRPC only, with no HTTP route declared for it.
  EXPECT_FALSE(m->options().HasExtension(google::api::http));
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
  // Iterating by reference keeps r inside the array, which the index arithmetic below depends on.
  for (const Row& r : rows) {
    const gp::FileDescriptor* f = gp::DescriptorPool::generated_pool()->FindFileByName(r.file);
    ASSERT_NE(f, nullptr) << r.file;
    // The row's offset in the array picks the element of kFiles, so both must list the files in
    // the same order: qendorser.proto is row 3 and must be the fourth file. Comparing pointers
    // shows that the pool lookup and ApiFiles() give the very same descriptor.
    EXPECT_EQ(f, kFiles[&r - rows]);
    EXPECT_EQ(f->package(), "pb");
    EXPECT_EQ(f->syntax(), gp::FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    // The order of imports counts, so qchain.proto must come before the annotations in
    // qendorser.proto.
    EXPECT_EQ(imports, r.imports) << r.file;
    // A zero encoded size shows that the options message has no field set, whichever option that
    // might be.
    EXPECT_EQ(f->options().ByteSizeLong(), 0u) << r.file;
    for (int i = 0; i < f->message_type_count(); ++i) {
      // This covers top-level messages and not the types nested in them, where generated map
      // entries always have an option set.
      EXPECT_EQ(f->message_type(i)->options().ByteSizeLong(), 0u)
          << f->message_type(i)->full_name();
    }
  }
}

}  // namespace
