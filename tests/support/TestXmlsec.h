// xmlsec1 as the suites' outside judge of XML signatures: the command line that verifies one.
#pragma once

#include <string>
#include <vector>

namespace selvaro::testsupport {

// Elements whose Id attribute references name, as idElements takes them.
inline constexpr char kXmlsecSignatureElement[] = "http://www.w3.org/2000/09/xmldsig#:Signature";
inline constexpr char kXmlsecSignatureValueElement[] = "http://www.w3.org/2000/09/xmldsig#:SignatureValue";
inline constexpr char kXmlsecSignedPropertiesElement[] = "http://uri.etsi.org/01903/v1.3.2#:SignedProperties";

// Every field has a default so that a caller names only those it sets.
struct XmlsecVerifyOptions {
  // The key: this certificate's public key (a PEM file), and no key the document itself carries.
  std::string certPem{};
  // Instead of certPem: the options that name the key ("--hmackey FILE", "--trusted-pem FILE").
  std::string keyOptions{};
  // The elements whose Id attribute a reference or nodeId names: "namespace:Local" or "Local".
  std::vector<std::string> idElements{};
  // The signature to verify, by its Id; empty: the document's only one.
  std::string nodeId{};
  // Any other options, as shell text.
  std::string options{};
};

// The /bin/sh command line that verifies the signature in file as options say; every path and
// name is quoted. Its status is 0 when the signature verifies; it redirects nothing.
std::string XmlsecVerifyCommand(const std::string& file, const XmlsecVerifyOptions& options);

// The signatures, SignatureValues and XAdES 1.3.2 SignedProperties: the Ids a counter-signed
// service document is referenced by.
std::vector<std::string> XmlsecCounterSignatureIds();

// The signature with Id nodeId in a counter-signed service document, checked with certPem's
// public key only.
std::string XmlsecVerifyCommand(const std::string& file, const std::string& nodeId, const std::string& certPem,
                                const std::string& moreOptions = "");

}  // namespace selvaro::testsupport
