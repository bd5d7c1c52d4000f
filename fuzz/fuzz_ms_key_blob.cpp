// The key-blob reader: it answers 0 or one of its four codes and never reads past the blob; the
// size it asks for is what it then writes; and an RSA key it reads, written as a blob again and
// read back, has the same numbers.
#include <cstdint>

#include "FuzzDriver.h"
#include "security/crypto/SBRSA.h"
#include "security/crypto/SBRSAPublicKeyValues.h"
#include "security/winstore/SBMSKeyBlob.h"

using namespace selvaro;

namespace {

// The reader's two calls: the size, then the key. An answer other than 0 and the four codes, or a
// second call that disagrees with the first, is a fault.
bool Read(const ByteArray& blob, ByteArray& out, int32_t& type) {
  int32_t size = 0;
  int32_t rc = ParseMSKeyBlob(blob.data(), static_cast<int32_t>(blob.size()), nullptr, size, type);
  if (rc != 0 && (rc < SB_MSKEYBLOB_ERROR_UNSUPPORTED_BLOB_TYPE || rc > SB_MSKEYBLOB_ERROR_BUFFER_TOO_SMALL))
    fuzz::Fail("an answer outside the reader's codes");
  if (rc != SB_MSKEYBLOB_ERROR_BUFFER_TOO_SMALL) return false;  // refused, or nothing to write
  if (size < 0) fuzz::Fail("a negative size asked for");
  // At least one byte, as callers give it, so that the second call is never taken for a query.
  out.assign(static_cast<size_t>(size > 0 ? size : 1), 0);
  int32_t written = static_cast<int32_t>(out.size());
  rc = ParseMSKeyBlob(blob.data(), static_cast<int32_t>(blob.size()), out.data(), written, type);
  if (rc == SB_MSKEYBLOB_ERROR_BUFFER_TOO_SMALL) fuzz::Fail("the size asked for is too small");
  if (rc != 0) return false;
  if (written != size) fuzz::Fail("a key of another size than asked for");
  out.resize(static_cast<size_t>(written));
  return true;
}

uint32_t Algorithm(const ByteArray& blob) {
  return blob[4] | (blob[5] << 8) | (blob[6] << 16) | (static_cast<uint32_t>(blob[7]) << 24);
}

bool PublicNumbers(const ByteArray& der, ByteArray& m, ByteArray& e) {
  if (!DecodePublicKeyValues(der, true, m, e)) return false;
  m = TrimParam(m);
  e = TrimParam(e);
  return true;
}

template <class Writer>
bool Write(const ByteArray& der, Writer&& write, ByteArray& blob) {
  int32_t size = 0;
  write(der, nullptr, size);
  if (size <= 0) return false;
  blob.assign(static_cast<size_t>(size), 0);
  if (!write(der, blob.data(), size)) return false;
  blob.resize(static_cast<size_t>(size));
  return true;
}

void RoundTripPublic(const ByteArray& der) {
  ByteArray m, e;
  if (!PublicNumbers(der, m, e)) fuzz::Fail("a public key read that does not decode");
  ByteArray blob, again, m2, e2;
  auto write = [](const ByteArray& key, uint8_t* out, int32_t& size) {
    return WriteMSPublicKeyBlob(key.data(), static_cast<int32_t>(key.size()), out, size, SB_KEY_BLOB_RSA);
  };
  // A modulus of zero bytes only has nothing to write.
  if (m == ByteArray{0}) return;
  if (!Write(der, write, blob)) fuzz::Fail("a public key read that does not write");
  int32_t type = 0;
  if (!Read(blob, again, type) || !PublicNumbers(again, m2, e2) || m2 != m || e2 != e)
    fuzz::Fail("a public key changed on its way back");
}

void RoundTripPrivate(const ByteArray& der) {
  TSBRSAPrivateKeyParts parts, parts2;
  if (!DecodePrivateKey(der, parts)) fuzz::Fail("a private key read that does not decode");
  ByteArray blob, again;
  auto write = [](const ByteArray& key, uint8_t* out, int32_t& size) {
    return WriteMSKeyBlob(key.data(), static_cast<int32_t>(key.size()), out, size, SB_KEY_BLOB_RSA);
  };
  // The writer may refuse (a modulus with leading zero bytes shrinks the fields the rest must fit);
  // what it writes must read back as the same key.
  if (!Write(der, write, blob)) return;
  int32_t type = 0;
  if (!Read(blob, again, type) || !DecodePrivateKey(again, parts2)) fuzz::Fail("a written private key does not read");
  for (auto field : {&TSBRSAPrivateKeyParts::N, &TSBRSAPrivateKeyParts::E, &TSBRSAPrivateKeyParts::D,
                     &TSBRSAPrivateKeyParts::P, &TSBRSAPrivateKeyParts::Q, &TSBRSAPrivateKeyParts::DP,
                     &TSBRSAPrivateKeyParts::DQ, &TSBRSAPrivateKeyParts::QInv})
    if (TrimParam(parts.*field) != TrimParam(parts2.*field)) fuzz::Fail("a private key changed on its way back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Guarded([&] {
    const ByteArray blob(data, data + size);
    ByteArray der;
    int32_t type = 0;
    if (!Read(blob, der, type)) return;
    const uint32_t algorithm = Algorithm(blob);
    if (algorithm != 0xA400 && algorithm != 0x2400) return;
    if (type == 6) RoundTripPublic(der);
    else if (type == 7) RoundTripPrivate(der);
  });
  return 0;
}
