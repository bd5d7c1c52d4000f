// Writes to a SoftHSM2 token through the storage, the session and the object wrappers, each
// judged by what pkcs11-tool lists afterwards (and, for the attributes it does not print, by
// PyKCS11 reading them); PIN changes judged by what logs in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "P11TestSupport.h"
#include "security/base/SBStrUtils.h"
#include "security/pkcs11/SBPKCS11CertStorage.h"

namespace selvaro {
namespace {

using namespace p11test;
using testsupport::RunShell;
using testsupport::ShellQuote;
using testsupport::ToolResult;

// One object as pkcs11-tool -O prints it: its heading (handle numbers left out) and its fields.
struct TListed {
  // The heading as printed, for instance with the key type after "Private Key Object", except that
  // a data object's handle number is cut off so that two runs of the tool can be compared.
  std::string Kind;
  // Kept in the order the tool prints them. Text() joins them in that order, so an expected object
  // has to name its fields in the same sequence.
  std::vector<std::pair<std::string, std::string>> Fields;
  // The first field of the name wins. A missing field gives an empty string, the same as a field
  // printed without a value.
  std::string Field(const std::string& name) const {
    for (const auto& [k, v] : Fields)
      if (k == name) return v;
    return {};
  }
  // Only overwrites. A name the object does not have is passed over and no field is added, so an
  // expected change must name a field that the baseline already lists.
  void Set(const std::string& name, const std::string& value) {
    for (auto& [k, v] : Fields)
      if (k == name) v = value;
  }
  // Flattens the object into one comparable string, e.g. "Data
  // object|label='gizli'|application=''|app_id=<empty>|flags=private".
  std::string Text() const {
    std::string t = Kind;
    for (const auto& [k, v] : Fields) t += "|" + k + "=" + v;
    return t;
  }
};

// Cuts spaces only, not tabs. A string of nothing but spaces comes out empty: the first erase
// clears it, and npos + 1 wraps to 0 in the second, which is still a valid position.
std::string Trim(std::string s) {
  s.erase(0, s.find_first_not_of(' '));
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// What pkcs11-tool lists after a login with the PIN.
std::vector<TListed> Pkcs11ToolObjects(const std::string& pin = "1234") {
  // The login makes the private objects appear in the list too. Standard error is dropped so that
  // the tool's messages do not mix with the parsed output.
  ToolResult r = RunShell(std::string("pkcs11-tool --module ") + kSoftHsm + " --token-label '" + kTokenLabel +
                          "' --login --pin " + pin + " -O 2>/dev/null");
  // A failed run must not pass for an empty token, because an empty list is exactly what the
  // ClearObjects case expects.
  if (r.status != 0) throw std::runtime_error("pkcs11-tool -O failed");
  std::vector<TListed> objects;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // An unindented line opens a new object, and the indented lines after it are the fields of
    // that object. Indented lines before the first heading are ignored.
    if (line[0] != ' ') {
      // "Data object 17": the number is the object's handle of that run.
      if (line.rfind("Data object", 0) == 0) line = "Data object";
      objects.push_back({line, {}});
    } else if (!objects.empty()) {
      // Splits at the first colon, so a value may hold colons itself. A data object's label keeps
      // the single quotes the tool puts around it.
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      objects.back().Fields.push_back({Trim(line.substr(0, colon)), Trim(line.substr(colon + 1))});
    }
  }
  return objects;
}

// A multiset makes the order of the listing irrelevant but still counts duplicates, so an object
// listed twice does not equal the same object listed once.
std::multiset<std::string> Texts(const std::vector<TListed>& objects) {
  std::multiset<std::string> t;
  for (const TListed& o : objects) t.insert(o.Text());
  return t;
}

// Attributes through PyKCS11, as "label|value|value..." per object (values as Python shows them).
std::multiset<std::string> PyKcs11Attributes(const std::vector<std::string>& names) {
  // Each name becomes one more argument of the script, which takes the library from argv[1], the
  // token label from argv[2] and the attribute names from argv[3] on.
  std::string list;
  for (const std::string& n : names) list += " " + n;
  // The label is read ahead of the requested names, so it is the first column. Byte values print
  // as lower-case hex and an empty one prints as nothing, which leaves two bars side by side or
  // one at the end. The login uses the PIN 1234, so this works only while the token still has that
  // PIN.
  const std::string script =
      "import sys, PyKCS11\n"
      "lib = PyKCS11.PyKCS11Lib(); lib.load(sys.argv[1])\n"
      "slot = [s for s in lib.getSlotList(tokenPresent=True) if lib.getTokenInfo(s).label.strip() == sys.argv[2]][0]\n"
      "s = lib.openSession(slot); s.login('1234')\n"
      "names = sys.argv[3:]\n"
      "for o in s.findObjects():\n"
      "  v = s.getAttributeValue(o, [PyKCS11.CKA_LABEL] + [getattr(PyKCS11, n) for n in names])\n"
      "  def show(x):\n"
      "    if isinstance(x, (list, tuple)): return bytes(x).hex()\n"
      "    return str(x)\n"
      "  print('|'.join(show(x) for x in v))\n";
  // Has to live until the shell command is done, because the script is run from this directory.
  testsupport::TempDir dir;
  ToolResult r = RunShell("/usr/bin/python3 " + ShellQuote(dir.Write("dump.py", script)) + " " + kSoftHsm + " '" +
                          kTokenLabel + "'" + list);
  if (r.status != 0) throw std::runtime_error(r.err);
  std::multiset<std::string> lines;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) lines.insert(line);
  return lines;
}

// A private copy of the test token with a storage on it and a read-write session logged in.
struct TWritable {
  // The order matters: the library name is set before Open, the slots can be searched only on the
  // opened module, and the login needs the session. Throws if no slot carries the test token's
  // label.
  TWritable() {
    Storage.SetDLLName(std::string(kSoftHsm));
    Storage.Open();
    for (int32_t i = 0; i < Storage.Module()->GetSlotCount(); ++i)
      if (Storage.Module()->GetSlot(i)->TokenLabel() == FromUTF8(kTokenLabel)) Slot = i;
    if (Slot < 0) throw std::runtime_error("no test token");
    // The false asks for a session that is not read-only; the writes to token objects need that.
    Session = Storage.OpenSession(Slot, false);
    Session->Login(utUser, u"1234");
  }
  // Runs before the members are destroyed, so the storage is closed while the token copy still
  // exists.
  ~TWritable() { Storage.Close(); }

