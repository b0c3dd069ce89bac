// Plays random call sequences on the token contract and prints every step with its outcome as
// JSON, for the independent model to replay:
//   qtoken_trace <seed> <steps> [--no-key-rules]
// Output: {"accounts":[...],"fees":{...},"key_rules":bool,"steps":[{"who":i,"method":m,
// "args":{...},"ok":bool,"text":body-or-error,"writes":{key:value},"qfee":n}]}.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "kernel/engines/qovaros/qtoken/ops_testing.h"
#include "kernel/engines/qovaros/qtoken/testing.h"
#include "lib/json/json.h"

// Runs a seeded sequence of contract calls against a harness with four accounts and prints one
// JSON document to stdout. The sequence is a feedback loop: the generator proposes a step, the
// harness executes it, and the outcome goes back to the generator before it proposes the next.
// Exit code 2 means missing arguments and 1 a failed JSON writer; in both cases stdout stays
// empty.
int main(int argc, char** argv) {
  using namespace qchain;  // NOLINT(google-build-using-namespace)
  if (argc < 3) {
    std::fprintf(stderr, "usage: qtoken_trace <seed> <steps> [--no-key-rules]\n");
    return 2;
  }
  const uint64_t seed = std::strtoull(argv[1], nullptr, 10);
  const int n = std::atoi(argv[2]);
  qtoken::ContractOptions opts;
  // The flag is recognised as the third argument and nowhere else; other text there leaves the
  // default rules on.
  if (argc > 3 && std::string(argv[3]) == "--no-key-rules") opts.key_rules = false;
  const std::map<std::string, int64_t> fees = {
      {"Transfer", 3}, {"BalanceOf", 1}, {"Vote", 2}, {"CheckVote", 5}, {"NewToken", 7}};

  qtoken::testing::Harness h(4);
  h.Install({}, fees, opts);
  qtoken::testing::StepGen gen(seed, h.addresses);

  json::Writer w;
  w.BeginObject();
  w.Key("accounts").BeginArray();
  for (const auto& a : h.addresses) w.String(a);
  w.EndArray();
  w.Key("fees").BeginObject();
  for (const auto& [m, f] : fees) w.Key(m).Int(f);
  w.EndObject();
  w.Key("key_rules").Bool(opts.key_rules);
  w.Key("steps").BeginArray();
  for (int i = 0; i < n; ++i) {
    const auto s = gen.Next();
    const auto o = h.Call(h.addresses[s.who], s.method, s.args);
    // Has to come before the next Next(), which may build on what this step changed.
    gen.Observe(s, o.ok(), o.text());
    w.BeginObject();
    w.Key("who").Int(s.who);
    w.Key("method").String(s.method);
    w.Key("args").BeginObject();
    for (const auto& [k, v] : s.args) w.Key(k).String(v);
    w.EndObject();
    w.Key("ok").Bool(o.ok());
    w.Key("text").String(o.text());
    w.Key("writes").BeginObject();
    for (const auto& d : o.rw.wset) w.Key(d.key).String(d.value);
    w.EndObject();
    // A refused call is reported with fee 0, whatever it used up before failing.
    w.Key("qfee").Int(o.ok() ? o.used.qfee : 0);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // Checked once, before printing, so a reader never gets half a document.
  if (!w.status().ok()) {
    std::fprintf(stderr, "%s\n", w.status().message().c_str());
    return 1;
  }
  std::cout << w.str() << "\n";
  return 0;
}
