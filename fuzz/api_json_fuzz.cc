// Endorser request data from clients: record JSON read into the records the endorser accepts.
// None may crash; what reads writes out again, and that text reads back to the same record
// and writes out unchanged.
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "service/common/record_json.h"
#include "service/pb/qchain.pb.h"
#include "service/pb/qendorser.pb.h"

namespace {

template <typename M>
void Check(std::string_view in) {
  M first;
  if (!qchain::service::FromRecordJson(in, &first).ok()) return;
  qchain::Result<std::string> once = qchain::service::ToRecordJson(first);
  if (!once.ok()) return;  // numbers that read as infinities cannot be written
  M second;
  if (!qchain::service::FromRecordJson(*once, &second).ok()) std::abort();
  if (!google::protobuf::util::MessageDifferencer::Equals(first, second)) std::abort();
  qchain::Result<std::string> twice = qchain::service::ToRecordJson(second);
  if (!twice.ok() || *twice != *once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Check<pb::PreExecWithSelectUTXORequest>(in);
  Check<pb::TxStatus>(in);
  Check<pb::CrossQueryRequest>(in);
  Check<pb::EndorserRequest>(in);
  Check<pb::Acl>(in);
  return 0;
}
