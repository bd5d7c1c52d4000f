// The bases of the signer and the loader: the key data and provider manager, and the choice of
// the key a signature is made or checked with.
#include "security/crypto/SBCryptoProvManager.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/pki/SBCustomCertStorage.h"
#include "security/pki/SBX509.h"
#include "security/xmldsig/SBXMLSigner.h"
#include "security/xmldsig/internal/XMLSecCommon.h"
#include "security/xmldsig/internal/XMLSecErrors.h"

namespace selvaro {

using namespace xmldsig;

namespace {

// The public-key algorithms (certificate algorithm ids) whose certificates give key material.
bool GivesKeyMaterial(int32_t alg) {
  // For an algorithm outside this list UpdateKeyMaterial sets neither key nor certificate, though
  // the key data it looked at stays recorded.
  return alg == 0 || alg == 11 || alg == 12 || alg == 4 || alg == 21 || (alg >= 23 && alg <= 26);
}

// The certificate of a storage that stands for the key: the one params names, else the first of
// the storage's first chain, else its first; for signing, one with a private key.
TElX509Certificate* StorageCertificate(TElCustomCertStorage& storage, bool forSigning,
                                       const TElRemoteSigningParams* params) {
  if (storage.GetCount() == 0) return nullptr;
  TElX509Certificate* cert;
  // Index 0 cannot name the first certificate explicitly, since it means no choice. With 3
  // certificates, 1 and 2 are taken as given, while 0, 3 and negative values go to the chain rule
  // below.
  if (params && params->GetCertificateIndex() > 0 && params->GetCertificateIndex() < storage.GetCount()) {
    cert = storage.GetCertificates(params->GetCertificateIndex());
  } else {
    // The chain entry is itself an index into the storage; -1 stands for no chain and ends up as
    // certificate 0.
    int32_t chain = storage.GetChainCount() > 0 ? storage.GetChain(0) : -1;
    cert = storage.GetCertificates(chain >= 0 ? chain : 0);
  }
  // The choice above gives way to the first certificate in storage order that has a private key;
  // null when there is none, which the caller must expect.
  if (forSigning && !cert->GetPrivateKeyExists()) {
    cert = nullptr;
    for (int32_t i = 0; i < storage.GetCount() && !cert; ++i)
      if (storage.GetCertificates(i)->GetPrivateKeyExists()) cert = storage.GetCertificates(i);
  }
  return cert;
}

}  // namespace

// A method that fixes its digest takes digest and salt length from the method alone and ignores
// parameters. Only xsmRSA_PSS reads them, and without any it uses SHA-256 with a 32-byte salt.
void xmldsig::PSSSettings(TElXMLSignatureMethod method, const TElXMLAlgorithmParameters* parameters,
                          TElXMLDigestMethod& digest, int32_t& mgf, int32_t& salt, int32_t& trailer) {
  mgf = 513;
  trailer = 1;
  if (method != xsmRSA_PSS) {
    digest = GetDigestMethodFromSignatureMethod(method);
    salt = DigestMethodSaltLength(digest);
    return;
  }
  digest = xdmSHA256;
  salt = 32;
  if (!parameters) return;
  auto* pss = dynamic_cast<const TElXMLRSAPSSParameters*>(parameters);
  if (!pss) throw EElXMLSecurityError(kErrPSSParametersExpected, "RSA-PSS parameters expected");
  digest = pss->GetDigestMethod();
  mgf = pss->GetMaskGenerationFunction();
  salt = pss->GetSaltLength();
  trailer = pss->GetTrailerField();
}

// ---- TElXMLProcessor ---------------------------------------------------------------------------

TElXMLProcessor::~TElXMLProcessor() = default;

void TElXMLProcessor::SetCryptoProviderManager(TElCustomCryptoProviderManager* value) {
  if (value == FCryptoProviderManager) return;
  if (FCryptoProviderManager) RemoveFreeNotification(FCryptoProviderManager);
  FCryptoProviderManager = value;
  if (value) FreeNotification(value);
}

// Clears the pointer before it can dangle; this works because the setter registered for the
// manager's free notification.
void TElXMLProcessor::Notification(TElComponent* component, TSBOperation operation) {
  if (operation == opRemove && component == FCryptoProviderManager) FCryptoProviderManager = nullptr;
}

// ---- TElXMLSigProcessor ------------------------------------------------------------------------

TElXMLSigProcessor::TElXMLSigProcessor() = default;
TElXMLSigProcessor::~TElXMLSigProcessor() = default;

void TElXMLSigProcessor::SetSignatureMethodParameters(TElXMLAlgorithmParameters* v) {
  // This check matters for ownership: handing back the object currently owned would otherwise free
  // it and then keep the dead pointer.
  if (v == FSignatureMethodParameters) return;
  FOwnedSignatureMethodParameters.reset();
  FSignatureMethodParameters = v;
}

// FReferences may point to an owned list, to a borrowed one or into the loaded model, so only a
// null pointer makes a new list.
TElXMLReferenceList& TElXMLSigProcessor::GetReferences() {
  if (!FReferences) {
    FOwnedReferences = std::make_unique<TElXMLReferenceList>();
    FReferences = FOwnedReferences.get();
  }
  return *FReferences;
}

TElXMLSignature& TElXMLSigProcessor::GetSignature() {
  if (!FSignature) {
    FSignature = std::make_unique<TElXMLSignature>();
    // The manager is handed over only at creation, so it has to be set before the model is first
    // used.
    FSignature->SetCryptoProviderManager(FCryptoProviderManager);
  }
  return *FSignature;
}

// FReferences may point into the model freed here; a caller that set it so must reset it too, as
// the loader's Clear does.
void TElXMLSigProcessor::ClearModel() {
  FSignature.reset();
  FSignedInfo.clear();
}

void TElXMLSigProcessor::UpdateKeyMaterial(bool forSigning, const TElRemoteSigningParams* params) {
  // Cleared first, so that an early return below leaves no key from an earlier call.
  FKeyMaterial = nullptr;
  FSignerCertificate = nullptr;
  FSignerKeyData = nullptr;
  TElXMLKeyInfoData* source = FKeyData;
  if (!source) {
    if (forSigning || !FSignature || !FSignature->HasKeyInfo()) return;
    TElXMLKeyInfo& ki = FSignature->GetKeyInfo();
    // X.509 items are searched before RSA values whatever their order: with an RSA value first and
    // a certificate second, the certificate wins. An X.509 item with neither certificate nor
    // storage is passed over.
    for (int32_t i = 0; i < ki.GetCount() && !source; ++i) {
      auto* x509 = dynamic_cast<TElXMLKeyInfoX509Data*>(ki.GetItems(i));
      if (x509 && (x509->GetCertificate() || x509->GetCertStorage())) source = x509;
    }
    for (int32_t i = 0; i < ki.GetCount() && !source; ++i)
      if (auto* rsa = dynamic_cast<TElXMLKeyInfoRSAData*>(ki.GetItems(i)))
        if (rsa->GetRSAKeyMaterial().PublicKey()) source = rsa;
    if (!source) return;
  }
  // Set even if no usable key comes out of it, so callers must test FKeyMaterial and not this. All
  // three pointers are borrowed from the key data or the model and go stale with them.
  FSignerKeyData = source;
  if (auto* rsa = dynamic_cast<TElXMLKeyInfoRSAData*>(source)) FKeyMaterial = &rsa->GetRSAKeyMaterial();
  if (auto* x509 = dynamic_cast<TElXMLKeyInfoX509Data*>(source)) {
    TElX509Certificate* cert = x509->GetCertificate();
    if (!cert && x509->GetCertStorage()) cert = StorageCertificate(*x509->GetCertStorage(), forSigning, params);
    if (cert && (!forSigning || cert->GetPrivateKeyExists()) && GivesKeyMaterial(cert->GetPublicKeyAlgorithm())) {
      FKeyMaterial = cert->GetKeyMaterial();
      FSignerCertificate = cert;
    }
  }
  // The cast gives null for a missing key as well as for one of another kind. The settings are
  // written into the key object itself, so they stay there after this call, and a change of method
  // needs UpdateKeyMaterial again.
  auto* rsaKey = dynamic_cast<TElRSAKeyMaterial*>(FKeyMaterial);
  if (rsaKey && FSignatureMethodType == xmtSig && SignatureMethodFamily(FSignatureMethod) == xsfRSAPSS) {
    TElXMLDigestMethod digest;
    int32_t mgf, salt, trailer;
    PSSSettings(FSignatureMethod, FSignatureMethodParameters, digest, mgf, salt, trailer);
    rsaKey->SetMGFAlgorithm(mgf);
    rsaKey->SetHashAlgorithm(DigestMethodToHashAlgorithm(digest));
    rsaKey->SetSaltSize(salt);
    rsaKey->SetTrailerField(trailer);
  }
}

}  // namespace selvaro
