// Secio's key stretching, exposed for tests and the benchmark.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qchain::p2pv2::host {

inline constexpr char kSecioProtocol[] = "/secio/1.0.0";

namespace secio {
struct Keys {
  std::string iv, cipher_key, mac_key;
};
// The two key sets from the shared secret, for cipher "AES-128"/"AES-256" and hash
// "SHA256"/"SHA512".
std::pair<Keys, Keys> StretchKeys(const std::string& cipher, const std::string& hash,
                                  std::string_view secret);
}  // namespace secio

}  // namespace qchain::p2pv2::host