  // Throws instead of returning -1, so a mistyped label ends the test at once and no bad index
  // reaches the storage.
  int32_t CertIndex(const std::string& label) {
    for (int32_t i = 0; i < Storage.GetCount(); ++i)
      if (Storage.CertificateContext(i).FObjectLabel == FromUTF8(label)) return i;
    throw std::runtime_error("no certificate " + label);
  }
  // The label alone is not enough, since both halves of a key pair carry the same one. The type
  // comes from the session's object with the key's handle.
  int32_t KeyIndex(TSBPKCS11ObjectType type, const std::string& label) {
    for (int32_t i = 0; i < Storage.KeyCount(); ++i) {
      const TElPKCS11StgCtx& ctx = Storage.KeyContext(i);
      if (ctx.FObjectLabel == FromUTF8(label) && ctx.Session->GetObjectByHandle(ctx.Handle)->ObjectType() == type)
        return i;
    }
    throw std::runtime_error("no key " + label);
  }
  // The storage index of the object of the type with the label.
  int32_t ObjectIndex(TSBPKCS11ObjectType type, const std::string& label) {
    // This index counts all objects of the storage and is not interchangeable with those of
    // CertIndex and KeyIndex, which count certificates and keys. "imzaci", for one, labels a
    // certificate, a private key and a public key, hence the check of the type.
    for (int32_t i = 0; i < Storage.ObjectCount(); ++i)
      if (Storage.GetPKCS11Object(i)->ObjectType() == type &&
          Storage.GetPKCS11Object(i)->ObjectLabel() == FromUTF8(label))
        return i;
    throw std::runtime_error("no object " + label);
  }
  // The wrapper stays the property of the storage; callers must not delete it. The cast gives null
  // if the object's wrapper is not a T.
  template <class T>
  T* Object(TSBPKCS11ObjectType type, const std::string& label) {
    return dynamic_cast<T*>(Storage.GetPKCS11Object(ObjectIndex(type, label)));
  }

