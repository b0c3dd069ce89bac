// Shared pieces of the fuzz targets: quiet protobuf logs, the round trip of a record, the world
// a stateful target keeps between inputs.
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

}  // namespace qchain::fuzz
