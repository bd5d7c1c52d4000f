// p11: the token layer.
//   p11 slots MODULE                        the module's slots
//   p11 objects MODULE --token LABEL [PIN]  the token's objects (after a login when a PIN is given)
//   p11 sign MODULE --token LABEL PIN --id HEX [--label L] [--mech M] [FILE]
//       the signature of FILE (standard input without one) made on the token with the key of the
//       certificate of that CKA_ID (and object label), as `openssl dgst -sha256 -sign` writes it:
//       M is rsa-pkcs (SHA-256 hashed here, PKCS#1 v1.5), sha256-rsa-pkcs (hashed by the token),
//       pss (RSA-PSS, salt 32), ecdsa or dsa (DER); by default the key's own kind
//   p11 sign MODULE --token LABEL PIN --id HEX [--mech M] [--on-demand] --threads N --repeat R [--relogin]
//            --out DIR FILE
//       N threads each sign FILE R times with a copy of the certificate of their own, all at once,
//       and write DIR/T-R.sig (thread T and round R counted from 1); exit 0 only when every
//       signature was made (1 when the certificate is not there, 2 when a signature failed). With
//       --on-demand the storage is in on-demand mode (the token's session opened around each use).
//       With --relogin each copy signs once, the session logs out and in again (as the token
//       dialog does when it is opened again), and then the threads sign with those same copies
//   p11 verify MODULE --token LABEL [PIN] --id HEX [--label L] [--mech M] --signature SIG [FILE]
//       the token's verdict: exit 0 valid, 1 invalid
//   p11 decrypt MODULE --token LABEL PIN --id HEX [--label L] [--mech rsa-pkcs|oaep] [FILE]
//       the plain text of FILE decrypted on the token (OAEP with SHA-1, as openssl's default)
// PIN is --pin VALUE, --pin - (the first line of standard input, asked without echo on a
// terminal) or --pin-fd N (the first line read from descriptor N). A PIN is never printed.
// sign and decrypt also take --op-pin -: the PIN a key that asks for a login before each use
// (CKA_ALWAYS_AUTHENTICATE) is given, the next line of standard input.
// Every command takes --nss-params TEXT: the library parameters NSS's soft token needs
// ("configdir='sql:DIR' certPrefix='' keyPrefix='' secmod='secmod.db' flags=readOnly").
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "security/asn1/SBRDN.h"
#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBHashEngine.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/pkcs11/SBPKCS11CertStorage.h"
#include "security/pkcs11/SBPKCS11Common.h"
#include "tools/selvaro-probe/Probe.h"
#include "tools/selvaro-probe/ProbeCountersign.h"

namespace selvaro::probe {
namespace {

// --nss-params TEXT as the module's library parameters: name=value pairs, a value bare or
// quoted with ' or " (a backslash escapes the next character). configdir, certPrefix, keyPrefix,
// secmod and the known flags are taken apart; anything else goes on as it was written.
bool ParseNSSParams(const std::string& text, TElPKCS11NSSParams& params) {
  if (text.empty()) return false;
  params = TElPKCS11NSSParams();
  params.Enabled = true;
  std::string extra;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) break;
    const size_t begin = i;
    const size_t eq = text.find('=', i);
    if (eq == std::string::npos) throw UsageError("--nss-params wants name=value pairs");
    std::string name = text.substr(i, eq - i), value;
    i = eq + 1;
    if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
      const char quote = text[i++];
      while (i < text.size() && text[i] != quote) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i++];
      }
      if (i == text.size()) throw UsageError("--nss-params has an unclosed quote");
      ++i;
    } else {
      while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) value += text[i++];
    }
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool known = true;
    if (lower == "configdir") params.ConfigDir = FromUTF8(value);
    else if (lower == "certprefix") params.CertPrefix = FromUTF8(value);
    else if (lower == "keyprefix") params.KeyPrefix = FromUTF8(value);
    else if (lower == "secmod") params.SecmodName = FromUTF8(value);
    else if (lower == "flags") {
      TElPKCS11NSSParams flags = params;
      for (size_t at = 0; at <= value.size();) {
        const size_t comma = std::min(value.find(',', at), value.size());
        std::string flag = value.substr(at, comma - at);
        for (char& c : flag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (flag == "readonly") flags.ReadOnly = true;
        else if (flag == "nocertdb") flags.NoCertDB = true;
        else if (flag == "nomoddb") flags.NoModDB = true;
        else if (flag == "forceopen") flags.ForceOpen = true;
        else if (!flag.empty()) known = false;
        at = comma + 1;
      }
      if (known) params = flags;
    } else {
      known = false;
    }
    if (!known) {
      if (!extra.empty()) extra += ' ';
      extra += text.substr(begin, i - begin);
    }
  }
  params.ExtraParameters = FromUTF8(extra);
  return true;
}

