/*
 * Puts together the shell text of an xmlsec1 call without running it: the overload taking a node
 * Id and a certificate fills in the options and hands them to the other, which does the quoting.
 */
#include "tests/support/TestXmlsec.h"

#include "tests/support/TestProcess.h"

namespace selvaro::testsupport {

std::string XmlsecVerifyCommand(const std::string& file, const XmlsecVerifyOptions& options) {
  std::string command = "xmlsec1 --verify";
  // Limiting the key data to key-name keeps xmlsec1 from taking a key out of the document's own
  // KeyInfo.
  if (!options.certPem.empty()) command += " --pubkey-cert-pem " + ShellQuote(options.certPem) + " --enabled-key-data key-name";
  if (!options.keyOptions.empty()) command += " " + options.keyOptions;
  for (const std::string& element : options.idElements) command += " --id-attr:Id " + ShellQuote(element);
  if (!options.nodeId.empty()) command += " --node-id " + ShellQuote(options.nodeId);
  // Added unquoted, like keyOptions, because it may hold several words; the caller quotes any path
  // in it.
  if (!options.options.empty()) command += " " + options.options;
  return command + " " + ShellQuote(file);
}

std::vector<std::string> XmlsecCounterSignatureIds() {
  return {kXmlsecSignatureElement, kXmlsecSignatureValueElement, kXmlsecSignedPropertiesElement};
}

std::string XmlsecVerifyCommand(const std::string& file, const std::string& nodeId, const std::string& certPem,
                                const std::string& moreOptions) {
  return XmlsecVerifyCommand(file, {.certPem = certPem,
                                    .idElements = XmlsecCounterSignatureIds(),
                                    .nodeId = nodeId,
                                    .options = moreOptions});
}

}  // namespace selvaro::testsupport
