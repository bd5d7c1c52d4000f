/*
 * Drives the service helper against a scripted portal, a fake or real counter-signer and a
 * temporary root folder, so that each answer, fault or file state can be set up exactly. A test
 * scripts the doubles, logs in through GetServiceList, calls one operation and compares its code
 * and message with what the doubles recorded. Logging in comes first because later requests carry
 * the credentials it stored. Signing runs as one chain: download, write the unsigned file, sign it
 * into a second file, upload that. The last tests exercise the static folder and file routines
 * that this chain's working files depend on.
 */
#include "app/ServiceHelper.h"

#include <gtest/gtest.h>

#include <QString>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "AppDoubles.h"

namespace selvaro {
namespace {

using namespace selvaro::testing;
namespace fs = std::filesystem;

// Portal and UI texts are UTF-16, while fault texts and failure messages are narrow strings; this
// brings both to UTF-8 so they can be compared or printed.
std::string Utf8(const UString& s) { return QString::fromStdU16String(s).toStdString(); }

TEST(ServiceAddress, IsLowerCasedAndEndsInTheServiceFile) {
  const struct {
    UString base;
    UString expected;
  } cases[] = {
      {u"https://Portal.Selvaro.EXAMPLE/Api", u"https://portal.selvaro.example/api/useraccountservice.svc"},
      {u"https://portal.example/api/", u"https://portal.example/api/useraccountservice.svc"},
      {u"https://portal.example/UserAccountService.SVC", u"https://portal.example/useraccountservice.svc"},
      {u"https://portal.example/useraccountservice.svc?wsdl", u"https://portal.example/useraccountservice.svc?wsdl"},
      {u"", u"/useraccountservice.svc"},
      // Only ASCII letters change: a Turkish dotted capital stays as it is.
      {u"https://İZMİR.example", u"https://İzmİr.example/useraccountservice.svc"},
  };
  for (const auto& c : cases) EXPECT_EQ(TServiceHelper::GetServiceAddress(c.base), c.expected) << Utf8(c.base);
}

TEST(ServiceDescription, IsCutAt255CharactersNeverInsideOne) {
  // The pattern has 12 letters, each one UTF-16 unit, so 25 rounds give exactly 300 characters,
  // well over the limit of 255.
  UString turkish;
  while (turkish.size() < 300) turkish += u"ğüşıöçĞÜŞİÖÇ";
  const std::string cut = ServiceDescriptionFromWire(turkish);
  const QString back = QString::fromStdString(cut);
  EXPECT_EQ(back.size(), 255);
  EXPECT_EQ(back.toStdU16String(), turkish.substr(0, 255));
  EXPECT_GT(cut.size(), 255u);  // two bytes per letter in UTF-8: the cut counts characters

  // A character outside the BMP at the boundary is kept whole or left out whole.
  UString boundary(254, u'a');
  // The 254 letters put this character's surrogate pair on units 254 and 255. It is the 255th
  // character, so 256 units survive and "tail" is dropped; a cut counted in units would split the
  // pair.
  boundary += u"\U0001F600";
  boundary += u"tail";
  const QString kept = QString::fromStdString(ServiceDescriptionFromWire(boundary));
  EXPECT_EQ(kept.toStdU16String(), boundary.substr(0, 256));
  EXPECT_TRUE(kept.isValidUtf16());

  EXPECT_EQ(ServiceDescriptionFromWire(u"e-Fatura"), "e-Fatura");
  // Exactly 255 characters is still within the limit and loses nothing.
  EXPECT_EQ(ServiceDescriptionFromWire(UString(255, u'x')).size(), 255u);
}

// Gives each test a fresh helper wired to its doubles. The helper is declared after the UI, portal
// and signer it is given, so it is destroyed before them; keep that order when adding members.
class ServiceHelperTest : public TTempRoot {
 protected:
  // The portal has to exist before the factory is built around it. Tests keep their own pointer to
  // the same object and can change its script after the helper has been made.
  void SetUp() override {
    TTempRoot::SetUp();
    FPortal = std::make_shared<TScriptedPortal>();
    FHelper = std::make_unique<TServiceHelper>(FUI, FakeFactory(FPortal), &FSigner);
  }
  // For tests that need stored credentials but not the services; the list is thrown away and only
  // success or failure is returned.
  bool Login(UString user = u"user", UString password = u"secret") {
    TServiceList list;
    return FHelper->GetServiceList(u"https://portal.example", user, password, list);
  }