// The module of a command, unloaded on every path out of it.
class LoadedModule {
 public:
  LoadedModule(const std::string& path, const Args& args) : FModule(Load(path, args)) {}
  ~LoadedModule() { PKCS11ModuleList().UnloadModule(FModule); }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  TElPKCS11Module* operator->() const { return FModule; }
  TElPKCS11Module* Get() const { return FModule; }

 private:
  static TElPKCS11Module* Load(const std::string& path, const Args& args);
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

ByteArray FromHex(const std::string& hex) {
  if (hex.size() % 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    throw UsageError("--id wants hexadecimal digits");
  ByteArray out;
  for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string OptionValue(const Args& args, const std::string& name, bool required) {
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  if (required) throw UsageError("missing " + name);
  return {};
}

TElPKCS11Module* LoadedModule::Load(const std::string& path, const Args& args) {
  TElPKCS11NSSParams nss;
  TPKCS11LoadOptions options;
  if (ParseNSSParams(OptionValue(args, "--nss-params", false), nss)) options.NSSParams = &nss;
  return PKCS11ModuleList().LoadModule(path, options);
}

// Options that stand alone, without a value.
bool IsFlag(const std::string& arg) { return arg == "--on-demand" || arg == "--relogin"; }

bool HasFlag(const Args& args, const std::string& name) {
  return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), name) != args.end();
}

// The one argument after the module that is no option or option value.
std::string FileArgument(const Args& args) {
  std::string file;
  for (size_t i = 1; i < args.size(); ++i) {
    if (IsFlag(args[i])) continue;
    if (args[i].rfind("--", 0) == 0) {
      ++i;
      continue;
    }
    if (!file.empty()) throw UsageError("one input file at most");
    file = args[i];
  }
  return file;
}

// A secret held for one command and wiped when it goes.
class TSecret {
 public:
  TSecret() = default;
  ~TSecret() { Wipe(); }
  TSecret(const TSecret&) = delete;
  TSecret& operator=(const TSecret&) = delete;
  std::string& Value() { return FValue; }
  bool Empty() const { return FValue.empty(); }
  void Wipe() {
    volatile char* p = FValue.data();
    for (size_t i = 0; i < FValue.size(); ++i) p[i] = 0;
    FValue.clear();
  }

