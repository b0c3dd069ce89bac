// Encoding and decoding of a block: the checked codec (UTF-8 walk on encode) against the bare
// protocol-buffer calls it wraps, in blocks per second and bytes per second. And the gateway's
// reading of a PostTx body (a signed transfer in JSON) beside the protocol-buffer library's
// JSON parser, which reads the same messages. And the server's reading of a PostTx request into
// the ledger's transaction: through the API record and its conversion, or straight into the
// wire twin.
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/util/json_util.h>

#include <cstddef>
#include <memory>
#include <string>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "protos/codec.h"
#include "service/common/convert.h"
#include "service/common/record_json.h"
#include "service/rpc/post_wire.pb.h"

namespace {

// Every field is fixed or derived from the loop index, so equal `txs` gives equal content and the
// benchmarks here work on the same block.
qldgpb::InternalBlock MakeBlock(int txs) {
  qldgpb::InternalBlock b;
  b.set_blockid(std::string(32, 'b'));
  b.set_height(1000);
  for (int i = 0; i < txs; ++i) {
    qldgpb::Transaction* tx = b.add_transactions();
    // The fill byte is i modulo 256, so in a block of 1000 the transactions 0, 256, 512 and 768
    // share an id; nonce and timestamp still differ.
    tx->set_txid(std::string(32, static_cast<char>(i)));
    tx->set_nonce("nonce-" + std::to_string(i));
    tx->set_initiator("dpzuVdosQrF2kmzumhVeFQZa1aYcdgFpN");
    tx->set_timestamp(1700000000000000000 + i);
    tx->set_version(3);
    auto* in = tx->add_tx_inputs();
    in->set_ref_txid(std::string(32, 'r'));
    in->set_from_addr("dpzuVdosQrF2kmzumhVeFQZa1aYcdgFpN");
    // Read as big-endian numbers, the input is 0x2710 = 10000 and each of the two outputs below
    // 0x1388 = 5000, so they balance.
    in->set_amount("\x27\x10");
    for (int k = 0; k < 2; ++k) {
      auto* out = tx->add_tx_outputs();
      out->set_to_addr(k ? "$" : "nuSMPvo6UUoTaT8mMQmHbfiRbJNbAymGh");
      out->set_amount("\x13\x88");
    }
    auto* req = tx->add_contract_requests();
    req->set_module_name("wasm");
    req->set_contract_name("counter");
    req->set_method_name("increase");
    (*req->mutable_args())["key"] = "value";
    auto* sig = tx->add_initiator_signs();
    sig->set_publickey(R"({"Curvname":"P-256","X":123456789,"Y":987654321})");
    sig->set_sign(std::string(71, 's'));
    // One leaf per transaction, in order; no parent hashes are computed.
    b.add_merkle_tree(tx->txid());
  }
  b.set_tx_count(txs);
  return b;
}

void BM_EncodeRecord(benchmark::State& state) {
  auto b = MakeBlock(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto enc = qchain::EncodeRecord(b);
    bytes += enc->size();
    benchmark::DoNotOptimize(enc);
  }
  // The library wants totals over the whole run, hence the sum kept in the loop; an item is a
  // block, not a transaction.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}

void BM_SerializeToString(benchmark::State& state) {
  auto b = MakeBlock(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    // Declared inside the loop so that each iteration pays for allocating its output.
    std::string out;
    b.SerializeToString(&out);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeRecord(benchmark::State& state) {
  // Encoded once, outside the timed loop, so every iteration parses the same bytes and the total
  // is size times iterations.
  std::string enc = MakeBlock(static_cast<int>(state.range(0))).SerializeAsString();
  for (auto _ : state) {
    auto b = qchain::DecodeRecord<qldgpb::InternalBlock>(enc);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(enc.size() * state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

// A PostTx body as a client sends it to the gateway: one transfer of MakeBlock's shape, with
// a signature of the usual size.
std::string PostTxBody() {
  qldgpb::Transaction tx = MakeBlock(1).transactions(0);
  tx.clear_contract_requests();
  pb::TxStatus post;
  post.set_bcname("qovar");
  post.set_txid(tx.txid());
  *post.mutable_tx() = *qchain::service::TxToQchain(&tx);
  return *qchain::service::ToGatewayJson(post);
}

void BM_GatewayJsonRead(benchmark::State& state) {
  const std::string body = PostTxBody();
  pb::TxStatus m;
  for (auto _ : state) {
    if (!qchain::service::FromGatewayJson(body, &m).ok()) state.SkipWithError("unread");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(body.size() * state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

// One PostTx request through the gateway's hands: read from its body into a fresh message,
// serialised as the call starts, then freed. Arg 0 builds it on the heap (the former road);
// arg 1 on an arena whose first block is on the stack, as the gateway does.
void BM_GatewayRequestLife(benchmark::State& state) {
  const std::string body = PostTxBody();
  const bool arena = state.range(0) == 1;
  std::string wire;
  size_t arena_bytes = 0;
  for (auto _ : state) {
    if (arena) {
      alignas(std::max_align_t) char block[4096];
      google::protobuf::ArenaOptions o;
      o.initial_block = block;
      o.initial_block_size = sizeof(block);
      google::protobuf::Arena a(o);
      auto* m = google::protobuf::Arena::CreateMessage<pb::TxStatus>(&a);
      if (!qchain::service::FromGatewayJson(body, m).ok()) state.SkipWithError("unread");
      wire.resize(m->ByteSizeLong());
      m->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(wire.data()));
      arena_bytes = a.SpaceAllocated();
    } else {
      auto m = std::make_unique<pb::TxStatus>();
      if (!qchain::service::FromGatewayJson(body, m.get()).ok()) state.SkipWithError("unread");
      wire.resize(m->ByteSizeLong());
      m->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(wire.data()));
    }
    benchmark::DoNotOptimize(wire.data());
  }
  if (arena) state.counters["arena_B"] = static_cast<double>(arena_bytes);
  state.SetItemsProcessed(state.iterations());
}

void BM_ProtobufJsonRead(benchmark::State& state) {
  const std::string body = PostTxBody();
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  pb::TxStatus m;
  for (auto _ : state) {
    m.Clear();
    if (!google::protobuf::util::JsonStringToMessage(body, &m, opts).ok()) {
      state.SkipWithError("unread");
    }
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(body.size() * state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

// One PostTx request read into the shared ledger transaction the chain keeps, as the server
// does per call (fresh messages, freed at the end): arg 0 parses pb.TxStatus and converts its
// transaction (the former road), arg 1 parses the wire twin and moves its transaction out.
void BM_PostTxRead(benchmark::State& state) {
  qldgpb::Transaction tx = MakeBlock(1).transactions(0);
  tx.clear_contract_requests();
  pb::TxStatus post;
  post.set_bcname("qovar");
  post.set_txid(tx.txid());
  *post.mutable_tx() = *qchain::service::TxToQchain(&tx);
  const std::string bytes = post.SerializeAsString();
  const bool twin = state.range(0) == 1;
  for (auto _ : state) {
    std::shared_ptr<qldgpb::Transaction> ltx;
    if (twin) {
      qchain::rpc::wire::PostTxRequest req;
      if (!req.ParseFromString(bytes)) state.SkipWithError("unread");
      ltx = std::make_shared<qldgpb::Transaction>(std::move(*req.mutable_tx()));
    } else {
      pb::TxStatus req;
      if (!req.ParseFromString(bytes)) state.SkipWithError("unread");
      auto converted = qchain::service::TxToQledger(&req.tx());
      if (!converted) state.SkipWithError("unconverted");
      ltx = std::make_shared<qldgpb::Transaction>(std::move(*converted));
    }
    benchmark::DoNotOptimize(ltx);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes.size() * state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_EncodeRecord)->Arg(1)->Arg(1000);
BENCHMARK(BM_SerializeToString)->Arg(1)->Arg(1000);
BENCHMARK(BM_DecodeRecord)->Arg(1)->Arg(1000);
BENCHMARK(BM_GatewayJsonRead)->Repetitions(5);
BENCHMARK(BM_GatewayRequestLife)->Arg(0)->Arg(1)->Repetitions(5);
BENCHMARK(BM_ProtobufJsonRead)->Repetitions(5);
BENCHMARK(BM_PostTxRead)->Arg(0)->Arg(1)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
