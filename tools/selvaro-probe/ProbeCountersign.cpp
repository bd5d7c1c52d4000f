// countersign SOURCE [--time ISO] IN OUT: adds the company's counter-signature to the service
// document IN and saves it to OUT. Exit 0 when saved; 1 when the builder refuses the document,
// with the reason on stderr; 2 on an error. OUT is written only on 0. SOURCE is one of the
// certificate sources (ProbeCountersign.h); the built-in one is --key KEY.pem --cert CERT.pem.
#include "ProbeCountersign.h"

#include <cstdio>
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

}  // namespace

ByteArray CertificateBytes(const std::string& path) {
  const std::string text = ReadFile(path);
  std::string label;
  ByteArray der;
  if (PEMDecode(AsBytes(text), label, der) == PEM_DECODE_RESULT_OK && label == "CERTIFICATE") return der;
  return ByteArray(text.begin(), text.end());
}

namespace {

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

// "2026-12-01T09:30:00Z" (UTC).
TElDateTime ParseTime(const std::string& text) {
  int year, month, day, hour, minute, second, used = 0;
  TElDateTime date = 0, time = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &year, &month, &day, &hour, &minute, &second, &used) != 6 ||
      used != static_cast<int>(text.size()) || !TryEncodeDate(year, month, day, date) ||
      !TryEncodeTime(hour, minute, second, 0, time))
    throw UsageError("--time wants YYYY-MM-DDTHH:MM:SSZ, not " + text);
  return date + time;
}

std::string SourcesUsage() {
  return "usage: countersign " + CertificateSourcesUsage() + " [--time YYYY-MM-DDTHH:MM:SSZ] IN OUT";
}

int Countersign(const Args& args) {
  SourceOptions options;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) != 0) {
      files.push_back(args[i]);
    } else if (i + 1 >= args.size() || !options.emplace(args[i], args[i + 1]).second) {
      throw UsageError(SourcesUsage());
    } else {
      ++i;
    }
  }
  if (files.size() != 2) throw UsageError(SourcesUsage());
  TCounterSignatureBuilder builder;
  if (auto time = options.find("--time"); time != options.end()) {
    builder.SetSigningTime(ParseTime(time->second));
    options.erase(time);
  }
  const CertificateSource* chosen = FindCertificateSource(options);
  if (!chosen) throw UsageError(SourcesUsage());
  const std::unique_ptr<TWizardCertificate> cert = chosen->Make(options);
  if (builder.AppendCounterSignature(files[0], files[1], *cert) == 1) return 0;
  const ByteArray reason = WideStrToUTF8(builder.GetRefusal());
  std::cerr << "countersign: " << std::string(reason.begin(), reason.end()) << "\n";
  return 1;
}

const Registrar countersign("countersign",
                            "countersign {--key KEY.pem --cert CERT.pem | ...} [--time YYYY-MM-DDTHH:MM:SSZ] IN OUT",
                            Countersign);

}  // namespace

CertificateSourceRegistrar::CertificateSourceRegistrar(CertificateSource source) {
  Sources().push_back(std::move(source));
}

const std::vector<CertificateSource>& CertificateSources() { return Sources(); }

const CertificateSource* FindCertificateSource(const SourceOptions& options) {
  // Exactly one source, and every option given belongs to it.
  const CertificateSource* chosen = nullptr;
  for (const CertificateSource& source : Sources()) {
    if (source.Options.size() != options.size()) continue;
    bool all = true;
    for (const std::string& option : source.Options) all = all && options.count(option);
    if (all) chosen = &source;
  }
  return chosen;
}

std::string CertificateSourcesUsage() {
  std::string usage;
  for (const CertificateSource& source : Sources()) usage += (usage.empty() ? "" : " | ") + source.Usage;
  return "{" + usage + "}";
}

}  // namespace selvaro::probe
