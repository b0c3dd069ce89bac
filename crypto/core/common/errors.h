// Fixed error values of the cryptography library, with their texts.
#pragma once

#include "lib/utils/status.h"

namespace qchain::crypto {

// Shared.
inline constexpr ErrorCode kErrPwWrong{"password is wrong"};
// Being inline, each of these constants is one object across the source files that include the
// header, so tests can refer to an error by its address. This one is what ECIES decryption returns
// for a key that passes the curve check but carries no private scalar, such as a public-only key.
inline constexpr ErrorCode kErrParamDNil{"Param D cannot be nil."};
inline constexpr ErrorCode kErrNotSupported{"This operation is not supported yet"};
inline constexpr ErrorCode kErrEmptyKeyList{"the list of public keys is empty"};
inline constexpr ErrorCode kErrKeyCoordinates{"the key has no usable coordinates"};

// ECDSA.
inline constexpr ErrorCode kErrRNil{"invalid signature, R is nil"};
inline constexpr ErrorCode kErrSNil{"invalid signature, S is nil"};
// The record readers don't enforce this sign rule: ReadBigInt accepts "0" and "-5" as integers and
// turns an absent or null member into no value. A decoded signature can therefore still break the
// nil rule or the larger-than-zero rule, and whoever uses it has to test for both.
inline constexpr ErrorCode kErrRNotPositive{"invalid signature, R must be larger than zero"};
inline constexpr ErrorCode kErrSNotPositive{"invalid signature, S must be larger than zero"};

// Accounts.
inline constexpr ErrorCode kErrNotExactTheSameCurveInput{
    "the curve is not same as curve of members"};
inline constexpr ErrorCode kErrStrengthNotSupported{"This strength has not been supported yet."};
inline constexpr ErrorCode kErrCryptographyNotSupported{
    "This cryptography has not been supported yet."};

// Mnemonics.
inline constexpr ErrorCode kErrInvalidRawEntropyLength{
    "Entropy length must within [120, 248] and after +8 be multiples of 32"};
// Counted in bits, so 128, 160, 192, 224 and 256 qualify. The raw form above is 8 bits shorter in
// each case: 120, 152, 184, 216 and 248, since for example 120 + 8 = 128.
inline constexpr ErrorCode kErrInvalidEntropyLength{
    "Entropy length must within [128, 256] and be multiples of 32"};
inline constexpr ErrorCode kErrLanguageNotSupported{"This language has not been supported yet."};
inline constexpr ErrorCode kErrMnemonicNumNotValid{
    "The number of words in the Mnemonic sentence is not valid. It must be within [12, 15, 18, "
    "21, 24]"};
inline constexpr ErrorCode kErrMnemonicChecksumIncorrect{
    "The checksum within the Mnemonic sentence incorrect"};

// Password-protected keys.
inline constexpr ErrorCode kErrParam{"param is illegal"};
inline constexpr ErrorCode kErrAesKeySize{"crypto/aes: invalid key size"};
// AES blocks are 16 bytes, so by this rule lengths of 0 and 20 are wrong while 32 is right.
inline constexpr ErrorCode kErrCipherTextLength{
    "crypto/aes: cipher text is not a non-empty multiple of the block size"};

// ECIES.
inline constexpr ErrorCode kErrEciesInvalidMessage{"ecies: invalid message"};
// Covers a recipient key off the curve and also an unusable ephemeral point at the front of a
// cipher text, so decryption can return it although the caller's own key is fine.
inline constexpr ErrorCode kErrEciesInvalidPublicKey{"ecies: invalid public key"};
inline constexpr ErrorCode kErrEciesInvalidCurve{"ecies: invalid elliptic curve"};
inline constexpr ErrorCode kErrEciesSharedKeyTooBig{"ecies: shared key params are too big"};
// The point at infinity has no x coordinate, so there would be nothing to derive keys from.
inline constexpr ErrorCode kErrEciesSharedKeyIsPointAtInfinity{
    "ecies: shared key is point at infinity"};

// Multi-signature.
inline constexpr ErrorCode kErrInvalidInputParams{"Invalid input params"};
inline constexpr ErrorCode kErrMultiNotSameCurve{
    "The private keys of all the keys are not using the the same curve"};
inline constexpr ErrorCode kErrTooSmallNumOfkeys{
    "The total num of keys should be greater than one"};
inline constexpr ErrorCode kErrEmptyMessage{"Message to be sign should not be nil"};
inline constexpr ErrorCode kErrNotValidSignature{"Signature is invalid"};
inline constexpr ErrorCode kErrSharedKeyMismatch{
    "the shared public key does not belong to the listed public keys"};

// Schnorr.
inline constexpr ErrorCode kErrGenerateSignature{
    "Failed to generate the schnorr signature, s = 0 happened."};
inline constexpr ErrorCode kErrSchnorrKeyNil{"Invalid privateKey. PrivateKey must not be nil."};

// Envelopes.
inline constexpr ErrorCode kErrEnvelopeKeyCount{
    "the signature type does not prove this number of public keys"};
// A ring signature shows that some member of the ring signed, but not which one.
inline constexpr ErrorCode kErrRingProvesNoAddress{"a ring signature proves no signer address"};

// "This cryptography curve[<name>] has not been supported yet."
inline Status CurveNotSupported(const std::string& name) {
  // The text depends on the name, so there is no constant to compare with; the ECIES test matches
  // the whole message instead, with SM2-P-256 between the brackets.
  return Status::Error("This cryptography curve[" + name + "] has not been supported yet.");
}
// "This cryptography[<name>] has not been supported yet."
inline Status CryptographyNotSupported(const std::string& name) {
  return Status::Error("This cryptography[" + name + "] has not been supported yet.");
}

}  // namespace qchain::crypto
