// Fixture loading and DER surgery for the certificate suites: change one element of a
// certificate's tree and save it again, so each test shows exactly one fault.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "PkiTestUtil.h"
#include "security/asn1/SBASN1Tree.h"
#include "security/pki/SBX509.h"

namespace selvaro {

inline std::string X509Fixture(const std::string& name) {
  return std::string(SELVARO_FIXTURES_DIR) + "/x509/" + name;
}

inline ByteArray ReadX509Fixture(const std::string& name) { return ReadFileBytes(X509Fixture(name)); }

inline std::unique_ptr<TElX509Certificate> LoadX509Fixture(const std::string& name) {
  auto cert = std::make_unique<TElX509Certificate>();
  cert->LoadFromBuffer(ReadX509Fixture(name));
  return cert;
}

// The element reached from the certificate SEQUENCE by child indexes.
inline TElASN1CustomTag* ElementAt(TElASN1ConstrainedTag& root, std::initializer_list<int32_t> path) {
  TElASN1CustomTag* tag = root.GetField(0);
  for (int32_t index : path) {
    if (!tag || !tag->GetConstrained()) throw std::runtime_error("bad path");
    tag = static_cast<TElASN1ConstrainedTag*>(tag)->GetField(index);
  }
  if (!tag) throw std::runtime_error("bad path");
  return tag;
}

// Loads `der`, lets `edit` change the tree and saves the certificate element again.
inline ByteArray EditDer(const ByteArray& der, const std::function<void(TElASN1ConstrainedTag&)>& edit) {
  TElASN1ConstrainedTag root;
  if (!root.LoadFromBuffer(der)) throw std::runtime_error("fixture is no DER");
  edit(root);
  return ASN1SaveToByteArray(*root.GetField(0));
}

// Replaces the content (and optionally the tag) of one primitive element.
inline ByteArray SetPrimitive(const ByteArray& der, std::initializer_list<int32_t> path, const ByteArray& content,
                              int tagId = -1) {
  return EditDer(der, [&](TElASN1ConstrainedTag& root) {
    auto* tag = static_cast<TElASN1SimpleTag*>(ElementAt(root, path));
    if (tag->GetConstrained()) throw std::runtime_error("not primitive");
    tag->SetContent(content);
    if (tagId >= 0) tag->SetTagId(static_cast<uint8_t>(tagId));
  });
}


}  // namespace selvaro