  // Declared before Storage on purpose: members are built in this order and destroyed in reverse,
  // so the copy is there before the storage loads the module and goes only after it.
  TokenCopy Token;
  TElPKCS11CertStorage Storage;
  // Stays -1 until a slot with the right label is found, which the constructor checks.
  int32_t Slot = -1;
  TElPKCS11SessionInfo* Session = nullptr;
};

class TokenWrites : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each starts from its own token copy and sees
  // no writes of another.
  void SetUp() override { W = std::make_unique<TWritable>(); }
  // A pointer, so that a test can give up its token early, as the first one does with W.reset().
  std::unique_ptr<TWritable> W;
};

// Edits of the expected listing.
void Drop(std::vector<TListed>& objects, const std::string& kindPrefix, const std::string& label) {
  // Keys are matched by the start of the heading, because more text such as the key type follows.
  // The label is tried bare and in single quotes, since data objects are listed with quotes. Only
  // the first match is erased.
  auto it = std::find_if(objects.begin(), objects.end(), [&](const TListed& o) {
    return o.Kind.rfind(kindPrefix, 0) == 0 && (o.Field("label") == label || o.Field("label") == "'" + label + "'");
  });
  // An expectation that finds nothing to change is an error in the test case and must not pass
  // silently.
  if (it == objects.end()) throw std::runtime_error("nothing to drop: " + label);
  objects.erase(it);
}
// Matches like Drop. The reference points into the vector, so use it before anything is added or
// erased.
TListed& Find(std::vector<TListed>& objects, const std::string& kindPrefix, const std::string& label) {
  for (TListed& o : objects)
    if (o.Kind.rfind(kindPrefix, 0) == 0 && (o.Field("label") == label || o.Field("label") == "'" + label + "'"))
      return o;
  throw std::runtime_error("nothing to change: " + label);
}
// Builds the entry in the tool's own field order and quoting, which Text() depends on. The flags
// are the tool's words, such as "modifiable" or "private".
TListed DataObject(const std::string& label, const std::string& application, const std::string& flags) {
  return {"Data object",
          {{"label", "'" + label + "'"}, {"application", "'" + application + "'"}, {"app_id", "<empty>"}, {"flags", flags}}};
}

// Takes each text's bytes as they are, without a terminating zero. It suits labels and raw values;
// numeric attributes have to be encoded first, as the domain parameters test does for
// CKA_KEY_TYPE.
TElPKCS11AttributeList Template(std::initializer_list<std::pair<CK_ULONG_VALUE, std::string>> values) {
  TElPKCS11AttributeList list;
  for (const auto& [type, text] : values) list.Add(type, ByteArray(text.begin(), text.end()));
  return list;
}