  TRecordingUI FUI;
  std::shared_ptr<TScriptedPortal> FPortal;
  TFakeCounterSigner FSigner;
  std::unique_ptr<TServiceHelper> FHelper;
  TFakeCertificate FCert{kSealCert, nullptr, "c"};
};

TEST_F(ServiceHelperTest, LoginListsServicesAndLaterRequestsCarryOnlyTheCredentials) {
  // The e-book service is put first so that the checks below also show that the portal's order is
  // kept.
  FPortal->Services = {{UserAccountSignProcType::EBOOKPROCESS, u"e-Defter"},
                       {UserAccountSignProcType::PROCESS, u"e-Fatura"}};
  TServiceList list;
  ASSERT_TRUE(FHelper->GetServiceList(u"https://Portal.example/", u"kullanıcı", u"şifre", list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ProcType, UserAccountSignProcType::EBOOKPROCESS);
  EXPECT_EQ(list[0].Description, "e-Defter");
  EXPECT_EQ(list[1].ProcType, UserAccountSignProcType::PROCESS);
  // Comparing the whole vector also shows that login used one address, already lower-cased and
  // without a doubled slash.
  EXPECT_EQ(FPortal->URLs, std::vector<UString>{u"https://portal.example/useraccountservice.svc"});
  EXPECT_TRUE(FUI.Boxes.empty());

  UString msg;
  FHelper->ValidateUserTitle(u"T", u"1", msg);
  // One call is the login itself and the other the title check, so the loop holds both to the same
  // rule: user name and password set, no other login field.
  ASSERT_EQ(FPortal->Calls.size(), 2u);
  for (const auto& [operation, login] : FPortal->Calls) {
    EXPECT_TRUE(login.UserNameAssigned && login.PassWordAssigned) << operation;
    EXPECT_FALSE(login.OthersAssigned) << operation;
    EXPECT_EQ(login.UserName, u"kullanıcı") << operation;
    EXPECT_EQ(login.PassWord, u"şifre") << operation;
  }
}

TEST_F(ServiceHelperTest, FailedLoginShowsTheErrorAndKeepsEarlierCredentials) {
  ASSERT_TRUE(Login(u"first", u"one"));
  for (const TFault& fault : {TFault{TFault::Remote, "Kullanıcı adı veya şifre hatalı"},
                             TFault{TFault::Transport, "Couldn't connect to server"}}) {
    FPortal->LoginFault = fault;
    // Boxes pile up across rounds, so without this the second fault would find two.
    FUI.Boxes.clear();
    // Starting with an old entry proves that a failed login empties the caller's list, not just
    // that it adds nothing.
    TServiceList list{{UserAccountSignProcType::PROCESS, "stale"}};
    EXPECT_FALSE(FHelper->GetServiceList(u"https://portal.example", u"second", u"two", list));
    ASSERT_EQ(FUI.Boxes.size(), 1u);
    EXPECT_EQ(FUI.Boxes[0].Kind, "message");
    EXPECT_EQ(Utf8(FUI.Boxes[0].Text), fault.Text);
    EXPECT_TRUE(list.empty());
  }
  // With the fault gone, the next request shows which credentials the helper holds. They must
  // still be first/one, because the two failed attempts as "second" may not replace them.
  FPortal->LoginFault = {};
  UString msg;
  FHelper->ValidateUserTitle(u"T", u"1", msg);
  EXPECT_EQ(FPortal->Calls.back().second.UserName, u"first");
  EXPECT_EQ(FPortal->Calls.back().second.PassWord, u"one");
}

TEST_F(ServiceHelperTest, EmptyOrMissingServiceListGivesNoEntries) {
  // No services are scripted here. Login still succeeds, and the old entry must go even though
  // there is nothing to put in its place.
  TServiceList list{{UserAccountSignProcType::PROCESS, "stale"}};
  ASSERT_TRUE(FHelper->GetServiceList(u"x", u"u", u"p", list));
  EXPECT_TRUE(list.empty());
}

TEST_F(ServiceHelperTest, TitleCheckAndUpdateTurnAnswersIntoCodesAndMessages) {
  ASSERT_TRUE(Login());
  const struct Case {
    const char* name;
    // In order: whether a result is present, its optional code, its text, and the fault raised in
    // its place.
    TTitleAnswer answer;
    int validateCode;
    UString validateMsg;
    int updateCode;
    UString updateMsg;
  } cases[] = {
      {"success hides the server's text", {true, 1, u"Doğrulandı", {}}, 1, u"", 1, u"Doğrulandı"},
      {"mismatch", {true, -1, u"Ünvan farklı. Güncellensin mi?", {}}, -1, u"Ünvan farklı. Güncellensin mi?", -1,
       u"Ünvan farklı. Güncellensin mi?"},
      {"refused without text", {true, -2, u"", {}}, -2, u"", -2, u""},
      {"result without a code", {true, std::nullopt, u"?", {}}, 0, u"?", 0, u"?"},
      {"an invented code", {true, 99, u"Bilinmeyen", {}}, 99, u"Bilinmeyen", 99, u"Bilinmeyen"},
      {"SOAP fault", {true, 1, u"", {TFault::Remote, "Sunucu hatası"}}, 2,
       u"Sertifika bilgileri doğrulanamadı (Sunucu hatası)", 2, u"Sertifika bilgileri güncellenemdi (Sunucu hatası)"},
      // The server's line breaks and indentation around a fault string go; those inside stay.
      {"indented SOAP fault", {true, 1, u"", {TFault::Remote, "\r\n\t  Sunucu\n  hatası \r\n"}}, 2,
       u"Sertifika bilgileri doğrulanamadı (Sunucu\n  hatası)", 2, u"Sertifika bilgileri güncellenemdi (Sunucu\n  hatası)"},
      {"transport error", {true, 1, u"", {TFault::Transport, "timed out"}}, 3, u"Sertifika bilgileri doğrulanamadı",
       3, u"Sertifika bilgileri güncellenemdi"},
      {"missing result", {false, 1, u"", {}}, 3, u"Sertifika bilgileri doğrulanamadı", 3,
       u"Sertifika bilgileri güncellenemdi"},
  };
  // The same answer is fed to both calls because they treat it differently. With code 1 validation
  // clears the message while the update passes the server's text on. Other server codes go through
  // unchanged, and a missing code becomes 0. A remote fault gives 2 with its trimmed text in
  // brackets; a transport fault or missing result gives 3 without detail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FPortal->Validation = c.answer;
    FPortal->Update = c.answer;
    // An old text in the message shows that the helper overwrites it even when the expected text
    // is empty.
    UString msg = u"stale";
    EXPECT_EQ(FHelper->ValidateUserTitle(u"ÖRNEK A.Ş.", u"1234567890", msg), c.validateCode);
    EXPECT_EQ(msg, c.validateMsg);
    msg = u"stale";
    EXPECT_EQ(FHelper->UpdateUserTitle(u"ÖRNEK A.Ş.", u"1234567890", msg), c.updateCode);
    EXPECT_EQ(msg, c.updateMsg);
    // The newest recorded request is the update's; title and number must reach the portal
    // unaltered, Turkish letters included.
    EXPECT_EQ(FPortal->TitleRequests.back(), (std::pair<UString, UString>{u"ÖRNEK A.Ş.", u"1234567890"}));
  }
}

// Covers each point where the chain can stop. Download and upload treat transport errors
// differently: a failed download gives 3 and a fixed text, while a failed upload gives 2 and
// includes the error text.
TEST_F(ServiceHelperTest, SigningSequenceResults) {
  ASSERT_TRUE(Login());
  const auto kind = UserAccountSignProcType::EARCHIVEPROCESS;
  const struct Case {
    const char* name;
    std::function<void(TScriptedPortal&, TFakeCounterSigner&)> script;
    int code;
    UString msg;
  } cases[] = {
      {"signed and uploaded", [](TScriptedPortal&, TFakeCounterSigner&) {}, 1, u"Başarılı"},
      {"builder could not sign", [](TScriptedPortal&, TFakeCounterSigner& s) { s.Result = -1; }, 3,
       u"İmzalama başarısız"},
      {"builder raised", [](TScriptedPortal&, TFakeCounterSigner& s) { s.Throw = true; }, 3,
       u"İmza verisi indirilemedi"},
      {"download fault",
       [kind](TScriptedPortal& p, TFakeCounterSigner&) { p.DownloadFaults[kind] = {TFault::Remote, "Belge yok"}; }, 2,
       u"İmza verisi indirilemedi (Belge yok)"},
      {"indented download fault",
       [kind](TScriptedPortal& p, TFakeCounterSigner&) { p.DownloadFaults[kind] = {TFault::Remote, "\n    Belge yok\n  "}; },
       2, u"İmza verisi indirilemedi (Belge yok)"},
      {"download transport error",
       [kind](TScriptedPortal& p, TFakeCounterSigner&) { p.DownloadFaults[kind] = {TFault::Transport, "reset"}; },
       3, u"İmza verisi indirilemedi"},
      {"response without document", [](TScriptedPortal& p, TFakeCounterSigner&) { p.DownloadWithoutData = true; },
       3, u"İmza verisi indirilemedi"},
      {"upload fault", [](TScriptedPortal& p, TFakeCounterSigner&) { p.UploadFault = {TFault::Remote, "Reddedildi"}; },
       2, u"İmza verisi gönderilemedi. (Reddedildi)"},
      {"indented upload fault",
       [](TScriptedPortal& p, TFakeCounterSigner&) { p.UploadFault = {TFault::Remote, "\n\t\tReddedildi\n"}; },
       2, u"İmza verisi gönderilemedi. (Reddedildi)"},
      {"upload transport error",
       [](TScriptedPortal& p, TFakeCounterSigner&) { p.UploadFault = {TFault::Transport, "HTTP 500 Internal Server Error"}; },
       2, u"İmza verisi gönderilemedi. (HTTP 500 Internal Server Error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *FPortal = TScriptedPortal{};
    // A document is available in every case, so only the scripted change decides the outcome.
    FPortal->Documents[kind] = BytesOf("<Invoice/>");
    FSigner = TFakeCounterSigner{};
    // The script has to run after both resets, which would otherwise wipe it out.
    c.script(*FPortal, FSigner);
    UString msg = u"stale";
    EXPECT_EQ(FHelper->SignServiceData(kind, FCert, msg), c.code);
    EXPECT_EQ(msg, c.msg);
    if (c.code == 1) {
      EXPECT_EQ(FPortal->Uploads[kind], TFakeCounterSigner::Signed("<Invoice/>"));
      EXPECT_EQ(FSigner.SignedWith, std::vector<UString>{u"ÖRNEK TİCARET A.Ş."});
    } else {
      // This holds for the upload faults too: a refused document is not recorded as uploaded.
      EXPECT_TRUE(FPortal->Uploads.empty());
    }
  }
}

TEST_F(ServiceHelperTest, WorkingFilesLiveInThePrivateFolderUnderFixedNames) {
  ASSERT_TRUE(Login());
  FPortal->Documents[UserAccountSignProcType::PROCESS] = BytesOf("<a>first</a>");
  FPortal->Documents[UserAccountSignProcType::CANCEL] = BytesOf("");
  UString msg;
  ASSERT_EQ(FHelper->SignServiceData(UserAccountSignProcType::PROCESS, FCert, msg), 1);
  const std::string folder = PrivateFolder();
  EXPECT_EQ(FSigner.Sources.back(), folder + "/UnsignedData.XML");
  EXPECT_EQ(FSigner.Targets.back(), folder + "/SignedData.XML");
  // The signed file is still in the folder after the upload, so it stays until the next service
  // overwrites it.
  EXPECT_EQ(TServiceHelper::FileToByteArray(folder + "/SignedData.XML"), TFakeCounterSigner::Signed("<a>first</a>"));

  // The next service overwrites them; an empty document gives an empty file.
  ASSERT_EQ(FHelper->SignServiceData(UserAccountSignProcType::CANCEL, FCert, msg), 1);
  // The first document left 12 bytes under this name; a size of 0 shows that the file was
  // truncated, not written over from the start.
  EXPECT_EQ(fs::file_size(folder + "/UnsignedData.XML"), 0u);
  EXPECT_EQ(FPortal->Uploads[UserAccountSignProcType::CANCEL], TFakeCounterSigner::Signed(""));
}

TEST_F(ServiceHelperTest, WithoutABuilderEveryServiceFailsToSign) {
  // A null builder does not stop login or download. It ends like a builder that returns -1: code 3
  // with the signing message, not the download one.
  TServiceHelper helper(FUI, FakeFactory(FPortal), nullptr);
  TServiceList list;
  ASSERT_TRUE(helper.GetServiceList(u"x", u"u", u"p", list));
  FPortal->Documents[UserAccountSignProcType::PROCESS] = BytesOf("<a/>");
  UString msg;
  EXPECT_EQ(helper.SignServiceData(UserAccountSignProcType::PROCESS, FCert, msg), 3);
  EXPECT_EQ(msg, u"İmzalama başarısız");
  EXPECT_TRUE(FPortal->Uploads.empty());
}

// With the real builder: the service documents it cannot or must not sign become their results,
// and nothing is uploaded for them.
TEST_F(ServiceHelperTest, RealBuilderOutcomesBecomeResults) {
  // Declared before the helper, which holds its address, so that it outlives it.
  TCounterSignatureBuilder builder;
  TServiceHelper helper(FUI, FakeFactory(FPortal), &builder);
  TServiceList list;
  ASSERT_TRUE(helper.GetServiceList(u"x", u"u", u"p", list));
  TFakeCertificate seal(kSealCert, nullptr, "s", kSealKey);
  const struct {
    const char* fixture;
    int code;
    UString msg;
  } cases[] = {
      {"countersign/service.xml", 1, u"Başarılı"},
      {"countersign/service_form_t.xml", 3, u"İmza verisi indirilemedi"},      // the engine refuses form T
      {"countersign/service_countersigned.xml", 3, u"İmzalama başarısız"},     // our Ids are taken
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // One portal serves all cases, so the first case's upload would otherwise be counted against
    // the refused ones.
    FPortal->Uploads.clear();
    FPortal->Documents[UserAccountSignProcType::PROCESS] = ReadFixture(c.fixture);
    UString msg;
    EXPECT_EQ(helper.SignServiceData(UserAccountSignProcType::PROCESS, seal, msg), c.code);
    EXPECT_EQ(msg, c.msg);
    EXPECT_EQ(FPortal->Uploads.size(), c.code == 1 ? 1u : 0u);
  }
}

using TempDirectoryTest = TTempRoot;

TEST_F(TempDirectoryTest, CreatesAPrivateFolderAndTightensAWideOne) {
  const std::string expected = PrivateFolder() + "/";
  EXPECT_EQ(TServiceHelper::GetTempDirectory(), expected);
  struct stat st {};
  // lstat looks at the path itself, so a symlink to a folder would not pass as a folder.
  ASSERT_EQ(lstat(PrivateFolder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask takes in the set-id and sticky bits as well, so the mode must be 0700 with nothing
  // added.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The folder already exists now and is open to everyone; the next call must narrow it again, not
  // merely accept it.
  ASSERT_EQ(chmod(PrivateFolder().c_str(), 0777), 0);
  EXPECT_EQ(TServiceHelper::GetTempDirectory(), expected);
  ASSERT_EQ(lstat(PrivateFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A trailing slash in $TMPDIR does not double the separator.
  setenv("TMPDIR", (FRoot + "/").c_str(), 1);
  EXPECT_EQ(TServiceHelper::GetTempDirectory(), expected);
}

TEST_F(TempDirectoryTest, RefusesASymlinkAFileOrSomeoneElsesFolder) {
  const std::string folder = PrivateFolder();
  fs::create_directory(FRoot + "/elsewhere");
  fs::create_directory_symlink(FRoot + "/elsewhere", folder);
  EXPECT_THROW(TServiceHelper::GetTempDirectory(), EInOutError);
  // Removes only the link, leaving the path free for the plain-file case.
  fs::remove(folder);

  std::ofstream(folder) << "x";
  EXPECT_THROW(TServiceHelper::GetTempDirectory(), EInOutError);
  fs::remove(folder);

  if (geteuid() == 0) {  // only root can give a folder away
    fs::create_directory(folder);
    // The mode is made right first, so the foreign owner is the only ground left for refusal.
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_THROW(TServiceHelper::GetTempDirectory(), EInOutError);
  }
}

TEST_F(TempDirectoryTest, FileRoutinesRoundTripAnySizeAndNeverFollowSymlinks) {
  const std::string file = FRoot + "/data.bin";
  // The sizes cover an empty file, a single byte, both sides of 1024 and several times that. The
  // same file is rewritten each time.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{5000}}) {
    ByteArray data(size);
    // Values wrap at 256: index 36 gives 255 and index 37 gives 6. As 7 is odd, the larger sizes
    // contain every byte value, including zero and line breaks, so any text-mode handling would
    // show.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    TServiceHelper::ByteArrayToFile(data, file);
    EXPECT_EQ(fs::file_size(file), size);
    EXPECT_EQ(TServiceHelper::FileToByteArray(file), data) << size;
  }
  // Writing replaces a longer file completely.
  TServiceHelper::ByteArrayToFile(BytesOf("ab"), file);
  EXPECT_EQ(TServiceHelper::FileToByteArray(file), BytesOf("ab"));

  // A missing file raises an error instead of reading as empty, and writing does not create
  // missing parent folders.
  EXPECT_THROW(TServiceHelper::FileToByteArray(FRoot + "/absent"), EInOutError);
  EXPECT_THROW(TServiceHelper::ByteArrayToFile(BytesOf("x"), FRoot + "/no/such/folder/f"), EInOutError);

  const std::string victim = FRoot + "/victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, FRoot + "/link");
  // The write must fail at the link; the check after it reads the link's target directly to show
  // that its content survived.
  EXPECT_THROW(TServiceHelper::ByteArrayToFile(BytesOf("overwrite"), FRoot + "/link"), EInOutError);
  EXPECT_EQ(TServiceHelper::FileToByteArray(victim), BytesOf("keep"));
}

}  // namespace
}  // namespace selvaro
