/*
 * Fetches an RSA public key's numbers by calling DecodePublicKey twice, first with null buffers to
 * learn the sizes, then into arrays of those sizes; the outputs are filled only after the second
 * call succeeds.
 */
#include "security/crypto/SBRSAPublicKeyValues.h"

#include <limits>

#include "security/crypto/SBRSA.h"

namespace selvaro {

bool DecodePublicKeyValues(ByteSpan blob, bool innerValuesOnly, ByteArray& modulus, ByteArray& exponent,
                           ByteArray* algID) {
  modulus.clear();
  exponent.clear();
  if (blob.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
  const int32_t size = static_cast<int32_t>(blob.size());
  ByteArray id;
  int32_t mSize = 0, eSize = 0;
  // With null buffers the answer is False even for a good key, so only the sizes are looked at.
  DecodePublicKey(blob.data(), size, nullptr, mSize, nullptr, eSize, id, innerValuesOnly);
  if (mSize <= 0 || eSize <= 0) return false;
  ByteArray m(static_cast<size_t>(mSize)), e(static_cast<size_t>(eSize));
  if (!DecodePublicKey(blob.data(), size, m.data(), mSize, e.data(), eSize, id, innerValuesOnly)) return false;
  m.resize(static_cast<size_t>(mSize));
  e.resize(static_cast<size_t>(eSize));
  modulus = std::move(m);
  exponent = std::move(e);
  if (algID != nullptr) *algID = std::move(id);
  return true;
}

}  // namespace selvaro