// Each case makes its write on a token copy of its own and applies the matching edit to a copy of
// the baseline. The two listings must then be equal as a whole, so a side effect on any other
// listed object fails the case as well.
TEST_F(TokenWrites, EachWriteIsWhatPkcs11ToolListsAfterIt) {
  TWritable* w = nullptr;
  struct Case {
    const char* name;
    // Captures w by reference, so it works on whichever token the loop has set up by the time it
    // runs.
    std::function<void()> write;
    // Turns the untouched listing into the one the write should leave.
    std::function<void(std::vector<TListed>&)> expect;
  } cases[] = {
      {"Remove deletes the certificate and its key pair",
       [&] { w->Storage.Remove(w->CertIndex("imzaci")); },
       [](auto& e) {
         // Only the certificate's index is handed to Remove, yet three entries have to go: the two
         // keys of its pair share the label.
         Drop(e, "Certificate Object", "imzaci");
         Drop(e, "Private Key Object", "imzaci");
         Drop(e, "Public Key Object", "imzaci");
       }},
      {"RemoveKey deletes the key's object only",
       [&] { w->Storage.RemoveKey(w->KeyIndex(otPublicKey, "sifreleme")); },
       [](auto& e) { Drop(e, "Public Key Object", "sifreleme"); }},
      {"AddObject makes a data object",
       [&] {
         TElPKCS11AttributeList t = Template({{CKA_LABEL, "yeni-veri"}, {CKA_APPLICATION, "selvaro"}, {CKA_VALUE, "merhaba"}});
         // The three flags are token, private and modifiable, in that order: true, false, true is
         // listed as "modifiable", while true, true, false in the next case is listed as
         // "private".
         const int32_t index = w->Storage.AddObject(otData, true, false, true, &t);
         // The new object goes to the end of the storage's list, so the indexes before it stay
         // valid.
         EXPECT_EQ(index, w->Storage.ObjectCount() - 1);
         EXPECT_EQ(w->Storage.GetPKCS11Object(index)->ObjectLabel(), u"yeni-veri");
       },
       [](auto& e) { e.push_back(DataObject("yeni-veri", "selvaro", "modifiable")); }},
      {"AddObject of a private read-only data object says so",
       [&] {
         TElPKCS11AttributeList t = Template({{CKA_LABEL, "gizli"}, {CKA_VALUE, "x"}});
         w->Storage.AddObject(otData, true, true, false, &t);
       },
       [](auto& e) { e.push_back(DataObject("gizli", "", "private")); }},
      {"CopyObject copies with the template's changes",
       [&] {
         TElPKCS11AttributeList t = Template({{CKA_LABEL, "veri-kopya"}});
         w->Storage.CopyObject(w->ObjectIndex(otData, "veri-1"), true, false, true, &t);
         // The label is entry 0 and the only one given here, so finding CKA_MODIFIABLE at 3 shows
         // that the call added its entries to this very list. Reusing a template therefore carries
         // the flags of the earlier call along.
         EXPECT_EQ(t.IndexOf(CKA_MODIFIABLE), 3);  // the caller's template keeps what was appended
       },
       [](auto& e) { e.push_back(DataObject("veri-kopya", "", "modifiable")); }},
      {"RemoveObject deletes one object",
       [&] { w->Storage.RemoveObject(w->ObjectIndex(otData, "veri-2")); },
       [](auto& e) { Drop(e, "Data object", "veri-2"); }},
      {"RemoveObjectByHandle deletes the listed object with the handle",
       [&] {
         const int32_t before = w->Session->ObjectCount();
         w->Session->RemoveObjectByHandle(w->Storage.GetPKCS11Object(w->ObjectIndex(otData, "veri-1"))->Handle());
         EXPECT_EQ(w->Session->ObjectCount(), before - 1);
       },
       [](auto& e) { Drop(e, "Data object", "veri-1"); }},
      {"AddGeneratedObject lists an object made outside the list",
       [&] {
         TElPKCS11AttributeList t = Template({{CKA_LABEL, "uretilen"}, {CKA_VALUE, "z"}});
         std::unique_ptr<TElPKCS11Object> made;
         // This overload hands the new wrapper to the caller and does not list it. Freeing that
         // wrapper leaves the object on the token, where the expected listing still finds it.
         w->Session->AddObject(otData, true, false, true, &t, made);
         const int32_t index = w->Session->AddGeneratedObject(made->Handle());
         EXPECT_EQ(index, w->Session->ObjectCount() - 1);
         auto* listed = dynamic_cast<TElPKCS11DataObject*>(w->Session->Objects(index));
         ASSERT_NE(listed, nullptr);
         // The list gets a second wrapper for the same handle, so the caller's own is still the
         // caller's to free.
         EXPECT_NE(listed, made.get());
         EXPECT_EQ(listed->ObjectLabel(), u"uretilen");
       },
       [](auto& e) { e.push_back(DataObject("uretilen", "", "modifiable")); }},
      {"ClearObjects destroys every object, the certificates and keys with them",
       [&] {
         w->Storage.ClearObjects();
         // Every index stays, refused as gone.
         for (int32_t i = 0; i < w->Storage.ObjectCount(); ++i)
           ExpectError<EElPKCS11Error>([&] { w->Storage.GetPKCS11Object(i); }, 0, GoneObject(i));
         for (int32_t i = 0; i < w->Storage.GetCount(); ++i)
           ExpectError<EElCertStorageError>([&] { w->Storage.GetCertificates(i); }, 0, GoneIndex("certificate", i));
         for (int32_t i = 0; i < w->Storage.KeyCount(); ++i)
           ExpectError<EElCertStorageError>([&] { w->Storage.GetKeys(i); }, 0, GoneIndex("key", i));
       },
       [](auto& e) { e.clear(); }},
      {"SetKeyID writes the key's CKA_ID",
       [&] { w->Storage.SetKeyID(w->KeyIndex(otPrivateKey, "sifreleme"), ByteArray{0x7A, 0x01}); },
       [](auto& e) { Find(e, "Private Key Object", "sifreleme").Set("ID", "7a01"); }},
      {"Setters of a private key",
       [&] {
         auto* key = w->Object<TElPKCS11PrivateKeyObject>(otPrivateKey, "imzaci");
         key->SetObjectLabel(u"imza-anahtar\u0131");
         key->SetCanDecrypt(false);
         key->SetCanUnwrap(false);
       },
       [](auto& e) {
         TListed& k = Find(e, "Private Key Object", "imzaci");
         k.Set("label", "imza-anahtarı");
         // With decrypting and unwrapping switched off, signing is the one use left for the tool
         // to print.
         k.Set("Usage", "sign");
       }},
      {"Setters of a public key and a certificate",
       [&] {
         auto* key = w->Object<TElPKCS11PublicKeyObject>(otPublicKey, "sifreleme");
         key->SetCanEncrypt(false);
         key->SetCanWrap(false);
         w->Object<TElPKCS11X509CertificateObject>(otX509Certificate, "yalniz-sertifika")->SetKeyID({0x33, 0x44});
       },
       [](auto& e) {
         Find(e, "Public Key Object", "sifreleme").Set("Usage", "verify");
         Find(e, "Certificate Object", "yalniz-sertifika").Set("ID", "3344");
       }},
      {"Setters of a data object",
       [&] {
         // Holds only the label, so the other attributes of "veri-3" must stay as they were.
         TElPKCS11AttributeList t = Template({{CKA_LABEL, "veri-uc"}});
         w->Object<TElPKCS11DataObject>(otData, "veri-3")->SetAttributes(t);
       },
       [](auto& e) { Find(e, "Data object", "veri-3").Set("label", "'veri-uc'"); }},
  };
  // Read from the fixture's own copy, which has to happen before W.reset() gives it up.
  const std::vector<TListed> baseline = Pkcs11ToolObjects();
  // Fixes the contents the cases build on. A changed test token or a misread listing shows here,
  // not as a puzzling difference in every case.
  ASSERT_EQ(baseline.size(), 35u);
  // From here on the loop makes its own tokens, so there is one TWritable at a time.
  W.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TWritable fresh;
    // Must be set before c.write() runs, since the lambdas reach the token only through w.
    w = &fresh;
    std::vector<TListed> expected = baseline;
    c.expect(expected);
    c.write();
    // Listed while fresh is still alive, because its token copy goes away with it at the end of
    // the round.
    EXPECT_EQ(Texts(Pkcs11ToolObjects()), Texts(expected));
  }
}

