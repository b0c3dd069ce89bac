// The node API schema files in the generated descriptor pool.
//
// A static library only links the generated code a program refers to, and a schema file is
// registered in the pool by its generated code. Calling ApiFiles() links and registers all
// four files, so the reflection service can serve them and resolve every type by full name.
#pragma once

#include <google/protobuf/descriptor.h>

#include <array>

namespace qchain::apipb {

// "qchain.proto", "chainedbft.proto", "event.proto", "qendorser.proto", in that order.
std::array<const google::protobuf::FileDescriptor*, 4> ApiFiles();

}  // namespace qchain::apipb
