// The whole program as main() wires it, offscreen: the wizard over the portal emulator, the real
// certificate dialogs (a SoftHSM2 token and a "MY" store made by their fixture scripts), the Qt
// PIN window and the counter-signature builder. Only the message boxes are recorded instead of
// shown. What the emulator received is checked with xmlsec1.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QCloseEvent>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>

#include <fstream>
#include <functional>

#include "AppDoubles.h"
#include "SlowCard.h"
#include "WizardDriving.h"
#include "app/FormSelectCertificate.h"
#include "app/FormSelectPKCS11Certificate.h"
#include "app/FormWizard.h"
#include "app/SignHelper.h"
#include "app/WizardCertificateChoice.h"
#include "security/winstore/SBWin32CryptoProvider.h"
#include "tests/pkcs11/P11TestSupport.h"
#include "tests/portal/PortalEmulator.h"
#include "tests/support/TestProcess.h"

namespace selvaro {
namespace {

using namespace selvaro::testing;

const std::string kFixtures = SELVARO_FIXTURES_DIR "/countersign/";

QString Base64(const ByteArray& bytes) {
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())).toBase64());
}
QString Base64(const std::string& text) { return Base64(ByteArray(text.begin(), text.end())); }

// Restores (or removes) an environment variable when the test ends.
class TScopedEnv {
 public:
  TScopedEnv(const char* name, const char* value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~TScopedEnv() {
    if (FOld)
      setenv(FName, FOld->c_str(), 1);
    else
      unsetenv(FName);
  }

 private:
  const char* FName;
  std::optional<std::string> FOld;
};

class EndToEndTest : public TTempRoot {
 protected:
  static void SetUpTestSuite() {
    EnsureApplication();
    InstallWin32CryptoProvider();  // as main() does, before anything asks for a provider
    FEmulator = std::make_unique<TPortalEmulator>();
  }
  static void TearDownTestSuite() { FEmulator.reset(); }
  void TearDown() override {
    FWizard.reset();
    TTempRoot::TearDown();
  }

  // Configuration beside nothing but the test's folder, and the wizard wired as main() does.
  void Start(const QJsonObject& script) {
    FEmulator->SetScript(QJsonDocument(script).toJson().toStdString());
    const std::string config = FRoot + "/selvaro.ini";
    std::ofstream(config) << "[Settings]\nServiceURL=" << FEmulator->BaseURL() << "\nuserName=user\npassword=secret\n";
    TWizardEnvironment environment;
    environment.UI = &FUI;
    environment.ServiceFactory = [](const UString& address) { return MakeUserAccountClient(address, 5000); };
    environment.CertificateChoice = &FChoice;
    environment.CounterSigner = &FBuilder;
    environment.ConfigFileName = config;
    FWizard = std::make_unique<TfrmWizard>(std::move(environment));
    FChoice.SetParent(FWizard.get());
    FWizard->show();
  }
  void Click(const char* name) { ChildOf<QPushButton>(FWizard.get(), name)->click(); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> texts;
    for (const auto& box : FUI.Boxes) texts.push_back(QString::fromStdU16String(box.Text).toStdString());
    return texts;
  }

  // The token dialog: the module is the one the environment named; the test token with PIN 1234
  // typed into the PIN window, the signing certificate.
  void DriveTokenDialog(QWidget* dialog) {
    if (ChildOf<QLineEdit>(dialog, "edtCardLib")->text() != QString::fromLatin1(p11test::kSoftHsm))
      throw std::runtime_error("the module path is not the one the environment named");
    ChooseTokenCertificate(dialog, u"Selvaro Test", QStringLiteral("1234"), QStringLiteral("Ayşe Çelik Öztürk"), FFailures);
  }

  // One service, e-Fatura, with the portal's signed document; the title check passes.
  static QJsonObject OneServiceScript() {
    QJsonObject script;
    // One row appended, since QJsonArray{QJsonArray{...}} is a copy under one compiler.
    QJsonArray services;
    services.append(QJsonArray{"PROCESS", QStringLiteral("e-Fatura")});
    script["services"] = services;
    script["documents"] = QJsonObject{{"PROCESS", Base64(ReadFileBytes(kFixtures + "service.xml"))}};
    script["titleValidation"] = QJsonObject{{"resultCode", 1}};
    return script;
  }