// The attributes pkcs11-tool does not print, read back by PyKCS11; what the token refuses to
// change is refused with the token's answer.
TEST_F(TokenWrites, DatesAsPyKcs11ReadsThemAndRefusals) {
  auto* key = W->Object<TElPKCS11PublicKeyObject>(otPublicKey, "imzaci");
  // Compatible mode (the default) leaves the dates alone; full access writes them.
  key->SetStartDate(EncodeDate(2024, 1, 31));
  // Followed by a refresh of the list and a new lookup of the key, so that the wrapper used next
  // is one in full access mode. The pointer fetched before the refresh is not used again.
  W->Session->SetTokenAccessMode(tamFull);
  W->Storage.RefreshObjectList(0);
  key = W->Object<TElPKCS11PublicKeyObject>(otPublicKey, "sifreleme");
  ASSERT_FALSE(key->CompatibleMode());
  key->SetStartDate(EncodeDate(2024, 1, 31));
  key->SetEndDate(EncodeDate(2029, 12, 1));
  std::multiset<std::string> seen = PyKcs11Attributes({"CKA_START_DATE", "CKA_END_DATE"});
  // The label is followed by two empty dates. Had the first SetStartDate reached the token, the
  // public key would show a date and the count would be 2.
  EXPECT_EQ(seen.count("imzaci||"), 3u);  // the public key kept no dates, as its pair and certificate
  // The dates are stored as eight ASCII digits, shown here in hex: 32 30 32 34 30 31 33 31 is
  // "20240131" and 32 30 32 39 31 32 30 31 is "20291201". The count is 1 because the private key
  // and certificate of that label were not changed.
  EXPECT_EQ(seen.count("sifreleme|3230323430313331|3230323931323031"), 1u);
  EXPECT_EQ(key->StartDate(), EncodeDate(2024, 1, 31));  // and reads back the same
  EXPECT_EQ(key->EndDate(), EncodeDate(2029, 12, 1));

  // The error text names both the answer and the function that gave it; 0x10 below is the numeric
  // value of CKR_ATTRIBUTE_READ_ONLY.
  const std::string readOnly = "PKCS#11 error CKR_ATTRIBUTE_READ_ONLY in function C_SetAttributeValue";
  auto* data = W->Object<TElPKCS11DataObject>(otData, "veri-4");
  ExpectError<EElPKCS11Error>([&] { data->SetValue(ByteArray{'y'}); }, 0x10, readOnly);
  ExpectError<EElPKCS11Error>([&] { data->SetApplication(u"uygulama"); }, 0x10, readOnly);
  auto* cert = W->Object<TElPKCS11X509CertificateObject>(otX509Certificate, "sifreleme");
  ExpectError<EElPKCS11Error>([&] { cert->SetEndDate(EncodeDate(2030, 2, 28)); }, 0x10, readOnly);
}

