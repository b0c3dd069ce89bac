// The libp2p host on loopback: request/reply round trips and bulk throughput on one stream,
// beside what OpenSSL's AES-256-CTR + HMAC-SHA256 (the cipher suite two of our hosts agree on)
// does on the same bytes through its own API, and `openssl speed -evp aes-256-ctr`.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bcs/network/p2pv2/host/host.h"
#include "bcs/network/p2pv2/plaintext/plaintext.h"

namespace qchain::p2pv2::host {
namespace {

using namespace std::chrono_literals;

// Shared by the bulk writes, the sink's reads and the OpenSSL frames, so their MB/s figures refer
// to pieces of the same size.
constexpr size_t kChunk = 64 << 10;

// Two hosts in one process: a dials and opens the streams, b listens and serves them.
struct Pair {
  std::unique_ptr<Host> a, b;
  std::shared_ptr<Stream> s;
};

// b answers each 64-byte request with 64 bytes; on "/sink" it reads everything and answers
// one byte when the writer closes.
std::unique_ptr<Pair> MakePair(bool secio, const char* muxer) {
  // Builds a host with a fresh RSA identity. The default security is left in place for secio and
  // replaced only for plaintext, which takes the identity before o is moved into NewHost.
  auto make = [&] {
    HostOptions o;
    o.identity = std::move(PrivateKey::Generate(KeyType::kRSA, 2048)).value();
    // Port 0 lets the system pick a free port; Connect below learns the real one from Addrs().
    o.listen = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    if (!secio) o.security = {plaintext::NewPlaintext(o.identity)};
    // With a single muxer on offer at both ends, the hosts cannot settle on a different one from
    // the one being measured.
    o.muxers = {muxer};
    return std::move(NewHost(std::move(o))).value();
  };
  auto p = std::make_unique<Pair>();
  p->a = make();
  p->b = make();
  p->b->SetStreamHandler("/rr/1.0.0", [](std::shared_ptr<Stream> s) {
    char buf[64];
    // Takes in a full request before answering, and leaves the loop when either the read or the
    // write fails, as it does once the client closes the stream.
    while (ReadFull(*s, buf, sizeof buf).ok() && s->Write(std::string_view(buf, sizeof buf)).ok()) {
    }
    s->Close();
  });
  p->b->SetStreamHandler("/sink/1.0.0", [](std::shared_ptr<Stream> s) {
    std::string buf(kChunk, '\0');
    // The data is thrown away. Read stops being ok at the end of the stream, so the answer is sent
    // only after everything before the writer's close has been taken in.
    while (s->Read(buf.data(), buf.size()).ok()) {
    }
    (void)s->Write("k");
    s->Close();
  });
  (void)p->a->Connect({p->b->ID(), p->b->Addrs()}, DeadlineAfter(10s));
  // The outcome of Connect is dropped here; callers check the status of NewStream instead.
  return p;
}

// Opens one stream before the loop and reuses it, so neither the handshakes nor the protocol
// negotiation is timed. One 64-byte request is in flight at a time.
void RoundTrip(benchmark::State& state, bool secio, const char* muxer) {
  auto p = MakePair(secio, muxer);
  auto s = p->a->NewStream(p->b->ID(), {"/rr/1.0.0"}, DeadlineAfter(10s));
  if (!s.ok()) {
    state.SkipWithError(s.status().ToString().c_str());
    return;
  }
  std::string req(64, 'q');
  char buf[64];
  for (auto _ : state) {
    if (!(*s)->Write(req).ok() || !ReadFull(**s, buf, sizeof buf).ok()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.counters["rtt/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
  (*s)->Close();
}

// Sends 64 MiB per iteration as 1024 writes of kChunk, on a stream of its own. Opening that stream
// is timed, but connecting the hosts is not.
void Bulk(benchmark::State& state, bool secio, const char* muxer) {
  auto p = MakePair(secio, muxer);
  const size_t total = 64 << 20;
  std::string chunk(kChunk, 'b');
  for (auto _ : state) {
    auto s = p->a->NewStream(p->b->ID(), {"/sink/1.0.0"}, DeadlineAfter(10s));
    if (!s.ok()) {
      state.SkipWithError(s.status().ToString().c_str());
      return;
    }
    for (size_t sent = 0; sent < total; sent += kChunk) {
      if (!(*s)->Write(chunk).ok()) {
        state.SkipWithError("write failed");
        return;
      }
    }
    (void)(*s)->CloseWrite();
    // Waiting for the sink's byte makes the time cover the receiver reading all the data; without
    // it the loop could end while bytes still sat in buffers.
    char k;
    (void)ReadFull(**s, &k, 1);
    (*s)->Close();
  }
  // Decimal megabytes: each iteration counts as about 67.1 MB, and only the payload is counted.
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(total) * state.iterations() / 1e6,
                                              benchmark::Counter::kIsRate);
}

// What secio does per 64 KiB frame, through OpenSSL alone: encrypt, MAC; decrypt, MAC.
void OpensslSealOpen(benchmark::State& state) {
  unsigned char key[32] = {1}, iv[16] = {2}, mac_key[20] = {3};
  // Each direction needs its own context because a CTR context keeps its counter position. Both
  // are initialised once and advance by kChunk per iteration, so decryption stays in step with
  // encryption across frames.
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_256_ctr(), nullptr, key, iv);
  EVP_DecryptInit_ex(dec, EVP_aes_256_ctr(), nullptr, key, iv);
  std::string in(kChunk, 'b'), ct(kChunk, '\0'), pt(kChunk, '\0');
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int maclen = 0;
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptUpdate(enc, reinterpret_cast<unsigned char*>(ct.data()), &n,
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(kChunk));
    HMAC(EVP_sha256(), mac_key, sizeof mac_key, reinterpret_cast<unsigned char*>(ct.data()), kChunk,
         mac, &maclen);
    // The same MAC again, standing for the receiver's computation over the ciphertext; the two
    // results are not compared.
    HMAC(EVP_sha256(), mac_key, sizeof mac_key, reinterpret_cast<unsigned char*>(ct.data()), kChunk,
         mac, &maclen);
    EVP_DecryptUpdate(dec, reinterpret_cast<unsigned char*>(pt.data()), &n,
                      reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(kChunk));
    benchmark::DoNotOptimize(pt.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  // A frame is counted once although it is encrypted, decrypted and hashed twice, so the figure is
  // for sender and receiver work together on one thread.
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(kChunk) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

// `openssl speed -evp <algo>`, its 16384-byte column (MB/s, by wall-clock time): the cipher
// and the MAC's hash of the suite secio agrees on between two of our hosts.
void OpensslSpeed(benchmark::State& state, const char* algo, const char* row) {
  // Stays 0 when the command cannot run or prints no matching row.
  double mbs = 0;
  for (auto _ : state) {
    std::string cmd =
        std::string("openssl speed -elapsed -seconds 1 -bytes 16384 -evp ") + algo + " 2>/dev/null";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string l(line);
        // Only a line that begins with row counts, and the match is case-sensitive, which is why
        // row is passed separately from algo.
        if (l.rfind(row, 0) != 0) continue;
        // Cuts out the last column without its unit: a line ending in " 1234567.89k" yields
        // 1234567.89, which becomes about 1234.57 MB/s.
        size_t end = l.find_last_not_of(" k\n");
        size_t start = l.find_last_of(' ', end);
        mbs = std::atof(l.substr(start + 1, end - start).c_str()) / 1000.0;  // kB/s -> MB/s
      }
      pclose(p);
    }
  }
  state.counters["MB/s"] = mbs;
}

BENCHMARK_CAPTURE(RoundTrip, secio_yamux, true, "/yamux/1.0.0")
    ->UseRealTime()
    ->Repetitions(5)
    ->DisplayAggregatesOnly();
BENCHMARK_CAPTURE(RoundTrip, secio_mplex, true, "/mplex/6.7.0")
    ->UseRealTime()
    ->Repetitions(5)
    ->DisplayAggregatesOnly();
BENCHMARK_CAPTURE(RoundTrip, plaintext_yamux, false, "/yamux/1.0.0")
    ->UseRealTime()
    ->Repetitions(5)
    ->DisplayAggregatesOnly();
// Two iterations are fixed, so each repetition moves 128 MiB, and only the aggregates over five
// repetitions are shown.
BENCHMARK_CAPTURE(Bulk, secio_yamux, true, "/yamux/1.0.0")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(5)
    ->DisplayAggregatesOnly();
BENCHMARK_CAPTURE(Bulk, secio_mplex, true, "/mplex/6.7.0")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(5)
    ->DisplayAggregatesOnly();
BENCHMARK_CAPTURE(Bulk, plaintext_yamux, false, "/yamux/1.0.0")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(5)
    ->DisplayAggregatesOnly();
// Without UseRealTime the rate is taken over CPU time, which suits work done wholly on the calling
// thread.
BENCHMARK(OpensslSealOpen)->Repetitions(5)->DisplayAggregatesOnly();
// One iteration is enough, as the command does its own timing and the counter reports its figure,
// not the loop's.
BENCHMARK_CAPTURE(OpensslSpeed, aes_256_ctr, "aes-256-ctr", "AES-256-CTR")
    ->Iterations(1)
    ->Repetitions(3)
    ->DisplayAggregatesOnly()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OpensslSpeed, sha256, "sha256", "sha256")
    ->Iterations(1)
    ->Repetitions(3)
    ->DisplayAggregatesOnly()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qchain::p2pv2::host
BENCHMARK_MAIN();
