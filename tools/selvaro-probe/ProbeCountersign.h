// The certificate sources of the "countersign" command. Each source names the options it takes
// (each with one value) and makes the signing certificate with its key binding from them; the
// command uses the one source whose options were given. A probe file adds a source with a
// static CertificateSourceRegistrar.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/CertificateChoice.h"
#include "security/base/SBTypes.h"

namespace selvaro::probe {

using SourceOptions = std::map<std::string, std::string>;  // "--key" -> "seal.key.pem"

struct CertificateSource {
  std::vector<std::string> Options;  // all of them must be given
  std::string Usage;                 // "--key KEY.pem --cert CERT.pem"
  // A certificate class derived from TWizardCertificate may keep alive what its key needs (a
  // token session) for as long as the certificate lives. Raising ends the command with 2.
  std::function<std::unique_ptr<TWizardCertificate>(const SourceOptions&)> Make;
};

struct CertificateSourceRegistrar {
  explicit CertificateSourceRegistrar(CertificateSource source);
};

const std::vector<CertificateSource>& CertificateSources();
// The source whose options are exactly those given; none when no source has them.
const CertificateSource* FindCertificateSource(const SourceOptions& options);
// "{--key KEY.pem --cert CERT.pem | ...}": every source's options.
std::string CertificateSourcesUsage();

// A certificate file as DER: PEM is unwrapped, anything else goes to the loader as it is.
ByteArray CertificateBytes(const std::string& path);

}  // namespace selvaro::probe
