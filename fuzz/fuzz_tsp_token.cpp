// The time-stamp token decoder on arbitrary bytes: it never raises; a token it decodes stands in
// the input byte for byte, decodes again to the same fields, and has an imprint whose DER holds
// the hash it reports, of that hash's length when the hash is known.
#include <algorithm>

#include "FuzzDriver.h"
#include "security/asn1/SBDERReader.h"
#include "security/base/SBUtils.h"
#include "security/pki/SBTSPInfo.h"

using namespace selvaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan input(data, size);
  std::unique_ptr<TElClientTSPInfo> info;
  try {
    info = TElClientTSPInfo::Decode(input);
  } catch (...) {
    fuzz::Fail("the decoder raised");
  }
  if (!info) return 0;
  const ByteArray& token = info->SaveToBuffer();
  if (std::search(input.begin(), input.end(), token.begin(), token.end()) == input.end())
    fuzz::Fail("the token is not part of the input");
  auto again = TElClientTSPInfo::Decode(token);
  if (!again || again->SaveToBuffer() != token || again->GetMessageImprint() != info->GetMessageImprint() ||
      again->GetTime() != info->GetTime() || again->GetSerialNumber() != info->GetSerialNumber() ||
      again->GetPolicy() != info->GetPolicy() || again->GetNonce() != info->GetNonce() ||
      again->GetCertificateCount() != info->GetCertificateCount())
    fuzz::Fail("the token decodes again to other fields");
  der::Element imprint;
  const ByteArray& imprintDer = info->GetMessageImprint();
  const ByteArray& hashed = info->GetHashedMessage();
  if (!der::ReadOne(imprintDer, imprint) || imprintDer.size() < hashed.size() ||
      !std::equal(hashed.begin(), hashed.end(), imprintDer.end() - static_cast<std::ptrdiff_t>(hashed.size())))
    fuzz::Fail("the imprint's DER does not end in the hashed message");
  const int32_t bits = GetDigestSizeBits(info->GetHashAlgorithm());
  if (bits > 0 && hashed.size() * 8 != static_cast<size_t>(bits)) fuzz::Fail("hash of the wrong length");
  return 0;
}
