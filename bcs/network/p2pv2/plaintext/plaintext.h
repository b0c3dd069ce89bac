// "/plaintext/2.0.0": the unencrypted security protocol that only exchanges ids and public keys
// (each side checks the other's id against its key). For tests against peers that speak no
// secio; never linked into the node.
#pragma once

#include <memory>

#include "bcs/network/p2pv2/host/conn.h"

namespace qchain::p2pv2::plaintext {

std::shared_ptr<host::SecureTransport> NewPlaintext(
    std::shared_ptr<const host::PrivateKey> identity);

}  // namespace qchain::p2pv2::plaintext
