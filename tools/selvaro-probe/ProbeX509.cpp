// x509 show FILE: the fields of one certificate (DER, Base64 or UTF-16 Base64), one key=value
// line each, in a fixed order that the oracle tests compare with other tools.
#include <cstdio>

#include "Probe.h"

#include "security/base/SBStrUtils.h"
#include "security/base/SBTimeUtils.h"
#include "security/pki/SBX509.h"

namespace {

using namespace selvaro;

// Two digits per octet, high half first, with leading zeros kept: 0x0A gives "0A" or "0a". Empty
// data gives an empty string.
std::string HexOf(ByteSpan data, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// The Z is literal text: the decoded parts are printed as they come, with no time zone conversion
// here.
std::string DateText(TElDateTime t) {
  TElDateTimeParts p = DecodeDateTime(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second);
  return buf;
}

// The serial's value without the zero octets that keep DER integers positive.
std::string SerialText(const ByteArray& serial) {
  // Stopping one short of the end keeps the last octet, so a serial of zero prints "00" rather
  // than nothing; 00 8F 12 prints "8F12". An empty serial skips the loop and prints as empty.
  size_t i = 0;
  while (i + 1 < serial.size() && serial[i] == 0) ++i;
  return HexOf(ByteSpan(serial).subspan(i), true);
}

std::string KeyAlgorithmName(int32_t alg) {
  switch (alg) {
    case 0: return "RSA";
    case 4: return "DSA";
    case 6: return "DH";
    case 11: return "RSA-PSS";
    case 12: return "RSA-OAEP";
    case 14: return "ElGamal";
    case 21: return "EC";
    case 23: return "GOST-R-34.10-94";
    case 24: return "GOST-R-34.10-2001";
    default: return "unknown";
  }
}

}  // namespace

namespace selvaro::probe {

// Defined outside the unnamed namespace, so it has external linkage, unlike the helpers above. The
// result is empty both when the extension is absent and when it is present with none of the nine
// bits set.
std::string KeyUsageText(const TElCertificateExtensions& ext) {
  if (!ext.IsIncluded(ceKeyUsage)) return "";
  static const char* kNames[] = {"digitalSignature", "nonRepudiation", "keyEncipherment", "dataEncipherment",
                                 "keyAgreement",     "keyCertSign",    "cRLSign",         "encipherOnly",
                                 "decipherOnly"};
  TSBKeyUsage usage = ext.GetKeyUsage().GetUsage();
  std::string out;
  // Bit i selects kNames[i], so the order of the names is part of the mapping and the bound must
  // equal their number. A usage of 0x21 has bits 0 and 5 and gives "digitalSignature,keyCertSign".
  for (int i = 0; i < 9; ++i)
    if (usage & (1u << i)) {
      if (!out.empty()) out += ",";
      out += kNames[i];
    }
  return out;
}

}  // namespace selvaro::probe

namespace {

using namespace selvaro;

int X509(const probe::Args& args) {
  if (args.size() != 2 || args[0] != "show") throw probe::UsageError("usage: x509 show FILE");
  std::string bytes = probe::ReadFile(args[1]);
  TElX509Certificate cert;
  cert.LoadFromBuffer(ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  std::string out;
  // Appends to out by reference, so the order of the calls below is the order of the output lines.
  auto line = [&out](const char* key, const std::string& value) { out += std::string(key) + "=" + value + "\n"; };
  line("version", std::to_string(cert.GetVersion()));
  line("serial", SerialText(cert.GetSerialNumber()));
  // The hex above shows octets only, so the sign has a line of its own.
  line("negativeSerial", cert.GetNegativeSerial() ? "1" : "0");
  line("notBefore", DateText(cert.GetValidFrom()));
  line("notAfter", DateText(cert.GetValidTo()));
  line("subject.CN", ToUTF8(cert.GetSubjectName().CommonName));
  line("subject.SN", ToUTF8(cert.GetSubjectName().SN));
  line("issuer.CN", ToUTF8(cert.GetIssuerName().CommonName));
  line("keyAlgorithm", KeyAlgorithmName(cert.GetPublicKeyAlgorithm()));
  line("keyBits", std::to_string(cert.GetPublicKeySize()));
  line("keyUsage", probe::KeyUsageText(cert.GetExtensions()));
  // Digests are in lower case while the serial is in upper case; a comparison of the text has to
  // allow for that.
  line("sha1", HexOf(DigestToArray(cert.GetHashSHA1()), false));
  line("sha256", HexOf(DigestToArray(cert.GetHashSHA256()), false));
  line("md5", HexOf(DigestToArray(cert.GetHashMD5()), false));
  // Written once at the end, so an exception from loading or from a field leaves stdout without a
  // partial listing.
  probe::WriteStdout(out);
  return 0;
}

probe::Registrar r("x509", "x509 show FILE", X509);

}  // namespace