  // From the login page of a started wizard to the final page: the token dialog (refresh, "Kartı
  // Aç", the PIN window, the signing certificate, "Seç"), the title check, e-Fatura signed and sent.
  void SignOneServiceWithTheToken() {
    Click("btnLogin");
    ASSERT_EQ(FWizard->ActivePage(), TfrmWizard::pageServices) << ::testing::PrintToString(Messages());
    Click("btnNext");
    OnNextModal(
        [this](QWidget* dialog) {
          ChooseTokenCertificate(dialog, u"Selvaro Test", QStringLiteral("1234"), QStringLiteral("Ayşe Çelik Öztürk"),
                                 FFailures);
        },
        FFailures);
    Click("btnSelCert");
    ASSERT_EQ(FFailures, "");
    ASSERT_NE(FWizard->Certificate(), nullptr) << ::testing::PrintToString(Messages());
    Click("btnNext");
    ASSERT_EQ(FWizard->ActivePage(), TfrmWizard::pageFinal) << ::testing::PrintToString(Messages());
    ASSERT_EQ(FinalPageLines(*FWizard),
              (QStringList{"İmzalama işlemi sonucu aşağıdaki gibidir", "e-Fatura.  Sonuç: Başarılı"}));
  }

  static std::unique_ptr<TPortalEmulator> FEmulator;
  TRecordingUI FUI;
  TQtPinPrompt FPin;
  TWizardCertificateChoice FChoice{FUI, FPin};
  TCounterSignatureBuilder FBuilder;
  std::unique_ptr<TfrmWizard> FWizard;
  std::string FFailures;  // what went wrong inside the dialogs
};

std::unique_ptr<TPortalEmulator> EndToEndTest::FEmulator;

// Every outcome of the signing loop in one run, once per certificate path: signed and uploaded;
// upload refused and download answered with a SOAP fault; a document without a signature to
// counter-sign, a form-T document and one the builder cannot read.
TEST_F(EndToEndTest, EveryServiceOutcomeOnBothCertificatePaths) {
  const ByteArray service = ReadFileBytes(kFixtures + "service.xml");
  const ByteArray localNs = ReadFileBytes(kFixtures + "service_local_ns.xml");
  QJsonObject script;
  const std::pair<const char*, const char*> kinds[] = {
      {"PROCESS", "e-Fatura"},          {"EARCHIVEPROCESS", "e-Arşiv"},       {"EBOOKPROCESS", "e-Defter"},
      {"STORAGEPROCESS", "e-Saklama"}, {"EDESPATCHPROCESS", "e-İrsaliye"}, {"ESEVOUCHERPROCESS", "e-SMM"},
      {"EPRECEIPTPROCESS", "e-MM"}};
  QJsonArray services;
  for (const auto& [kind, description] : kinds) services.append(QJsonArray{kind, QString::fromUtf8(description)});
  script["services"] = services;
  script["documents"] = QJsonObject{
      {"PROCESS", Base64(service)},
      {"EARCHIVEPROCESS", Base64(localNs)},
      {"EBOOKPROCESS", Base64(service)},
      {"STORAGEPROCESS", QJsonObject{{"fault", "Belge bulunamadı"}}},
      {"EDESPATCHPROCESS", Base64(std::string("<?xml version=\"1.0\"?><Fatura><Tutar>10</Tutar></Fatura>"))},
      {"ESEVOUCHERPROCESS", Base64(ReadFileBytes(kFixtures + "service_form_t.xml"))},
      {"EPRECEIPTPROCESS", Base64(std::string("<Fatura><Tutar>10</Fatura>"))},
  };
  script["uploadFaults"] = QJsonObject{{"EBOOKPROCESS", "İmza doğrulanamadı"}};
  script["titleValidation"] = QJsonObject{{"resultCode", 1}};
  const struct {
    const char* expected;
    int picture;
  } rows[] = {
      {"e-Fatura.  Sonuç: Başarılı", 1},
      {"e-Arşiv.  Sonuç: Başarılı", 1},
      {"e-Defter.  Sonuç: İmza verisi gönderilemedi. (İmza doğrulanamadı)", 2},
      {"e-Saklama.  Sonuç: İmza verisi indirilemedi (Belge bulunamadı)", 2},
      {"e-İrsaliye.  Sonuç: İmzalama başarısız", 3},
      {"e-SMM.  Sonuç: İmza verisi indirilemedi", 3},  // the builder raises on a form-T signature
      {"e-MM.  Sonuç: İmza verisi indirilemedi", 3},
  };

  p11test::TokenCopy token;
  const std::string store = FRoot + "/store";
  ASSERT_EQ(ShellStatus(std::string(SELVARO_FIXTURES_DIR) + "/wincrypt/make-store.sh " + store + " " SELVARO_CERTSTORE), 0);
  const TScopedEnv home("SELVARO_WINCRYPT_HOME", store.c_str());
  const TScopedEnv module("SELVARO_PKCS11_MODULE", p11test::kSoftHsm);
  const struct {
    const char* name;
    int combo;  // 0 the store, 1 the token
    std::function<void(QWidget*)> drive;
    std::string certificatePem;
  } paths[] = {
      {"token", 1, [this](QWidget* w) { DriveTokenDialog(w); }, token.Work("signer.pem").string()},
      {"store", 0, [](QWidget* w) { ChooseStoreCertificate(w, QStringLiteral("Signer KSP")); }, store + "/ksp.cert.pem"},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    FUI = TRecordingUI{};
    Start(script);
    Click("btnLogin");
    ASSERT_EQ(FWizard->ActivePage(), TfrmWizard::pageServices) << ::testing::PrintToString(Messages());
    Click("btnNext");
    ASSERT_EQ(FWizard->ActivePage(), TfrmWizard::pageSigning);
    ChildOf<QComboBox>(FWizard.get(), "comboCardLib")->setCurrentIndex(path.combo);
    FFailures.clear();
    OnNextModal(path.drive, FFailures);
    Click("btnSelCert");
    ASSERT_EQ(FFailures, "");
    ASSERT_NE(FWizard->Certificate(), nullptr) << ::testing::PrintToString(Messages());
    Click("btnNext");
    ASSERT_EQ(FWizard->ActivePage(), TfrmWizard::pageFinal) << ::testing::PrintToString(Messages());
    EXPECT_TRUE(FUI.Boxes.empty()) << ::testing::PrintToString(Messages());

    auto* results = ChildOf<QTreeWidget>(FWizard.get(), "listSigningResult");
    ASSERT_EQ(results->topLevelItemCount(), static_cast<int>(std::size(rows)));
    for (int i = 0; i < results->topLevelItemCount(); ++i) {
      EXPECT_EQ(results->topLevelItem(i)->text(0).toStdString(), rows[i].expected);
      EXPECT_TRUE(SamePicture(results->topLevelItem(i)->icon(0), rows[i].picture)) << rows[i].expected;
    }

    // The two accepted uploads carry the counter-signature, verified by
    // xmlsec1 with the chosen certificate; the portal's own signature still verifies beside it.
    const QJsonArray uploads = QJsonDocument::fromJson(QByteArray::fromStdString(FEmulator->UploadsJson())).array();
    ASSERT_EQ(uploads.size(), 2);
    EXPECT_EQ(uploads[0].toObject()["procType"].toString(), "PROCESS");
    EXPECT_EQ(uploads[1].toObject()["procType"].toString(), "EARCHIVEPROCESS");
    for (size_t i = 0; i < 2; ++i) {
      const std::string upload = FRoot + "/upload" + std::to_string(i) + ".xml";
      TServiceHelper::ByteArrayToFile(FEmulator->Upload(i), upload);
      for (const auto& [node, cert] : {std::pair{"Counter_Signature_1", path.certificatePem},
                                       std::pair{"Signature_1", kFixtures + "portal.pem"}}) {
        EXPECT_EQ(ShellStatus(XmlsecVerifyCommand(upload, node, cert) + " >/dev/null 2>&1"), 0) << i << " " << node;
      }
      // A certificate that did not sign must not verify: the check above can fail.
      EXPECT_NE(ShellStatus(XmlsecVerifyCommand(upload, "Counter_Signature_1", kFixtures + "seal.pem") + " >/dev/null 2>&1"),
                0);
    }
    FWizard.reset();
  }
}

// The whole road on a card whose every call waits until the window's thread answers (at most a
// second, the longest a window may go unanswered): login, the token dialog (refresh, "Kartı Aç",
// the PIN window, the listing, a row, "Seç"), the title check, the signature and upload, and
// "Kapat", which gives the card back before the window goes. No module call is made on the
// window's thread, the window answers during every one, and the upload verifies.
TEST_F(EndToEndTest, ASlowCardLeavesTheWindowAnsweringThroughTheWholeRoad) {
  p11test::TokenCopy token;
  SlowCardModule slow;
  const std::string modulePath = SlowCardModule::Path().toStdString();
  const TScopedEnv module("SELVARO_PKCS11_MODULE", modulePath.c_str());
  QTimer ping;
  ping.setInterval(5);
  QObject::connect(&ping, &QTimer::timeout, [&] { slow.Ping(); });
  ping.start();
  slow.WatchThisThread(std::chrono::milliseconds(1000));

  Start(OneServiceScript());
  ASSERT_NO_FATAL_FAILURE(SignOneServiceWithTheToken());
  Click("btnCancel");
  EXPECT_FALSE(FWizard->isVisible());
  FWizard.reset();
  const long long watched = slow.WatchedCalls();
  slow.Unwatch();
  ping.stop();

  EXPECT_GT(watched, 20) << "the module was not watched over the road";
  EXPECT_EQ(slow.WindowThreadCalls(), "") << "module calls made on the window's thread";
  EXPECT_EQ(slow.UnansweredCalls(), "") << "module calls during which the window did not answer";
  EXPECT_TRUE(FUI.Boxes.empty()) << ::testing::PrintToString(Messages());
  const std::string upload = FRoot + "/upload.xml";
  TServiceHelper::ByteArrayToFile(FEmulator->Upload(0), upload);
  EXPECT_EQ(ShellStatus(XmlsecVerifyCommand(upload, "Counter_Signature_1", token.Work("signer.pem").string()) +
                        " >/dev/null 2>&1"),
            0);
}

// Giving the card back at the end (logout, session close, finalize) takes its time on a slow card.
// Whether "Kapat" or the window manager's close starts it, the window stays, showing that the
// program ends, until the module's last call has returned, whatever is asked of it meanwhile; only
// then does it go and the application's loop end, with no question asked.
TEST_F(EndToEndTest, CloseRequestsWhileTheCardIsGivenBackChangeNothing) {
  p11test::TokenCopy token;
  SlowCardModule slow;
  const std::string modulePath = SlowCardModule::Path().toStdString();
  const TScopedEnv module("SELVARO_PKCS11_MODULE", modulePath.c_str());
  const QString ending = QStringLiteral("Program kapanıyor... Lütfen bekleyin.");

  auto windowManagerClose = [this] {
    QCloseEvent request;  // as the window system delivers it to the window (Alt+F4 comes so too)
    QCoreApplication::sendEvent(FWizard->windowHandle(), &request);
  };
  const struct {
    const char* name;
    std::function<void()> make;
  } requests[] = {
      {"the window manager's close", windowManagerClose},
      {"a click on Kapat", [this] { QTest::mouseClick(ChildOf<QPushButton>(FWizard.get(), "btnCancel"), Qt::LeftButton); }},
      {"the window's close()", [this] { FWizard->close(); }},
      {"a close event sent to the widget",
       [this] {
         QCloseEvent request;
         QCoreApplication::sendEvent(FWizard.get(), &request);
       }},
      {"closing every window", [] { QApplication::closeAllWindows(); }},
      {"the application's quit", [] { QCoreApplication::quit(); }},
  };
  const struct {
    const char* name;
    std::function<void()> start;
  } firsts[] = {
      {"Kapat", [this] { Click("btnCancel"); }},
      {"the window manager's close", windowManagerClose},
  };
  for (const auto& first : firsts) {
    SCOPED_TRACE(first.name);
    FUI = TRecordingUI{};
    Start(OneServiceScript());
    ASSERT_NO_FATAL_FAILURE(SignOneServiceWithTheToken());

    const QPointer<TfrmWizard> window(FWizard.get());
    auto there = [&] {
      return window && window->isVisible() && window->windowHandle() && window->windowHandle()->handle() &&
             ChildOf<QLabel>(window, "Label10")->text() == ending;
    };
    std::string removedBy;  // the requests after which the window was not there as it was
    size_t made = 0;
    bool released = false;
    slow.Hold("C_Finalize", std::chrono::milliseconds(kHoldBound).count());
    QTimer tick;
    tick.setInterval(10);
    // One request a tick while the module is inside its last call; the next tick looks at the window.
    QObject::connect(&tick, &QTimer::timeout, [&] {
      if (released || !slow.InHeldCall()) return;
      if (made > 0 && !there()) removedBy += std::string(requests[made - 1].name) + "\n";
      if (made == std::size(requests) || !window) {
        released = true;
        slow.Release();
        return;
      }
      requests[made++].make();
    });
    std::optional<long long> returnedWhenGone;
    const QMetaObject::Connection gone = QObject::connect(qApp, &QGuiApplication::lastWindowClosed, [&] {
      if (!returnedWhenGone) returnedWhenGone = slow.HeldReturned();
    });
    int code = -1;
    {
      const TReleaseAfter bound(kHoldBound, [&] { slow.Release(); });
      code = RunApplication([&] {
        tick.start();
        first.start();
      });
    }
    tick.stop();
    QObject::disconnect(gone);

    EXPECT_EQ(code, 0) << "the program did not end";
    EXPECT_TRUE(released) << "the requests were not all made while the module worked";
    EXPECT_EQ(made, std::size(requests));
    EXPECT_EQ(removedBy, "") << "requests that removed the window while the card was given back";
    EXPECT_EQ(returnedWhenGone, std::optional<long long>(1)) << "the window went before the module's last call returned";
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(PKCS11ModuleList().ModuleCount(), 0) << "the card was not given back";
    EXPECT_TRUE(FUI.Boxes.empty()) << ::testing::PrintToString(Messages());
    EXPECT_FALSE(FUI.Hourglass);
    FWizard.reset();
  }
}

// The token certificate chosen, then "..." and the same certificate chosen again: the first
// choice's storage is given back (its session close held), and a close is asked for and confirmed ("Evet")
// meanwhile. The second choice is the wizard's: the program ends giving it back as it always does,
// with no module call on the window's thread and the window answering during every one.
TEST_F(EndToEndTest, CloseConfirmedWhileASecondChoiceGivesBackTheFirstStorage) {
  p11test::TokenCopy token;
  SlowCardModule slow;
  const std::string modulePath = SlowCardModule::Path().toStdString();
  const TScopedEnv module("SELVARO_PKCS11_MODULE", modulePath.c_str());
  const UString card = u"Kartla bir işlem sürüyor. Program, bu işlem bittiğinde kapanacak. Kapatılsın mı?";
  auto choose = [this](QWidget* dialog) {
    ChooseTokenCertificate(dialog, u"Selvaro Test", QStringLiteral("1234"), QStringLiteral("Ayşe Çelik Öztürk"), FFailures);
  };
  auto chooseAndHoldTheSessionClose = [&](QWidget* dialog) {
    choose(dialog);
    // From "Seç" on: the first storage's session close, as it is given back (the token stays
    // logged in for the second one).
    slow.Hold("C_CloseSession", std::chrono::milliseconds(kHoldBound).count());
  };

  FUI.Answers = {true};  // "Evet"
  Start(OneServiceScript());
  Click("btnLogin");
  ASSERT_EQ(FWizard->ActivePage(), TfrmWizard::pageServices) << ::testing::PrintToString(Messages());
  Click("btnNext");
  OnNextModal(choose, FFailures);
  Click("btnSelCert");
  ASSERT_EQ(FFailures, "");
  ASSERT_NE(FWizard->Certificate(), nullptr) << ::testing::PrintToString(Messages());

  QTimer ping;
  ping.setInterval(5);
  QObject::connect(&ping, &QTimer::timeout, [&] { slow.Ping(); });
  ping.start();
  slow.WatchThisThread(std::chrono::milliseconds(1000));
  bool requested = false;
  QTimer tick;
  tick.setInterval(10);
  // Inside the held call: the window manager's close, answered "Evet"; then the call goes on.
  QObject::connect(&tick, &QTimer::timeout, [&] {
    if (requested || !slow.InHeldCall()) return;
    requested = true;
    QCloseEvent request;
    QCoreApplication::sendEvent(FWizard->windowHandle(), &request);
    slow.Release();
  });
  tick.start();
  {
    const TReleaseAfter bound(kHoldBound, [&] { slow.Release(); });
    OnNextModal(chooseAndHoldTheSessionClose, FFailures);
    Click("btnSelCert");
  }
  tick.stop();
  const long long watched = slow.WatchedCalls();
  const std::string onWindowThread = slow.WindowThreadCalls();
  const std::string unanswered = slow.UnansweredCalls();
  const int modulesLeft = PKCS11ModuleList().ModuleCount();
  slow.Unwatch();
  ping.stop();

  EXPECT_EQ(FFailures, "");
  EXPECT_TRUE(requested) << "the first storage's session close was not reached";
  EXPECT_GT(watched, 5) << "the module was not watched over the second choice";
  EXPECT_EQ(onWindowThread, "") << "module calls made on the window's thread";
  EXPECT_EQ(unanswered, "") << "module calls during which the window did not answer";
  EXPECT_EQ(modulesLeft, 0) << "the card was not given back before the window went";
  ASSERT_EQ(FUI.Boxes.size(), 1u) << ::testing::PrintToString(Messages());
  EXPECT_EQ(FUI.Boxes[0].Kind, "question");
  EXPECT_EQ(FUI.Boxes[0].Text, card);
  EXPECT_FALSE(FWizard->isVisible());
  EXPECT_EQ(FUI.QuitCalls, 1);
  EXPECT_FALSE(FUI.Hourglass);
  FWizard.reset();
  EXPECT_EQ(PKCS11ModuleList().ModuleCount(), 0);
}

// The token dialog starts from the module the environment names, when that is an absolute path.
TEST_F(EndToEndTest, TokenModuleFromTheEnvironment) {
  const std::string fallback = [] {
    const TScopedEnv none("SELVARO_PKCS11_MODULE", nullptr);
    return DefaultPKCS11ModulePath();
  }();
  const struct {
    const char* value;
    std::string expected;
  } cases[] = {
      {"/opt/token/libtoken.so", "/opt/token/libtoken.so"},
      {p11test::kSoftHsm, p11test::kSoftHsm},
      {"", fallback},
      {"libsofthsm2.so", fallback},  // a bare name would go through the loader's search path
      {nullptr, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const TScopedEnv module("SELVARO_PKCS11_MODULE", c.value);
    EXPECT_EQ(DefaultPKCS11ModulePath(), c.expected);
    TElPKCS11CertStorage storage;
    TfrmPKCS11CertSel dialog(storage, FUI, FPin);
    EXPECT_EQ(ChildOf<QLineEdit>(&dialog, "edtCardLib")->text().toStdString(), c.expected);
  }
}

}  // namespace
}  // namespace selvaro
