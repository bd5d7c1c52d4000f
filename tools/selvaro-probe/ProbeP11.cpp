// p11: the token layer. "p11 slots MODULE" lists the module's slots; "p11 objects MODULE --token
// LABEL [--pin PIN]" lists the token's objects (after a login when a PIN is given); "p11 sign
// MODULE --token LABEL --pin PIN --id HEX [FILE]" writes the SHA-256 PKCS#1 v1.5 signature of
// FILE (standard input without one) made on the token with the certificate of that CKA_ID.
#include <cstdio>
#include <string>

#include "security/base/SBStrUtils.h"
#include "security/crypto/SBHashEngine.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/pkcs11/SBPKCS11CertStorage.h"
#include "security/pkcs11/SBPKCS11Common.h"
#include "tools/selvaro-probe/Probe.h"
#include "tools/selvaro-probe/ProbeCountersign.h"

namespace selvaro::probe {
namespace {

// The module of a command, unloaded on every path out of it.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& path) : FModule(PKCS11ModuleList().LoadModule(path)) {}
  ~LoadedModule() { PKCS11ModuleList().UnloadModule(FModule); }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  TElPKCS11Module* operator->() const { return FModule; }
  TElPKCS11Module* Get() const { return FModule; }

 private:
  TElPKCS11Module* FModule;
};

std::string Hex(const ByteArray& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string OptionValue(const Args& args, const std::string& name, bool required) {
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  if (required) throw UsageError("missing " + name);
  return {};
}

const char* TypeName(TSBPKCS11ObjectType t) {
  switch (t) {
    case otData: return "data";
    case otCertificate:
    case otX509Certificate:
    case otWTLSCertificate:
    case otX509AttributeCertificate: return "certificate";
    case otPublicKey: return "public-key";
    case otPrivateKey: return "private-key";
    case otSecretKey: return "secret-key";
    default: return "other";
  }
}

int Slots(const Args& args) {
  if (args.size() != 1) throw UsageError("p11 slots MODULE");
  LoadedModule m(args[0]);
  for (int32_t i = 0; i < m->GetSlotCount(); ++i) {
    TElPKCS11SlotInfo* s = m->GetSlot(i);
    std::string line = std::to_string(i) + "\t" + std::to_string(s->SlotID()) + "\t" +
                       ToUTF8(s->SlotDescription()) + "\t" + (s->TokenPresent() ? "token" : "no-token") + "\t" +
                       ToUTF8(s->TokenLabel()) + "\n";
    WriteStdout(line);
  }
  return 0;
}

int Objects(const Args& args) {
  if (args.empty()) throw UsageError("p11 objects MODULE --token LABEL [--pin PIN]");
  std::string label = OptionValue(args, "--token", true);
  std::string pin = OptionValue(args, "--pin", false);
  LoadedModule m(args[0]);
  int32_t slot = -1;
  for (int32_t i = 0; i < m->GetSlotCount() && slot < 0; ++i)
    if (m->GetSlot(i)->TokenPresent() && ToUTF8(m->GetSlot(i)->TokenLabel()) == label) slot = i;
  if (slot < 0) {
    fprintf(stderr, "no token labelled \"%s\"\n", label.c_str());
    return 1;
  }
  TElPKCS11SessionInfo* s = m->OpenSession(slot, true);
  struct Closer {
    TElPKCS11Module* m;
    TElPKCS11SessionInfo* s;
    ~Closer() {
      try {
        s->Logout();
      } catch (...) {
      }
      m->CloseSession(s);
    }
  } closer{m.Get(), s};
  if (!pin.empty()) s->Login(utUser, FromUTF8(pin));
  s->RefreshObjects();
  for (int32_t i = 0; i < s->ObjectCount(); ++i) {
    TElPKCS11Object* o = s->Objects(i);
    std::string line = std::string(TypeName(o->ObjectType())) + "\tid=" + Hex(o->IDForSearch()) +
                       "\tlabel=" + ToUTF8(o->ObjectLabel());
    if (auto* cert = dynamic_cast<TElPKCS11X509CertificateObject*>(o)) line += "\tsize=" + std::to_string(cert->Value().size());
    WriteStdout(line + "\n");
  }
  return 0;
}

ByteArray FromHex(const std::string& hex) {
  if (hex.size() % 2) throw UsageError("--id wants hexadecimal digits");
  ByteArray out;
  for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The storage comes first among the bases, so it is closed only after the certificate copy, whose
// key lives in its session, is gone.
struct TTokenStorageHolder {
  std::unique_ptr<TElPKCS11CertStorage> Storage;
};
class TTokenWizardCertificate : private TTokenStorageHolder, public TWizardCertificate {
 public:
  TTokenWizardCertificate(std::unique_ptr<TElPKCS11CertStorage> storage, std::unique_ptr<TElX509Certificate> cert)
      : TTokenStorageHolder{std::move(storage)}, TWizardCertificate(std::move(cert)) {}
};

// Opens the token labelled label, logs in and finds the certificate of id with its private key.
// The storage closes (logging out, unloading the module) when the caller drops it, on every path.
TElX509Certificate* FindTokenCertificate(TElPKCS11CertStorage& storage, const std::string& module,
                                         const std::string& label, const std::string& pin, const ByteArray& id) {
  storage.SetDLLName(module);
  storage.Open();
  int32_t slot = -1;
  for (int32_t i = 0; i < storage.Module()->GetSlotCount() && slot < 0; ++i)
    if (storage.Module()->GetSlot(i)->TokenPresent() && ToUTF8(storage.Module()->GetSlot(i)->TokenLabel()) == label)
      slot = i;
  if (slot < 0) return nullptr;
  TElPKCS11SessionInfo* s = storage.OpenSession(slot, storage.Module()->GetSlot(slot)->ReadOnly());
  s->Login(utUser, FromUTF8(pin));
  for (int32_t i = 0; i < storage.GetCount(); ++i)
    if (storage.GetCertificates(i)->GetPKCS11ObjectID() == id && storage.GetCertificates(i)->GetPrivateKeyExists())
      return storage.GetCertificates(i);
  return nullptr;
}

std::unique_ptr<TWizardCertificate> TokenCertificate(const SourceOptions& options) {
  auto storage = std::make_unique<TElPKCS11CertStorage>();
  TElX509Certificate* cert = FindTokenCertificate(*storage, options.at("--p11"), options.at("--token"),
                                                  options.at("--pin"), FromHex(options.at("--id")));
  if (!cert) throw std::runtime_error("no certificate with a private key has id " + options.at("--id"));
  auto copy = std::make_unique<TElX509Certificate>();
  copy->Assign(*cert);
  return std::make_unique<TTokenWizardCertificate>(std::move(storage), std::move(copy));
}

const CertificateSourceRegistrar tokenSource({{"--p11", "--token", "--pin", "--id"},
                                              "--p11 MODULE --token LABEL --pin PIN --id HEX", TokenCertificate});

int Sign(const Args& args) {
  if (args.empty()) throw UsageError("p11 sign MODULE --token LABEL --pin PIN --id HEX [FILE]");
  std::string label = OptionValue(args, "--token", true);
  std::string pin = OptionValue(args, "--pin", true);
  ByteArray id = FromHex(OptionValue(args, "--id", true));
  std::string file;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) == 0) {
      ++i;
      continue;
    }
    file = args[i];
  }
  std::string data = file.empty() ? ReadAllStdin() : ReadFile(file);
  // The storage closes (logging out, unloading the module) on every way out of this function.
  TElPKCS11CertStorage storage;
  TElX509Certificate* cert = FindTokenCertificate(storage, args[0], label, pin, id);
  if (!cert) {
    fprintf(stderr, "no certificate with a private key has id %s on a token labelled \"%s\"\n", Hex(id).c_str(),
            label.c_str());
    return 1;
  }
  TElBuiltInHashFunction hash(0x7104);
  hash.Update(data.data(), data.size());
  ByteArray digest = hash.Finish();
  TElRSAPublicKeyCrypto crypto(0, nullptr, nullptr);
  crypto.SetKeyMaterial(cert->GetKeyMaterial());
  crypto.SetInputIsHash(true);
  crypto.SetHashAlgorithm(0x7104);
  crypto.SetUseAlgorithmPrefix(true);
  int32_t size = 0;
  crypto.SignDetached(digest.data(), static_cast<int32_t>(digest.size()), nullptr, size);
  ByteArray signature(static_cast<size_t>(size));
  crypto.SignDetached(digest.data(), static_cast<int32_t>(digest.size()), signature.data(), size);
  WriteStdout(signature.data(), static_cast<size_t>(size));
  return 0;
}

int P11(const Args& args) {
  if (args.empty()) throw UsageError("p11 slots|objects|sign ...");
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "slots") return Slots(rest);
  if (args[0] == "objects") return Objects(rest);
  if (args[0] == "sign") return Sign(rest);
  throw UsageError("unknown p11 command " + args[0]);
}

Registrar p11("p11",
              "p11 slots MODULE | p11 objects MODULE --token LABEL [--pin PIN] | "
              "p11 sign MODULE --token LABEL --pin PIN --id HEX [FILE]",
              P11);

}  // namespace
}  // namespace selvaro::probe
