// Posts one "$parachain" call as a root-chain transaction signed by a key directory, or
// pre-executes it with --query and prints the contract's answer, for the multi-node test.
//
//   parachain_tx --host 127.0.0.1:37101 --keys data/keys --method createChain
//                --arg name=para1 --arg-file data=genesis.json [--fee 1000] [--query]
//
// Posting prints the client's lines ending in "Tx id: <hex>"; a query prints one JSON line
// {"status":N,"message":"..","body":".."}. Any failure prints it and exits 1.
#include <grpcpp/grpcpp.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "cmd/client/comm_trans.h"
#include "lib/json/json.h"

namespace {

using qchain::Status;

int Fail(const std::string& what) {
  std::cout << "error: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  qchain::client::CommTrans ct;
  ct.amount = "0";
  ct.fee = "0";
  ct.module_name = "qkernel";
  ct.contract_name = "$parachain";
  ct.chain_name = "qovar";
  std::string host = "127.0.0.1:37101";
  bool query = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--host") {
      host = value();
    } else if (a == "--keys") {
      ct.keys = value();
    } else if (a == "--chain") {
      ct.chain_name = value();
    } else if (a == "--method") {
      ct.method_name = value();
    } else if (a == "--fee") {
      ct.fee = value();
    } else if (a == "--query") {
      query = true;
    } else if (a == "--arg" || a == "--arg-file") {
      const std::string kv = value();
      const size_t eq = kv.find('=');
      if (eq == std::string::npos) return Fail("argument without '=': " + kv);
      std::string v = kv.substr(eq + 1);
      if (a == "--arg-file") {
        std::ifstream in(v, std::ios::binary);
        if (!in) return Fail("cannot read " + v);
        std::stringstream ss;
        ss << in.rdbuf();
        v = ss.str();
      }
      ct.args[kv.substr(0, eq)] = v;
    } else {
      return Fail("unknown flag " + a);
    }
  }
  auto channel = grpc::CreateChannel(host, grpc::InsecureChannelCredentials());
  auto stub = pb::Qchain::NewStub(channel);
  ct.client = stub.get();
  ct.root_options.host = host;
  ct.root_options.name = ct.chain_name;
  ct.root_options.keys = ct.keys;
  auto to = qchain::client::ReadKeyFile(ct.keys, "address");
  if (!to.ok()) return Fail(to.status().message());
  ct.to = *to;
  if (!query) {
    Status st = ct.Transfer();
    if (!st.ok()) return Fail(st.message());
    return 0;
  }
  // The query's answer as it comes, whatever its status.
  pb::InvokeRPCRequest req;
  req.set_bcname(ct.chain_name);
  req.set_initiator(ct.to);
  req.add_auth_require(ct.to);
  pb::InvokeRequest* r = req.add_requests();
  r->set_module_name(ct.module_name);
  r->set_contract_name(ct.contract_name);
  r->set_method_name(ct.method_name);
  for (const auto& [k, v] : ct.args) (*r->mutable_args())[k] = v;
  pb::InvokeRPCResponse reply;
  grpc::ClientContext ctx;
  grpc::Status gs = stub->PreExec(&ctx, req, &reply);
  if (!gs.ok()) return Fail("pre-execution: " + gs.error_message());
  if (static_cast<int>(reply.header().error()) != 0) {
    return Fail("pre-execution error " + std::to_string(reply.header().error()));
  }
  if (reply.response().responses_size() != 1) return Fail("no contract response");
  const auto& cr = reply.response().responses(0);
  qchain::json::Writer w;
  w.BeginObject();
  w.Key("status").Int(cr.status());
  w.Key("message").String(cr.message());
  w.Key("body").String(cr.body());
  w.EndObject();
  std::cout << w.str() << "\n";
  return 0;
}
