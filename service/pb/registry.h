// The node API schema files in the generated descriptor pool.
//
// A static library only links the generated code a program refers to, and a schema file is
// registered in the pool by its generated code. Calling ApiFiles() links and registers all
// four files, so the reflection service can serve them and resolve every type by full name.
#pragma once

#include <google/protobuf/descriptor.h>

#include <array>
#include <string>

namespace qchain::apipb {

// "qchain.proto", "chainedbft.proto", "event.proto", "qendorser.proto", in that order.
std::array<const google::protobuf::FileDescriptor*, 4> ApiFiles();

// The declared name of `number` in `e`, or the number in decimal digits when none is declared
// ("18" for an error code between declared ones).
std::string EnumValueName(const google::protobuf::EnumDescriptor* e, int number);

}  // namespace qchain::apipb