// Clone is a token copy of the same wrapper class; a wrapper's key material works on its object.
TEST_F(TokenWrites, CloneAndKeyMaterial) {
  auto* priv = W->Object<TElPKCS11PrivateKeyObject>(otPrivateKey, "imzaci");
  // The flags are token, private and modifiable as in AddObject, so the first false makes a copy
  // that lives only as long as the session.
  std::unique_ptr<TElPKCS11Object> copy = priv->Clone(false, true, true);
  ASSERT_NE(dynamic_cast<TElPKCS11PrivateKeyObject*>(copy.get()), nullptr);
  EXPECT_NE(copy->Handle(), priv->Handle());
  EXPECT_FALSE(copy->Token());  // a session object
  EXPECT_EQ(copy->ObjectLabel(), u"imzaci");
  EXPECT_EQ(W->Session->GetObjectByHandle(copy->Handle()), nullptr);  // listed nowhere
  // A listed object is acquired as itself and stays listed when released; any other handle gets
  // a wrapper of its own class, freed when released.
  TElPKCS11Object* acquired = W->Session->AcquireObject(priv->Handle());
  EXPECT_EQ(acquired, priv);
  W->Session->ReleaseObject(acquired);
  // ReleaseObject clears the caller's pointer in both cases, whether or not the wrapper itself is
  // freed. The next lines go through priv to show that the listed one survived.
  EXPECT_EQ(acquired, nullptr);
  EXPECT_EQ(W->Session->GetObjectByHandle(priv->Handle()), priv);
  EXPECT_EQ(priv->ObjectLabel(), u"imzaci");
  acquired = W->Session->AcquireObject(copy->Handle());
  ASSERT_NE(dynamic_cast<TElPKCS11PrivateKeyObject*>(acquired), nullptr);
  EXPECT_NE(acquired, copy.get());
  EXPECT_EQ(W->Session->GetObjectByHandle(copy->Handle()), nullptr);
  EXPECT_FALSE(acquired->Token());
  W->Session->ReleaseObject(acquired);
  EXPECT_EQ(acquired, nullptr);
  TElKeyMaterial* material = priv->KeyMaterial();
  ASSERT_NE(material, nullptr);
  EXPECT_EQ(material->Algorithm(), 0x7401);
  EXPECT_EQ(material->Bits(), 2048);
  EXPECT_EQ(priv->KeyMaterial(), material);  // made once
  auto* data = W->Object<TElPKCS11DataObject>(otData, "veri-5");
  std::unique_ptr<TElPKCS11Object> dataCopy = data->Clone(true, false, true);
  EXPECT_NE(dynamic_cast<TElPKCS11DataObject*>(dataCopy.get()), nullptr);
  // Takes the object off the token but leaves the wrapper to dataCopy, which frees it at the end
  // of the test.
  W->Session->RemoveObject(dataCopy.get());  // not listed: destroyed on the token, wrapper ours
  const std::vector<TListed> listed = Pkcs11ToolObjects();
  // The clone had the same label and was a token object, so a count of 2 would mean it was not
  // removed.
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const TListed& o) { return o.Field("label") == "'veri-5'"; }),
            1);
}