 private:
  std::string FValue;
};

// The first line read from a descriptor, without its line end; on a terminal without echo.
void ReadSecretLine(int fd, TSecret& secret) {
  const bool tty = isatty(fd) != 0;
  termios saved{};
  if (tty) {
    std::fprintf(stderr, "PIN: ");
    std::fflush(stderr);
    if (tcgetattr(fd, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(fd, TCSAFLUSH, &quiet);
    }
  }
  char c = 0;
  ssize_t n = 0;
  while ((n = read(fd, &c, 1)) == 1 && c != '\n') secret.Value().push_back(c);
  c = 0;
  if (tty) {
    tcsetattr(fd, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  if (n < 0) throw std::runtime_error("the PIN could not be read");
  if (!secret.Empty() && secret.Value().back() == '\r') secret.Value().pop_back();
}

// The PIN of --pin VALUE, --pin - or --pin-fd N; false when none is given.
bool ReadPin(const Args& args, TSecret& pin) {
  const std::string given = OptionValue(args, "--pin", false);
  const std::string fd = OptionValue(args, "--pin-fd", false);
  if (!given.empty() && !fd.empty()) throw UsageError("--pin and --pin-fd exclude each other");
  if (!fd.empty()) {
    if (fd.find_first_not_of("0123456789") != std::string::npos) throw UsageError("--pin-fd wants a descriptor number");
    ReadSecretLine(std::stoi(fd), pin);
    return true;
  }
  if (given == "-") {
    ReadSecretLine(STDIN_FILENO, pin);
    return true;
  }
  pin.Value() = given;
  return !given.empty();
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

// The length of the object's CKA_VALUE, or why there is none to give: a value the token keeps to
// itself, or the module's refusal (an announced size past any certificate's, say).
std::string ValueSize(TElPKCS11Object* o) {
  try {
    return std::to_string(o->GetAttribute(CKA_VALUE).size());
  } catch (const EElPKCS11Error& e) {
    if (e.ErrorCode() == static_cast<int32_t>(CKR_ATTRIBUTE_SENSITIVE)) return "unavailable";
    return std::string("refused (") + e.what() + ")";
  }
}

int32_t FindSlot(TElPKCS11Module* m, const std::string& label) {
  for (int32_t i = 0; i < m->GetSlotCount(); ++i)
    if (m->GetSlot(i)->TokenPresent() && ToUTF8(m->GetSlot(i)->TokenLabel()) == label) return i;
  return -1;
}

int Slots(const Args& args) {
  if (args.empty() || (args.size() != 1 && (args.size() != 3 || args[1] != "--nss-params")))
    throw UsageError("p11 slots MODULE [--nss-params TEXT]");
  LoadedModule m(args[0], args);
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
  if (args.empty()) throw UsageError("p11 objects MODULE --token LABEL [--pin PIN|- | --pin-fd N]");
  std::string label = OptionValue(args, "--token", true);
  TSecret pin;
  const bool login = ReadPin(args, pin);
  LoadedModule m(args[0], args);
  int32_t slot = FindSlot(m.Get(), label);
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
  if (login) {
    UString text = FromUTF8(pin.Value());
    pin.Wipe();
    s->Login(utUser, text);
    std::fill(text.begin(), text.end(), u'\0');
  }
  s->RefreshObjects();
  for (int32_t i = 0; i < s->ObjectCount(); ++i) {
    TElPKCS11Object* o = s->Objects(i);
    std::string line = std::string(TypeName(o->ObjectType())) + "\tid=" + Hex(o->IDForSearch()) +
                       "\tlabel=" + ToUTF8(o->ObjectLabel());
    if (dynamic_cast<TElPKCS11X509CertificateObject*>(o)) line += "\tsize=" + ValueSize(o);
    WriteStdout(line + "\n");
  }
  return 0;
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

// Opens the token labelled label, logs in when a PIN is given (wiping it) and finds the
// certificate of id (and object label when one is named), with its private key when one is
// needed. The storage closes (logging out, unloading the module) when the caller drops it. In
// on-demand mode the session is a read-only one, opened on the token only around each use.
TElX509Certificate* FindTokenCertificate(TElPKCS11CertStorage& storage, const std::string& module,
                                         const std::string& label, TSecret* pin, const ByteArray& id,
                                         const std::string& objectLabel, bool needPrivateKey,
                                         const std::string& nssParams = {}, bool onDemand = false) {
  storage.SetDLLName(module);
  ParseNSSParams(nssParams, storage.NSSParams());
  if (onDemand) storage.SetPKCS11Options(storage.PKCS11Options() | StorageOptionBit(pcsoOnDemandMode));
  storage.Open();
  int32_t slot = FindSlot(storage.Module(), label);
  if (slot < 0) return nullptr;
  TElPKCS11SessionInfo* s = storage.OpenSession(slot, onDemand || storage.Module()->GetSlot(slot)->ReadOnly());
  if (pin && !pin->Empty()) {
    UString text = FromUTF8(pin->Value());
    pin->Wipe();
    s->Login(utUser, text);
    std::fill(text.begin(), text.end(), u'\0');
  }
  for (int32_t i = 0; i < storage.GetCount(); ++i) {
    TElX509Certificate* c = storage.PresentCertificate(i);
    if (c && c->GetPKCS11ObjectID() == id && (objectLabel.empty() || ToUTF8(c->FPKCS11Label) == objectLabel) &&
        (!needPrivateKey || c->GetPrivateKeyExists()))
      return c;
  }
  return nullptr;
}

std::unique_ptr<TWizardCertificate> TokenCertificate(const SourceOptions& options) {
  auto storage = std::make_unique<TElPKCS11CertStorage>();
  TSecret pin;
  Args pinArgs{""};
  for (const char* name : {"--pin", "--pin-fd"})
    if (auto it = options.find(name); it != options.end()) pinArgs.insert(pinArgs.end(), {name, it->second});
  ReadPin(pinArgs, pin);
  TElX509Certificate* cert = FindTokenCertificate(*storage, options.at("--p11"), options.at("--token"), &pin,
                                                  FromHex(options.at("--id")), "", true);
  if (!cert) throw std::runtime_error("no certificate with a private key has id " + options.at("--id"));
  auto copy = std::make_unique<TElX509Certificate>();
  copy->Assign(*cert);
  return std::make_unique<TTokenWizardCertificate>(std::move(storage), std::move(copy));
}

const CertificateSourceRegistrar tokenSource({{"--p11", "--token", "--pin", "--id"},
                                              "--p11 MODULE --token LABEL --pin PIN|- --id HEX", TokenCertificate});
const CertificateSourceRegistrar tokenSourceFd({{"--p11", "--token", "--pin-fd", "--id"},
                                                "--p11 MODULE --token LABEL --pin-fd N --id HEX", TokenCertificate});

// --- Operations with a certificate's key ---

// How a command's --mech names the operation for the key.
struct TMechanism {
  int32_t Algorithm = 0;  // the key kind it needs
  bool TokenHashes = false;
  ByteArray Scheme;
};

TMechanism ChooseMechanism(const std::string& name, int32_t keyAlgorithm) {
  const bool ec = keyAlgorithm == SB_ALGORITHM_PK_EC || keyAlgorithm == SB_ALGORITHM_PK_ECDSA;
  std::string m = name;
  if (m.empty()) m = keyAlgorithm == SB_ALGORITHM_PK_RSA ? "rsa-pkcs" : ec ? "ecdsa" : keyAlgorithm == SB_ALGORITHM_PK_DSA ? "dsa" : "";
  if (m == "rsa-pkcs") return {SB_ALGORITHM_PK_RSA, false, SB_ALGSCHEME_PKCS1};
  if (m == "sha256-rsa-pkcs") return {SB_ALGORITHM_PK_RSA, true, SB_ALGSCHEME_PKCS1};
  if (m == "pss") return {SB_ALGORITHM_PK_RSA, false, SB_ALGSCHEME_PSS};
  if (m == "oaep") return {SB_ALGORITHM_PK_RSA, false, SB_ALGSCHEME_OAEP};
  if (m == "ecdsa") return {ec ? keyAlgorithm : SB_ALGORITHM_PK_EC, false, {}};
  if (m == "dsa") return {SB_ALGORITHM_PK_DSA, false, {}};
  throw UsageError("--mech wants rsa-pkcs, sha256-rsa-pkcs, pss, oaep, ecdsa or dsa");
}

// The parts a key operation command shares: the certificate, its token key and provider.
struct TKeyCommand {
  TElPKCS11CertStorage Storage;
  TElX509Certificate* Cert = nullptr;
  TElCustomCryptoKey* Key = nullptr;
  TElPKCS11CryptoProvider* Provider = nullptr;
  TMechanism Mechanism;
  std::string Data;
  TSecret OperationPin;
  // The PIN again for a command that logs in once more (--relogin); wiped once used.
  TSecret ReloginPin;

  // 0 ready, 1 refused (no such certificate, a mechanism of another key kind).
  int Open(const Args& args, bool needPrivateKey, bool needPin, const char* usage) {
    if (args.empty()) throw UsageError(usage);
    const std::string token = OptionValue(args, "--token", true);
    const ByteArray id = FromHex(OptionValue(args, "--id", true));
    const std::string file = FileArgument(args);
    if (file.empty() && OptionValue(args, "--pin", false) == "-")
      throw UsageError("with --pin - the data comes from a file");
    const std::string opPin = OptionValue(args, "--op-pin", false);
    if (!opPin.empty() && opPin != "-") throw UsageError("--op-pin wants -: the PIN comes from standard input");
    if (file.empty() && opPin == "-") throw UsageError("with --op-pin - the data comes from a file");
    TSecret pin;
    if (!ReadPin(args, pin) && needPin) throw UsageError("missing --pin or --pin-fd");
    // After the PIN's own line when both come from standard input.
    if (opPin == "-") ReadSecretLine(STDIN_FILENO, OperationPin);
    if (HasFlag(args, "--relogin")) ReloginPin.Value() = pin.Value();
    Data = file.empty() ? ReadAllStdin() : ReadFile(file);
    Cert = FindTokenCertificate(Storage, args[0], token, &pin, id, OptionValue(args, "--label", false), needPrivateKey,
                                OptionValue(args, "--nss-params", false), HasFlag(args, "--on-demand"));
    if (!Cert || !Cert->GetKeyMaterial() || !Cert->GetKeyMaterial()->CryptoKey()) {
      fprintf(stderr, "no certificate%s has id %s on a token labelled \"%s\"\n",
              needPrivateKey ? " with a private key" : "", Hex(id).c_str(), token.c_str());
      return 1;
    }
    Key = Cert->GetKeyMaterial()->CryptoKey();
    Provider = dynamic_cast<TElPKCS11CryptoProvider*>(Key->CryptoProvider());
    if (!Provider) throw std::runtime_error("the certificate's key is not on the token");
    if (!OperationPin.Empty()) {
      Provider->PKCS11Options().OperationPIN = FromUTF8(OperationPin.Value());
      OperationPin.Wipe();
    }
    Mechanism = ChooseMechanism(OptionValue(args, "--mech", false), Key->GetAlgorithm());
    if (Mechanism.Algorithm != Key->GetAlgorithm()) {
      fprintf(stderr, "the key of id %s cannot be used with --mech %s\n", Hex(id).c_str(),
              OptionValue(args, "--mech", false).c_str());
      return 1;
    }
    return 0;
  }

  // The context properties: SHA-256 (hashed here unless the token hashes; SHA-1 for OAEP, as
  // openssl has it by default), the scheme.
  std::unique_ptr<TElRelativeDistinguishedName> Props(bool inputIsHash) const {
    auto params = std::make_unique<TElRelativeDistinguishedName>();
    const bool oaep = Mechanism.Scheme == SB_ALGSCHEME_OAEP;
    params->Add(SB_CTXPROP_HASH_ALGORITHM,
                GetOIDByHashAlgorithm(oaep ? SB_ALGORITHM_DGST_SHA1 : SB_ALGORITHM_DGST_SHA256), 0);
    params->Add(SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(inputIsHash), 0);
    if (!Mechanism.Scheme.empty()) params->Add(SB_CTXPROP_ALGORITHM_SCHEME, Mechanism.Scheme, 0);
    return params;
  }

  // 1 with a message when the mechanism does not do what the command asks.
  int Refuse(const char* what) const {
    fprintf(stderr, "that --mech does not %s\n", what);
    return 1;
  }

  ByteArray Digest() const {
    TElBuiltInHashFunction hash(SB_ALGORITHM_DGST_SHA256);
    hash.Update(Data.data(), Data.size());
    return hash.Finish();
  }
};

// Runs a one-shot operation through its size query.
template <class Call>
ByteArray Sized(Call call) {
  int32_t size = 0;
  call(nullptr, size);
  ByteArray out(static_cast<size_t>(std::max(size, 1)));
  call(out.data(), size);
  out.resize(static_cast<size_t>(size));
  return out;
}

// The signature of input with key, through the key's own provider.
ByteArray SignWith(const TKeyCommand& c, TElCustomCryptoKey* key, const ByteArray& input) {
  auto params = c.Props(!c.Mechanism.TokenHashes);
  return Sized([&](void* out, int32_t& size) {
    key->CryptoProvider()->Sign(key->GetAlgorithm(), key, true, input.data(), static_cast<int32_t>(input.size()), out,
                                size, params.get());
  });
}

// The value of a count option, from 1 to most.
int CountOption(const Args& args, const std::string& name, int most) {
  const std::string text = OptionValue(args, name, true);
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(text) < 1 || std::stoi(text) > most)
    throw UsageError(name + " wants a number from 1 to " + std::to_string(most));
  return std::stoi(text);
}

// Logs the storage's session out and in again with the kept PIN, which is wiped.
void LogInAgain(TKeyCommand& c) {
  TElPKCS11SessionInfo* session = c.Storage.GetSession(0);
  UString text = FromUTF8(c.ReloginPin.Value());
  c.ReloginPin.Wipe();
  session->Logout();
  try {
    session->Login(utUser, text);
  } catch (...) {
    std::fill(text.begin(), text.end(), u'\0');
    throw;
  }
  std::fill(text.begin(), text.end(), u'\0');
}

// Signs from several threads at once, each with a copy of the certificate of its own (made here,
// as an application hands a copy to each of its workers); 0 when every signature was made. With
// relogin each copy signs once first, then the session logs out and in again.
int SignFromThreads(TKeyCommand& c, const ByteArray& input, int threads, int rounds, const std::string& dir,
                    bool relogin) {
  std::vector<std::unique_ptr<TElX509Certificate>> copies;
  for (int t = 0; t < threads; ++t) {
    copies.push_back(std::make_unique<TElX509Certificate>());
    copies.back()->Assign(*c.Cert);
  }
  if (relogin) {
    for (auto& copy : copies) {
      TElPublicKeyMaterial* material = copy->GetKeyMaterial();
      if (!material || !material->CryptoKey()) throw std::runtime_error("the copy has no key");
      SignWith(c, material->CryptoKey(), input);
    }
    LogInAgain(c);
  }
  std::mutex reportLock;
  int failed = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        const std::string name = std::to_string(t + 1) + "-" + std::to_string(r + 1) + ".sig";
        try {
          TElPublicKeyMaterial* material = copies[static_cast<size_t>(t)]->GetKeyMaterial();
          if (!material || !material->CryptoKey()) throw std::runtime_error("the copy has no key");
          const ByteArray signature = SignWith(c, material->CryptoKey(), input);
          std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
          out.write(reinterpret_cast<const char*>(signature.data()), static_cast<std::streamsize>(signature.size()));
          if (!out.flush()) throw std::runtime_error("cannot write " + dir + "/" + name);
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> lock(reportLock);
          ++failed;
          fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
        }
      }
    });
  for (std::thread& w : workers) w.join();
  // The copies' keys live in the storage's session: they go before it closes.
  copies.clear();
  if (failed) fprintf(stderr, "%d of %d signatures failed\n", failed, threads * rounds);
  return failed ? 2 : 0;
}

int Sign(const Args& args) {
  TKeyCommand c;
  if (int refused = c.Open(args, true, true,
                           "p11 sign MODULE --token LABEL --pin PIN|- --id HEX [--mech M] [--op-pin -] "
                           "[--on-demand] [--threads N --repeat R [--relogin] --out DIR] [FILE]"))
    return refused;
  if (c.Mechanism.Scheme == SB_ALGSCHEME_OAEP) return c.Refuse("sign");
  c.Provider->PKCS11Options().ForceUseForIndirectHashingOperations = c.Mechanism.TokenHashes;
  const ByteArray input = c.Mechanism.TokenHashes ? ByteArray(c.Data.begin(), c.Data.end()) : c.Digest();
  const std::string dir = OptionValue(args, "--out", false);
  const bool relogin = HasFlag(args, "--relogin");
  if (!dir.empty() || !OptionValue(args, "--threads", false).empty() || !OptionValue(args, "--repeat", false).empty() ||
      relogin) {
    if (dir.empty()) throw UsageError("--threads, --repeat and --relogin write their signatures to --out DIR");
    return SignFromThreads(c, input, CountOption(args, "--threads", 256), CountOption(args, "--repeat", 100000), dir,
                           relogin);
  }
  ByteArray signature = SignWith(c, c.Key, input);
  WriteStdout(signature.data(), signature.size());
  return 0;
}

int Verify(const Args& args) {
  TKeyCommand c;
  if (int refused = c.Open(args, false, false,
                           "p11 verify MODULE --token LABEL [--pin PIN|-] --id HEX [--mech M] --signature SIG [FILE]"))
    return refused;
  if (c.Mechanism.Scheme == SB_ALGSCHEME_OAEP) return c.Refuse("verify");
  const std::string signature = ReadFile(OptionValue(args, "--signature", true));
  c.Provider->PKCS11Options().UseForNonPrivateOperations = true;
  const ByteArray digest = c.Digest();
  auto params = c.Props(true);
  int32_t verdict = c.Provider->VerifyDetached(c.Key->GetAlgorithm(), c.Key, digest.data(),
                                               static_cast<int32_t>(digest.size()), signature.data(),
                                               static_cast<int32_t>(signature.size()), params.get());
  if (verdict == SB_VERIFY_SUCCESS) return 0;
  fprintf(stderr, "%s\n", verdict == SB_VERIFY_INVALID_SIGNATURE ? "invalid signature" : "verification failed");
  return 1;
}

int Decrypt(const Args& args) {
  TKeyCommand c;
  if (int refused = c.Open(args, true, true,
                           "p11 decrypt MODULE --token LABEL --pin PIN|- --id HEX [--mech rsa-pkcs|oaep] [FILE]"))
    return refused;
  if (c.Mechanism.Algorithm != SB_ALGORITHM_PK_RSA || c.Mechanism.TokenHashes || c.Mechanism.Scheme == SB_ALGSCHEME_PSS)
    return c.Refuse("decrypt");
  auto params = c.Props(false);
  ByteArray plain = Sized([&](void* out, int32_t& size) {
    c.Provider->Decrypt(c.Key->GetAlgorithm(), 0, c.Key, c.Data.data(), static_cast<int32_t>(c.Data.size()), out, size,
                        params.get());
  });
  WriteStdout(plain.data(), plain.size());
  return 0;
}

int P11(const Args& args) {
  if (args.empty()) throw UsageError("p11 slots|objects|sign|verify|decrypt ...");
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "slots") return Slots(rest);
  if (args[0] == "objects") return Objects(rest);
  if (args[0] == "sign") return Sign(rest);
  if (args[0] == "verify") return Verify(rest);
  if (args[0] == "decrypt") return Decrypt(rest);
  throw UsageError("unknown p11 command " + args[0]);
}

Registrar p11("p11",
              "p11 slots MODULE | p11 objects MODULE --token LABEL [--pin PIN|- | --pin-fd N] | "
              "p11 sign|verify|decrypt MODULE --token LABEL (--pin PIN|- | --pin-fd N) --id HEX [--label L] "
              "[--mech rsa-pkcs|sha256-rsa-pkcs|pss|oaep|ecdsa|dsa] [--signature SIG] [--op-pin -] [FILE]; "
              "p11 sign ... [--on-demand] --threads N --repeat R [--relogin] --out DIR FILE; "
              "each with [--nss-params TEXT]",
              P11);

}  // namespace
}  // namespace selvaro::probe
