/*
 * Runs AES over byte strings through one OpenSSL routine, Run, which Encrypt, Decrypt and Ctr128
 * share. The two CBC functions pick the cipher from the key length and handle padding outside Run;
 * counter mode needs none. Failures come back as a status, and Decrypt reports padding that does
 * not check out as a wrong password.
 */
#include "crypto/core/aes/aes.h"

#include <openssl/evp.h>

#include <memory>

#include "crypto/common/utils/utils.h"
#include "crypto/core/common/errors.h"

namespace qchain::crypto::aes {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const EVP_CIPHER* CbcFor(size_t key_len) {
  switch (key_len) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

Result<std::string> Run(const EVP_CIPHER* cipher, bool enc, std::string_view in,
                        std::string_view key, std::string_view iv) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(
                  ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                  reinterpret_cast<const unsigned char*>(iv.data()), enc ? 1 : 0) != 1) {
    return Status::Error("aes: cipher set-up failed");
  }
  // Encrypt has already padded and Decrypt checks the padding itself. Left on, OpenSSL would add a
  // second padding block, and would fail a wrong key here as a general cipher error.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One block of room beyond the input, cut back below to the bytes written: 20 bytes in counter
  // mode give n1 = 20 and n2 = 0.
  std::string out(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1) {
    return Status::Error("aes: cipher failed");
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace

Result<std::string> Encrypt(std::string_view data, std::string_view key) {
  const EVP_CIPHER* c = CbcFor(key.size());
  if (c == nullptr) {
    return Status::Error(kErrAesKeySize, std::to_string(key.size()));
  }
  // A 20-byte text grows to 32 bytes, and a 16-byte one also to 32.
  std::string padded = utils::BytesPKCS5Padding(data, 16);
  return Run(c, true, padded, key, key.substr(0, 16));
}

Result<std::string> Decrypt(std::string_view cipher_text, std::string_view key) {
  if (cipher_text.empty() || cipher_text.size() % 16 != 0) return Status(kErrCipherTextLength);
  const EVP_CIPHER* c = CbcFor(key.size());
  if (c == nullptr) {
    return Status::Error(kErrAesKeySize, std::to_string(key.size()));
  }
  QC_ASSIGN_OR_RETURN(std::string plain, Run(c, false, cipher_text, key, key.substr(0, 16)));
  // A whole block of padding is the empty text. Padding that is not the one Encrypt writes
  // means another key: a wrong password must not come back as garbage.
  if (!utils::TrimPKCS5Padding(plain, 16, /*whole_block_ok=*/true)) return Status(kErrPwWrong);
  return plain;
}

Result<std::string> Ctr128(std::string_view data, std::string_view key, std::string_view iv) {
  // OpenSSL gets bare pointers and reads 16 bytes from each, so shorter input must stop here.
  if (key.size() != 16 || iv.size() != 16) return Status::Error("aes: bad counter-mode parameters");
  return Run(EVP_aes_128_ctr(), true, data, key, iv);
}

}  // namespace qchain::crypto::aes
