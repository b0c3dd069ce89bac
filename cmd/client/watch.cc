// The watch command: subscribes to the node's block events and prints each filtered block.
#include "cmd/client/display.h"
#include "cmd/client/queries.h"
#include "cmd/client/rpc.h"
#include "lib/json/json.h"

namespace qchain::client {
namespace {

// Fills `filter` from the user's JSON; keys match the schema names in any letter case.
Status ReadFilter(std::string_view text, pb::BlockFilter* filter) {
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  // Valid JSON of another kind, such as a list or a bare null, is refused here, so the lookups
  // below can rely on an object.
  if (!v.is_object()) return Status::Error("json: cannot unmarshal into a block filter");
  // A missing key and a null both succeed and leave *out alone, so the caller decides what the
  // value is beforehand. Another type is an error that names the key.
  auto str = [&](const char* key, std::string* out) -> Status {
    const json::Value* m = v.FindFold(key);
    if (m == nullptr || m->is_null()) return Status();
    if (!m->is_string())
      return Status::Error(std::string("json: field \"") + key + "\" must be a string");
    *out = m->text();
    return Status();
  };
  auto boolean = [&](const char* key, bool* out) -> Status {
    const json::Value* m = v.FindFold(key);
    if (m == nullptr || m->is_null()) return Status();
    if (!m->is_bool())
      return Status::Error(std::string("json: field \"") + key + "\" must be a boolean");
    *out = m->bool_value();
    return Status();
  };
  std::string s;
  bool b = false;
// The setter runs only if the key is present, so a missing one keeps what the filter already
// holds. Clearing s first makes a null set an empty string instead of repeating the previous key's
// value: {"contract":"c","event_name":null} leaves event_name empty, not "c".
#define QC_FILTER_STR(key, setter)    \
  s.clear();                          \
  if (v.FindFold(key)) {              \
    QC_RETURN_IF_ERROR(str(key, &s)); \
    filter->setter(s);                \
  }
  QC_FILTER_STR("bcname", set_bcname);
  QC_FILTER_STR("contract", set_contract);
  QC_FILTER_STR("event_name", set_event_name);
  QC_FILTER_STR("initiator", set_initiator);
  QC_FILTER_STR("auth_require", set_auth_require);
  QC_FILTER_STR("from_addr", set_from_addr);
  QC_FILTER_STR("to_addr", set_to_addr);
#undef QC_FILTER_STR
  // Starting from the current value lets the setter run unconditionally: a missing or null key
  // writes back what was there.
  b = filter->exclude_tx();
  QC_RETURN_IF_ERROR(boolean("exclude_tx", &b));
  filter->set_exclude_tx(b);
  b = filter->exclude_tx_event();
  QC_RETURN_IF_ERROR(boolean("exclude_tx_event", &b));
  filter->set_exclude_tx_event(b);
  if (const json::Value* r = v.FindFold("range"); r && !r->is_null()) {
    if (!r->is_object()) return Status::Error("json: field \"range\" must be an object");
    const json::Value* start = r->FindFold("start");
    const json::Value* end = r->FindFold("end");
    if (start && !start->is_null()) {
      if (!start->is_string()) return Status::Error("json: field \"start\" must be a string");
      filter->mutable_range()->set_start(start->text());
    }
    if (end && !end->is_null()) {
      if (!end->is_string()) return Status::Error("json: field \"end\" must be a string");
      filter->mutable_range()->set_end(end->text());
    }
    // An empty object, or one with only nulls, still marks the range as present, which differs
    // from giving no range at all.
    if (!filter->has_range()) filter->mutable_range();
  }
  return Status();
}

}  // namespace

void AddWatchCommand(Cli& cli) {
  struct Flags {
    std::string filter = "{}";
    bool oneline = false, skip_empty = false;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = cli.root().add_subcommand("watch", "watch block event");
  cmd->allow_extras();
  cmd->add_option("-f,--filter", f->filter, "filter options")->default_str("{}");
  cmd->add_flag("--oneline", f->oneline, "whether print one event one line");
  cmd->add_flag("--skip-empty-tx", f->skip_empty, "whether print block with no tx matched");
  cli.SetAction(cmd, [&cli, f]() -> Status {
    pb::BlockFilter filter;
    // Set before the JSON is read, so the chain from the root options is the default and a
    // "bcname" key in the filter replaces it.
    filter.set_bcname(cli.options().name);
    QC_RETURN_IF_ERROR(ReadFilter(f->filter, &filter));
    pb::SubscribeRequest req;
    req.set_type(pb::BLOCK);
    // The request carries the filter as serialized bytes beside the event type, not as a nested
    // message.
    filter.SerializeToString(req.mutable_filter());
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<pb::Event>> stream = cli.events().Subscribe(&ctx, req);
    pb::Event ev;
    // Read blocks until the next event and returns false both at a normal end and on a broken
    // stream; Finish below tells the two apart. The command thus runs for as long as the node
    // keeps the stream open.
    while (stream->Read(&ev)) {
      pb::FilteredBlock block;
      if (!block.ParseFromString(ev.payload())) {
        // One payload that does not parse ends the whole watch, not just that block.
        return Status::Error("proto: cannot parse invalid wire-format data");
      }
      if (block.txs_size() == 0 && f->skip_empty) continue;
      Print(ToText(FromFilteredBlockPB(block), !f->oneline) + "\n");
    }
    grpc::Status gs = stream->Finish();
    if (!gs.ok()) return Status::Error(RpcErrorText(gs));
    return Status();
  });
}

}  // namespace qchain::client
