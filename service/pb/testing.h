// Test helper: fills every field of a record by a fixed rule, the one that testdata/interop.py
// (and test/schemas/interop.py for the node's other schemas) applies on the Python side.
//
// For field f at nesting depth d and element i of a repeated field, seed = f.number + 100 * i
// + 1000 * d: int32 -7 * seed, int64 -1000000007000 * seed, uint32 4000000000 - seed, uint64
// 2^63 + seed, bool true, double and float seed + 0.25, string "s<seed>-é<&>", bytes 00 ff and
// seed as two big-endian bytes, enum its largest value (1 if that is 0); repeated fields and
// maps two elements (map keys "k0", "k1"); records below depth 3 filled, deeper ones left
// absent.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "service/pb/registry.h"

namespace qchain::apipb::testing {

inline void SetScalar(google::protobuf::Message* m, const google::protobuf::FieldDescriptor* f,
                      int64_t seed, bool add) {
  using FD = google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* r = m->GetReflection();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: {
      auto v = static_cast<int32_t>(-7 * seed);
      add ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
      break;
    }
    case FD::CPPTYPE_INT64: {
      int64_t v = -1000000007000LL * seed;
      add ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
      break;
    }
    case FD::CPPTYPE_UINT32: {
      uint32_t v = static_cast<uint32_t>(4000000000LL - seed);
      add ? r->AddUInt32(m, f, v) : r->SetUInt32(m, f, v);
      break;
    }
    case FD::CPPTYPE_UINT64: {
      uint64_t v = (1ULL << 63) + static_cast<uint64_t>(seed);
      add ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
      break;
    }
    case FD::CPPTYPE_BOOL:
      add ? r->AddBool(m, f, true) : r->SetBool(m, f, true);
      break;
    case FD::CPPTYPE_DOUBLE:
      add ? r->AddDouble(m, f, seed + 0.25) : r->SetDouble(m, f, seed + 0.25);
      break;
    case FD::CPPTYPE_FLOAT:
      add ? r->AddFloat(m, f, seed + 0.25f) : r->SetFloat(m, f, seed + 0.25f);
      break;
    case FD::CPPTYPE_STRING: {
      std::string v;
      if (f->type() == FD::TYPE_BYTES) {
        v = std::string("\x00\xff", 2);
        v.push_back(static_cast<char>((seed >> 8) & 0xFF));
        v.push_back(static_cast<char>(seed & 0xFF));
      } else {
        v = "s" + std::to_string(seed) + "-\xc3\xa9<&>";
      }
      add ? r->AddString(m, f, v) : r->SetString(m, f, v);
      break;
    }
    case FD::CPPTYPE_ENUM: {
      int max = 0;
      for (int i = 0; i < f->enum_type()->value_count(); ++i) {
        max = std::max(max, f->enum_type()->value(i)->number());
      }
      if (max == 0) max = 1;
      add ? r->AddEnumValue(m, f, max) : r->SetEnumValue(m, f, max);
      break;
    }
    case FD::CPPTYPE_MESSAGE:
      FAIL() << "not a scalar: " << f->full_name();
  }
}

inline void FillEveryField(google::protobuf::Message* m, int depth = 0) {
  using FD = google::protobuf::FieldDescriptor;
  constexpr int kMaxDepth = 3;
  const google::protobuf::Descriptor* d = m->GetDescriptor();
  const google::protobuf::Reflection* r = m->GetReflection();
  for (int k = 0; k < d->field_count(); ++k) {
    const FD* f = d->field(k);
    bool is_msg = f->cpp_type() == FD::CPPTYPE_MESSAGE;
    if (f->is_map()) {
      const FD* kf = f->message_type()->map_key();
      const FD* vf = f->message_type()->map_value();
      for (int i = 0; i < 2; ++i) {
        google::protobuf::Message* entry = r->AddMessage(m, f);
        entry->GetReflection()->SetString(entry, kf, "k" + std::to_string(i));
        if (vf->cpp_type() == FD::CPPTYPE_MESSAGE) {
          google::protobuf::Message* sub = entry->GetReflection()->MutableMessage(entry, vf);
          if (depth + 1 < kMaxDepth) FillEveryField(sub, depth + 1);
        } else {
          SetScalar(entry, vf, f->number() + 100 * i + 1000 * depth, false);
        }
      }
    } else if (f->is_repeated()) {
      if (is_msg && depth + 1 >= kMaxDepth) continue;
      for (int i = 0; i < 2; ++i) {
        if (is_msg) {
          FillEveryField(r->AddMessage(m, f), depth + 1);
        } else {
          SetScalar(m, f, f->number() + 100 * i + 1000 * depth, true);
        }
      }
    } else if (is_msg) {
      if (depth + 1 < kMaxDepth) FillEveryField(r->MutableMessage(m, f), depth + 1);
    } else {
      SetScalar(m, f, f->number() + 1000 * depth, false);
    }
  }
}

// Calls `each(descriptor, record)` for every top-level record of the API schema files, in file
// order, each a new record with every field filled. Stops after a fatal failure.
template <typename Each>
void ForEachFilledApiRecord(const Each& each) {
  for (const google::protobuf::FileDescriptor* f : ApiFiles()) {
    for (int i = 0; i < f->message_type_count(); ++i) {
      const google::protobuf::Descriptor* d = f->message_type(i);
      std::unique_ptr<google::protobuf::Message> full(
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
      FillEveryField(full.get());
      each(*d, *full);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace qchain::apipb::testing
