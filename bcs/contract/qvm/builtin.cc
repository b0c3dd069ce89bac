// Built-in host functions: SHA-256, hexadecimal, ECDSA verification and addresses.
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "bcs/contract/qvm/imports.h"
#include "bcs/contract/qvm/runtime/emscripten/emscripten.h"
#include "crypto/core/account/account.h"
#include "crypto/core/sign/sign.h"
#include "lib/utils/hex.h"

namespace qchain::qvm {
namespace {

using exec::Codec;
using exec::Context;

// Copies `b` into memory the contract's own allocator gives; `zero` adds a final zero byte.
uint32_t Dup(Context& ctx, std::string_view b, bool zero) {
  (void)exec::NewCodec(ctx);
  // The added byte is part of the allocation: a text of 34 bytes with its final zero takes 35.
  const uint64_t size = b.size() + (zero ? 1 : 0);
  auto addr = emscripten::Malloc(ctx, static_cast<int64_t>(size));
  if (!addr.ok()) exec::ThrowError(addr.status());
  Codec c = exec::NewCodec(ctx);  // the allocation may have grown the memory
  auto dst = c.Bytes(*addr, static_cast<uint32_t>(size));
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(dst.data(), b.data(), b.size());
  if (zero) dst[b.size()] = 0;
  // The block now belongs to the contract; no function here frees it.
  return *addr;
}

// A view into the contract's memory, not a copy: use it before anything that may grow that memory.
std::string_view View(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

uint32_t QvmHash(Context& ctx, uint32_t name_ptr, uint32_t in, uint32_t in_len, uint32_t out,
                 uint32_t out_len) {
  Codec c = exec::NewCodec(ctx);
  std::string name = c.CString(name_ptr);
  auto input = c.Bytes(in, in_len);
  auto output = c.Bytes(out, out_len);
  if (name != "sha256") exec::ThrowMessage("hash " + name + " not found");
  // Charged before the work is done, for bytes read and written: 100 bytes in count 132 with a
  // 32-byte output buffer and 108 with an 8-byte one. The sum is 64-bit so that a large length
  // cannot wrap to a small charge.
  exec::ChargeHostWork(ctx, uint64_t{in_len} + std::min<uint64_t>(SHA256_DIGEST_LENGTH, out_len));
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(input.data(), input.size(), digest);
  // A short buffer gets the first bytes of the digest; in a longer one the rest is left as it was.
  std::memcpy(output.data(), digest, std::min<size_t>(SHA256_DIGEST_LENGTH, out_len));
  return 0;
}

// Returns 0 on success and 1 for text that is not valid hex, while an unknown codec name throws.
// The charge counts input plus output: encoding 10 bytes counts 10 + 20 = 30, decoding 20 digits
// 20 + 10 = 30.
uint32_t QvmCodec(Context& ctx, bool encode, uint32_t name_ptr, uint32_t in, uint32_t in_len,
                  uint32_t out_pp, uint32_t out_len_p) {
  // Kept on the host, outside the block: Dup may grow the contract's memory, so the codec and the
  // input view must be finished with before it runs.
  std::string result;
  {
    Codec c = exec::NewCodec(ctx);
    std::string name = c.CString(name_ptr);
    auto input = c.Bytes(in, in_len);
    if (name != "hex") exec::ThrowMessage("codec " + name + " not found");
    // Input read and text written: a hex text is twice its bytes.
    exec::ChargeHostWork(ctx, encode ? uint64_t{in_len} * 3 : uint64_t{in_len} + in_len / 2);
    if (encode) {
      // The text is twice the input: never more than the contract's memory could take.
      if (uint64_t{in_len} * 2 >= c.size()) exec::ThrowError(emscripten::kErrOutOfMemory);
      result = utils::HexEncode(View(input));
    } else {
      auto d = utils::HexDecode(View(input));
      // Both output pointers are left unwritten here, so the contract must check the return value
      // first.
      if (!d.ok()) return 1;
      result = std::move(*d);
    }
  }
  // No final zero: decoded bytes may contain zeros themselves, so the length is passed back
  // separately.
  uint32_t addr = Dup(ctx, result, false);
  Codec c = exec::NewCodec(ctx);
  c.SetUint32(out_pp, addr);
  c.SetUint32(out_len_p, static_cast<uint32_t>(result.size()));
  return 0;
}

Result<crypto::math::EcPublicKey> ParseKey(std::string_view json) {
  return crypto::account::GetEcdsaPublicKeyFromJson(json);
}

// Only 0 means a valid signature. A key that does not parse, an error while verifying and a plain
// mismatch all give the same value, -1 when read as signed.
uint32_t QvmECVerify(Context& ctx, uint32_t pub, uint32_t pub_len, uint32_t sig, uint32_t sig_len,
                     uint32_t hash, uint32_t hash_len) {
  Codec c = exec::NewCodec(ctx);
  auto p = c.Bytes(pub, pub_len);
  auto s = c.Bytes(sig, sig_len);
  auto h = c.Bytes(hash, hash_len);
  // The fixed signature cost is charged before the key is parsed, so a bad key costs as much as a
  // good one.
  exec::ChargeHostWork(ctx, uint64_t{pub_len} + sig_len + hash_len, exec::kHostGasSignatureCheck);
  auto key = ParseKey(View(p));
  if (!key.ok()) return 0xFFFFFFFFu;
  auto ok = crypto::sign::VerifyECDSA(*key, View(s), View(h));
  if (!ok.ok() || !*ok) return 0xFFFFFFFFu;
  return 0;
}

// Answers the address of a zero-terminated string in the contract's memory, or 0, a null pointer,
// if the key does not parse or yields no address.
uint32_t QvmAddressFromPubkey(Context& ctx, uint32_t pub, uint32_t pub_len) {
  std::string addr;
  {
    Codec c = exec::NewCodec(ctx);
    auto pub_bytes = c.Bytes(pub, pub_len);
    exec::ChargeHostWork(ctx, pub_len);
    auto key = ParseKey(View(pub_bytes));
    if (!key.ok()) return 0;
    auto a = crypto::account::GetAddressFromPublicKey(*key);
    if (!a.ok()) return 0;
    addr = std::move(*a);
  }
  return Dup(ctx, addr, true);
}

// The keys join the import module "env" and the function name. The number given to Host is the
// count of 32-bit arguments after the context, five for QvmHash; a changed signature must change
// it too.
std::shared_ptr<const exec::Resolver> Build() {
  std::map<std::string, exec::MapResolver::Value, std::less<>> m;
  m["env._qvm_hash"] = exec::Host<5>(QvmHash);
  m["env._qvm_encode"] =
      exec::Host<5>([](Context& c, uint32_t n, uint32_t i, uint32_t l, uint32_t o, uint32_t ol) {
        return QvmCodec(c, true, n, i, l, o, ol);
      });
  m["env._qvm_decode"] =
      exec::Host<5>([](Context& c, uint32_t n, uint32_t i, uint32_t l, uint32_t o, uint32_t ol) {
        return QvmCodec(c, false, n, i, l, o, ol);
      });
  m["env._qvm_ecverify"] = exec::Host<6>(QvmECVerify);
  m["env._qvm_addr_from_pubkey"] = exec::Host<2>(QvmAddressFromPubkey);
  return std::make_shared<exec::MapResolver>(std::move(m));
}

}  // namespace

std::shared_ptr<const exec::Resolver> BuiltinResolver() {
  // Built once, on the first call, which C++ makes thread-safe for a local static. It is never
  // deleted, so it stays usable while other statics are destroyed at exit.
  static const auto* r = new std::shared_ptr<const exec::Resolver>(Build());
  return *r;
}

}  // namespace qchain::qvm
