/*
 * Returns the file descriptors by way of one message from each schema file, a reference that makes
 * the linker keep that file's generated code, and turns enum numbers into text.
 */
#include "service/pb/registry.h"

#include "service/pb/chainedbft.pb.h"
#include "service/pb/event.pb.h"
#include "service/pb/qchain.pb.h"
#include "service/pb/qendorser.pb.h"

namespace qchain::apipb {

std::array<const google::protobuf::FileDescriptor*, 4> ApiFiles() {
  return {::pb::Header::descriptor()->file(), ::pb::QuorumCert::descriptor()->file(),
          ::pb::Event::descriptor()->file(), ::pb::EndorserRequest::descriptor()->file()};
}

std::string EnumValueName(const google::protobuf::EnumDescriptor* e, int number) {
  const google::protobuf::EnumValueDescriptor* v = e->FindValueByNumber(number);
  return v != nullptr ? v->name() : std::to_string(number);
}

}  // namespace qchain::apipb