// The big numbers openssl prints for a parameter ("P:", "Q:", "G:"), without a leading zero byte.
std::map<std::string, std::string> OpensslNumbers(const std::string& text) {
  // Collects the digits under the last unindented heading: "P:" followed by an indented "00:ab:cd"
  // gives numbers["P"] = "abcd".
  std::map<std::string, std::string> numbers;
  std::string name;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] != ' ') {
      name = Trim(line.substr(0, line.find(':')));
      continue;
    }
    // Drops colons and spaces and joins the digits of successive lines. They are lowered because
    // they are compared with Python's hex(), which prints lower case.
    for (char c : line)
      if (std::isxdigit(static_cast<unsigned char>(c))) numbers[name] += static_cast<char>(std::tolower(c));
  }
  // The leading 00 only keeps a number with its top bit set from reading as negative. Digits go in
  // pairs so that whole bytes remain, and the last byte is kept even if it is zero.
  for (auto& [n, hex] : numbers)
    while (hex.size() > 2 && hex.compare(0, 2, "00") == 0) hex.erase(0, 2);
  return numbers;
}

// Reads two digits per byte, so "7a01" gives 7A 01. A single digit left at the end is ignored.
ByteArray FromHex(const std::string& hex) {
  ByteArray b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

// DSA domain parameters made by openssl go to the token as a domain-parameters object; PyKCS11
// reads back the numbers, and the wrapper knows the object's kind and key type.
TEST_F(TokenWrites, DomainParametersObject) {
  // The parameters are newly generated on each run, so the expected numbers have to come from this
  // output and cannot be constants.
  ToolResult made = RunShell("openssl dsaparam -text -noout 1024");
  ASSERT_EQ(made.status, 0) << made.err;
  std::map<std::string, std::string> pqg = OpensslNumbers(made.out);
  // 40 hex digits are 20 bytes, the 160 bits of the shortest Q. The check also catches output in
  // which a heading was not found, as pqg[n] is then empty.
  for (const char* n : {"P", "Q", "G"}) ASSERT_GE(pqg[n].size(), 40u) << n << "\n" << made.out;
  TElPKCS11AttributeList t;
  t.Add(CKA_LABEL, ByteArray{'d', 's', 'a'});
  // The key type is a CK_ULONG, whose width depends on the platform, so it is encoded with the
  // size the module reports.
  t.Add(CKA_KEY_TYPE, TElPKCS11Utils::EncodeULong(CKK_DSA, W->Storage.Module()->PlatformLongIntSize()));
  t.Add(CKA_PRIME, FromHex(pqg["P"]));
  t.Add(CKA_SUBPRIME, FromHex(pqg["Q"]));
  t.Add(CKA_BASE, FromHex(pqg["G"]));
  // An index into the session's list, to be used with Session->Objects and not with the storage.
  const int32_t index = W->Session->AddObject(otDomainParameters, true, false, true, &t);
  auto* params = dynamic_cast<TElPKCS11DomainParametersObject*>(W->Session->Objects(index));
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->ObjectClass(), CKO_DOMAIN_PARAMETERS);
  // The first check is on the token's own key type, the second on the library's algorithm constant
  // derived for it.
  EXPECT_EQ(params->PKCS11KeyType(), CKK_DSA);
  EXPECT_EQ(params->KeyType(), SB_ALGORITHM_PK_DSA);
  // The numbers were brought in from outside, not generated on the token.
  EXPECT_FALSE(params->Local());
  std::multiset<std::string> seen = PyKcs11Attributes({"CKA_CLASS", "CKA_PRIME", "CKA_SUBPRIME", "CKA_BASE"});
  // The class is a number and prints in decimal, while the three parameters are byte strings and
  // print in hex.
  EXPECT_EQ(seen.count("dsa|" + std::to_string(CKO_DOMAIN_PARAMETERS) + "|" + pqg["P"] + "|" + pqg["Q"] + "|" + pqg["G"]),
            1u);
}

