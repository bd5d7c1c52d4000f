// countersign SOURCE [--time ISO] IN OUT: adds the company's counter-signature to the service
// document IN and saves it to OUT. Exit 0 when saved; 1 when the builder refuses the document,
// with the reason on stderr; 2 on an error. OUT is written only on 0. SOURCE is one of the
// certificate sources (ProbeCountersign.h); the built-in one is --key KEY.pem --cert CERT.pem.
#include "ProbeCountersign.h"

#include <iostream>

#include "Probe.h"

#include "app/SignHelper.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBTimeUtils.h"
#include "security/crypto/SBRSAKeyFormats.h"
#include "security/pki/SBX509.h"

namespace selvaro::probe {

namespace {

std::vector<CertificateSource>& Sources() {
  static std::vector<CertificateSource> sources;
  return sources;
}

ByteSpan AsBytes(const std::string& s) { return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// A certificate file as DER: PEM is unwrapped, anything else goes to the loader as it is.
ByteArray CertificateBytes(const std::string& path) {
  const std::string text = ReadFile(path);
  std::string label;
  ByteArray der;
  if (PEMDecode(AsBytes(text), label, der) == PEM_DECODE_RESULT_OK && label == "CERTIFICATE") return der;
  return ByteArray(text.begin(), text.end());
}

// The certificate of CERT.pem with the private key of KEY.pem in the built-in provider.
std::unique_ptr<TWizardCertificate> KeyFileCertificate(const SourceOptions& options) {
  auto cert = std::make_unique<TElX509Certificate>();
  cert->LoadFromBuffer(CertificateBytes(options.at("--cert")));
  const std::string key = ReadFile(options.at("--key"));
  cert->LoadKeyFromBuffer(key.data(), static_cast<int32_t>(key.size()));
  if (!cert->GetPrivateKeyExists()) throw std::runtime_error("no private key in " + options.at("--key"));
  return std::make_unique<TWizardCertificate>(std::move(cert));
}

const CertificateSourceRegistrar keyFiles({{"--key", "--cert"}, "--key KEY.pem --cert CERT.pem", KeyFileCertificate});

}  // namespace

CertificateSourceRegistrar::CertificateSourceRegistrar(CertificateSource source) {
  Sources().push_back(std::move(source));
}

const std::vector<CertificateSource>& CertificateSources() { return Sources(); }

}  // namespace selvaro::probe
