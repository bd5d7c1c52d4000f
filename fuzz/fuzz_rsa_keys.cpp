// RSA key readers: whatever decodes as a public key re-encodes and decodes to the same numbers,
// whatever decodes as a private key does too, and the parameter readers never fail unsafely.
#include <cstdint>

#include "FuzzDriver.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBRSA.h"
#include "security/crypto/SBRSAKeyFormats.h"
#include "security/crypto/SBRSAPublicKeyValues.h"

using namespace selvaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Guarded([&] {
    const ByteArray in(data, data + size);
    // The same bytes are tried with both values of the flag, and the re-encoding below uses the
    // same one; a refusal only moves on to the next value.
    for (bool inner : {true, false}) {
      ByteArray m, e, algID;
      if (!DecodePublicKeyValues(in, inner, m, e, &algID)) continue;
      int32_t outSize = 0;
      const ByteArray oid = SB_OID_RSAENCRYPTION;
      // Numbers are compared without their padding, so 00 01 00 01 and 01 00 01 count as the same
      // exponent.
      const ByteArray tm = TrimParam(m), te = TrimParam(e);
      // With no output buffer this call only sets outSize, so its result is ignored; the second
      // call fills a buffer of that size and must succeed.
      EncodePublicKey(tm.data(), static_cast<int32_t>(tm.size()), te.data(), static_cast<int32_t>(te.size()), oid,
                      nullptr, outSize, inner);
      ByteArray out(static_cast<size_t>(outSize));
      if (!EncodePublicKey(tm.data(), static_cast<int32_t>(tm.size()), te.data(), static_cast<int32_t>(te.size()),
                           oid, out.data(), outSize, inner)) {
        fuzz::Fail("a decoded public key does not encode");
      }
      ByteArray m2, e2;
      if (!DecodePublicKeyValues(out, inner, m2, e2) || TrimParam(m2) != tm || TrimParam(e2) != te) {
        fuzz::Fail("public key round trip changed the numbers");
      }
    }
    TSBRSAPrivateKeyParts parts, again;
    if (DecodePrivateKey(in, parts)) {
      ByteArray blob;
      if (!EncodePrivateKey(parts, blob)) fuzz::Fail("a decoded private key does not encode");
      // Unlike the public numbers, these fields are compared untrimmed, so a changed count of
      // leading zero bytes fails too.
      if (!DecodePrivateKey(blob, again) || again.N != parts.N || again.D != parts.D || again.QInv != parts.QInv) {
        fuzz::Fail("private key round trip changed the numbers");
      }
    }
    // Runs whether or not a key was decoded; the outputs go unchecked, as only an escaping foreign
    // exception or a crash matters here.
    int32_t hash, salt, mgf, mgfHash, trailer;
    ReadPSSParams(in, hash, salt, mgf, mgfHash, trailer);
    ByteArray label;
    ReadOAEPParams(in, hash, mgfHash, label);
  });
  return 0;
}