// InitPIN (as the security officer) and SetPIN change which PIN logs in, as pkcs11-tool finds.
TEST_F(TokenWrites, PinChangesAreWhatLogsIn) {
  // Judges by the exit status alone, in a separate process with its own login, so the state of the
  // test's session does not answer for it.
  auto logsIn = [](const std::string& pin) {
    return RunShell(std::string("pkcs11-tool --module ") + kSoftHsm + " --token-label '" + kTokenLabel +
                    "' --login --pin " + pin + " -O >/dev/null 2>&1")
               .status == 0;
  };
  W->Session->SetPIN(u"1234", u"4321");
  EXPECT_TRUE(logsIn("4321"));
  EXPECT_FALSE(logsIn("1234"));
  // The login state belongs to the token and is shared by the application's sessions, so the
  // security officer cannot log in while the user still is.
  W->Session->Logout();
  TElPKCS11SessionInfo* so = W->Storage.OpenSession(W->Slot, false);
  so->Login(utSecurityOfficer, u"5678");
  // Sets the user's PIN without asking for the old one, which takes a read-write session with the
  // security officer logged in.
  so->InitPIN(u"\u00e7\u0131nar");  // a PIN of non-ASCII letters goes as UTF-8
  so->Logout();
  // The same PIN spelled out in bytes: C3 A7 is U+00E7 and C4 B1 is U+0131 in UTF-8.
  EXPECT_TRUE(logsIn("\xc3\xa7\xc4\xb1nar"));
  EXPECT_FALSE(logsIn("4321"));
  // Nobody is logged in by now, and in that state C_SetPIN works on the user's PIN. The old PIN
  // given is wrong, which the token answers with 0xA0, CKR_PIN_INCORRECT.
  ExpectError<EElPKCS11Error>([&] { so->SetPIN(u"yanlis", u"0000"); }, 0xA0,
                              "PKCS#11 error CKR_PIN_INCORRECT in function C_SetPIN");
}

}  // namespace
}  // namespace selvaro
