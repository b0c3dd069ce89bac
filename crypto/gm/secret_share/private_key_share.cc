/*
 * Both directions run the default suite's text splitter and rebuilder with this suite's sharing
 * functions plugged in, so grouping and share layout live there and the modulus is chosen here.
 */
#include "crypto/gm/secret_share/private_key_share.h"

#include "lib/utils/hex.h"

namespace qchain::gm::secret_share {

Result<std::vector<std::string>> SplitPrivateKey(std::string_view key_json, int total,
                                                 int minimum) {
  return crypto::secret_share::SplitText(
      key_json, [&](std::string_view chunk) { return ComplexSecretSplit(total, minimum, chunk); });
}

Result<std::string> RetrievePrivateKeyByShares(const std::vector<std::string>& share_texts) {
  return crypto::secret_share::RetrieveText(share_texts, utils::HexDecode, ComplexSecretRetrieve);
}

}  // namespace qchain::gm::secret_share
