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

}  // namespace qchain::apipb
