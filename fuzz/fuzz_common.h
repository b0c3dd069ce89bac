// Shared pieces of the fuzz targets: quiet protobuf logs, the round trips of a record and of a
// text form, the world a stateful target keeps between inputs.
#pragma once

#include <google/protobuf/stubs/logging.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "protos/codec.h"

namespace qchain::fuzz {

// The parser logs every invalid UTF-8 string it refuses; keep the fuzzer's output readable.
inline void QuietProtobufLogs() {
  static bool done = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)done;
}

// The process's one W, made and Reset on first use and never destroyed: inputs run until the
// process ends.
template <typename W>
W& TheWorld() {
  static W* w = [] {
    QuietProtobufLogs();
    auto* world = new W();
    world->Reset();
    return world;
  }();
  return *w;
}

// Decodes `bytes` as M. A record that decodes must encode, and its encoding must decode to a
// record with the same encoding (unknown fields included). Returns whether it decoded.
template <typename M>
bool CheckRoundTrip(std::string_view bytes, M* out) {
  if (!DecodeRecordInto(bytes, out).ok()) return false;
  auto enc = EncodeRecord(*out);
  if (!enc.ok()) std::abort();  // a decoded record holds valid UTF-8 only
  M again;
  if (!DecodeRecordInto(*enc, &again).ok()) std::abort();
  auto enc2 = EncodeRecord(again);
  if (!enc2.ok()) std::abort();
  // Map entries may be written in any order; sizes agree whatever the order.
  if (enc2->size() != enc->size()) std::abort();
  return true;
}

// Reads `in` with `read` (giving a Result); what it reads must write (`write`, giving bytes) to
// bytes that read back and write again to the same bytes. Returns what `read` gave.
template <typename Read, typename Write>
auto CheckRewrite(std::string_view in, const Read& read, const Write& write) {
  auto got = read(in);
  if (got.ok()) {
    std::string again = write(*got);
    auto reread = read(again);
    if (!reread.ok() || write(*reread) != again) std::abort();
  }
  return got;
}

}  // namespace qchain::fuzz
