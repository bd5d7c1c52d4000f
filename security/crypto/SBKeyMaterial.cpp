/*
 * Implements the base behaviour of a handle that owns one provider key and remembers a provider.
 * The base raises for operations it cannot offer and answers with neutral values elsewhere,
 * leaving real behaviour to derived types. The identifier, subject and provider name live as
 * properties on the key itself, so they vanish with it; their accessors call CheckKeyAccess before
 * they even look at the key pointer.
 */
#include "security/crypto/SBKeyMaterial.h"

#include "security/base/SBStrUtils.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/base/SBConstants.h"

namespace selvaro {

namespace {
// Being noreturn lets the value-returning stubs below omit a return statement.
[[noreturn]] void NotImplemented() { throw ERadadeRadizavoError(0, "Not implemented"); }
}  // namespace

TElKeyMaterial::TElKeyMaterial() = default;

TElKeyMaterial::TElKeyMaterial(std::unique_ptr<TElCustomCryptoKey> key, TElCustomCryptoProvider* prov)
    : FCryptoKey(std::move(key)), FProvider(prov) {
  // An explicit provider wins; the key's own one is asked only when none was given, and with
  // neither the provider stays null.
  if (FProvider == nullptr && FCryptoKey) FProvider = FCryptoKey->CryptoProvider();
}

TElKeyMaterial::~TElKeyMaterial() = default;

bool TElKeyMaterial::GetValid() { return false; }
int32_t TElKeyMaterial::GetBits() { return 0; }
bool TElKeyMaterial::GetExportable() { return false; }
int32_t TElKeyMaterial::GetAlgorithm() { return FCryptoKey ? FCryptoKey->GetAlgorithm() : SB_ALGORITHM_UNKNOWN; }
// Generate, Save and Load succeed without doing anything here, unlike the raising group below.
void TElKeyMaterial::Generate(int32_t) {}
void TElKeyMaterial::Save(std::ostream&) {}
void TElKeyMaterial::Load(std::istream&, int32_t) {}
void TElKeyMaterial::Assign(TElKeyMaterial*) { NotImplemented(); }
bool TElKeyMaterial::Equals(TElKeyMaterial*, bool) { NotImplemented(); }
std::unique_ptr<TElKeyMaterial> TElKeyMaterial::Clone() { NotImplemented(); }
void TElKeyMaterial::AssignCryptoKey(TElCustomCryptoKey*) { NotImplemented(); }

void TElKeyMaterial::Persistentiate() {
  if (FCryptoKey) FCryptoKey->Persistentiate(nullptr);
}

void TElKeyMaterial::ReleaseCryptoKey() {
  if (!FCryptoKey) return;
  // The owner is asked from the key, since FProvider may have been set to a different provider.
  // The release must come before the reset, while the key still exists.
  if (TElCustomCryptoProvider* owner = FCryptoKey->CryptoProvider()) owner->ReleaseKey(FCryptoKey);
  FCryptoKey.reset();
}

void TElKeyMaterial::Invalidate() { ReleaseCryptoKey(); }

ByteArray TElKeyMaterial::GetKeyID() {
  CheckKeyAccess();
  if (!FCryptoKey) return {};
  ByteArray id = FCryptoKey->GetKeyProp(SB_KEYPROP_ID, {});
  if (id.empty()) id = FCryptoKey->GetKeyProp(SB_KEYPROP_PKCS11_ID, {});
  if (id.empty()) id = FCryptoKey->GetKeyProp(SB_KEYPROP_WIN32_CONTAINERNAME, {});
  return id;
}

void TElKeyMaterial::SetKeyID(const ByteArray& value) {
  CheckKeyAccess();
  if (!FCryptoKey) return;
  // All three properties get the same value, so GetKeyID finds it whichever of them it reads
  // first.
  FCryptoKey->SetKeyProp(SB_KEYPROP_PKCS11_ID, value);
  FCryptoKey->SetKeyProp(SB_KEYPROP_WIN32_CONTAINERNAME, value);
  FCryptoKey->SetKeyProp(SB_KEYPROP_ID, value);
}

ByteArray TElKeyMaterial::GetKeySubject() {
  CheckKeyAccess();
  if (!FCryptoKey) return {};
  return FCryptoKey->GetKeyProp(SB_KEYPROP_PKCS11_SUBJECT, {});
}

void TElKeyMaterial::SetKeySubject(const ByteArray& value) {
  CheckKeyAccess();
  if (FCryptoKey) FCryptoKey->SetKeyProp(SB_KEYPROP_PKCS11_SUBJECT, value);
}

namespace {
// The provider name accessors raise without a key, where the identifier and subject accessors
// return empty or do nothing.
[[noreturn]] void NoKey() { throw EElCryptoKeyError(0, "No key"); }
}  // namespace

UString TElKeyMaterial::GetProviderName() {
  CheckKeyAccess();
  if (!FCryptoKey) NoKey();
  return UTF8ToStr(FCryptoKey->GetKeyProp(SB_KEYPROP_WIN32_PROVIDERNAME, {}));
}

void TElKeyMaterial::SetProviderName(const UString& value) {
  CheckKeyAccess();
  if (!FCryptoKey) NoKey();
  FCryptoKey->SetKeyProp(SB_KEYPROP_WIN32_PROVIDERNAME, StrToUTF8(value));
}

}  // namespace selvaro
