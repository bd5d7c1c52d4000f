// Test doubles for the wizard's seams: the UI, the account service, the certificate dialogs and
// the counter-signature builder. Each records what it was asked and answers from a script.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QHeaderView>
#include <QTreeWidget>
#include <QIcon>
#include <QImage>
#include <QString>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <unistd.h>

#include "app/CertificateChoice.h"
#include "app/ServiceHelper.h"
#include "app/UserAccountService.h"
#include "app/WizardPictures.h"
#include "app/WizardUI.h"
#include "platform/soap/SOAPMessage.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHex.h"
#include "tests/support/TestXmlsec.h"

// Failure messages show Qt's strings as text.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace selvaro::testing {

using namespace ::selvaro::testsupport;

// A result row's icon is the result page's picture of that index.
inline bool SamePicture(const QIcon& icon, int index) {
  return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32) ==
         WizardResultPicture(index).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Saves a picture of the widget beside the test program (screenshots/NAME under the build folder,
// never in the sources) for a person to look at; returns its path, empty when it could not be saved.
inline std::string SaveScreenshot(QWidget& widget, const QString& name) {
  const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
  const QString path = folder + QLatin1Char('/') + name;
  if (!QDir().mkpath(folder) || !widget.grab().save(path)) return {};
  return path.toStdString();
}

// Every text of the list is whole on the screen: each column is at least its form width, as wide
// as the font's measure of each cell's text with its picture and of the header, the window shows
// every column (as far as the screen allows), every row is as high as its texts' glyphs, and each
// cell keeps its text as its tooltip.
inline void ExpectWholeTexts(QTreeWidget* list, const std::vector<int>& minimums) {
  const QFontMetrics metrics(list->font());
  int total = 0;
  for (int column = 0; column < list->columnCount(); ++column) {
    SCOPED_TRACE(column);
    const int width = list->columnWidth(column);
    total += width;
    if (column < static_cast<int>(minimums.size())) {
      EXPECT_GE(width, minimums[column]);
    }
    EXPECT_GE(width, static_cast<QAbstractItemView*>(list)->sizeHintForColumn(column));
    if (!list->isHeaderHidden()) {
      EXPECT_GT(width, metrics.horizontalAdvance(list->headerItem()->text(column)));
      EXPECT_GE(width, list->header()->sectionSizeHint(column));
    }
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* row = list->topLevelItem(i);
      const QString text = row->text(column);
      EXPECT_EQ(row->toolTip(column), text);
      const int picture = row->icon(column).isNull() ? 0 : list->iconSize().width();
      EXPECT_GT(width, metrics.horizontalAdvance(text) + picture) << text.toStdString();
      if (!text.isEmpty()) {
        EXPECT_GE(list->visualItemRect(row).height(), metrics.boundingRect(text).height() + 2) << text.toStdString();
      }
    }
  }
  const int fits = list->screen() ? list->screen()->availableGeometry().width() * 9 / 10 : total;
  EXPECT_GE(list->viewport()->width(), std::min(total, fits - 2 * list->frameWidth() - 40));
}

// The test program's main() makes the one QApplication; widget tests check that it is there.
inline void EnsureApplication() { ASSERT_NE(QApplication::instance(), nullptr); }

class TRecordingUI : public TWizardUI {
 public:
  struct TBox {
    std::string Kind;  // "message", "error" or "question"
    UString Text;
    bool Hourglass = false;  // the wait cursor was on while the box was shown
  };
  void ShowMessage(const UString& text) override { Boxes.push_back({"message", text, Hourglass}); }
  void ShowError(const UString& text) override { Boxes.push_back({"error", text, Hourglass}); }
  bool AskYesNo(const UString& question) override {
    Boxes.push_back({"question", question, Hourglass});
    if (Answers.empty()) throw std::logic_error("unexpected question");
    const bool answer = Answers.front();
    Answers.pop_front();
    return answer;
  }
  void SetHourglass(bool busy) override {
    Hourglass = busy;
    if (busy) ++HourglassShown;
  }
  void Quit() override { ++QuitCalls; }

  std::vector<TBox> Boxes;
  std::deque<bool> Answers;
  bool Hourglass = false;
  int HourglassShown = 0;
  int QuitCalls = 0;
};

// What a scripted call does: answer normally, raise a SOAP fault or a transport error.
struct TFault {
  enum TKind { None, Remote, Transport } Kind = None;
  std::string Text;
  void RaiseIfSet() const {
    if (Kind == Remote)
      throw ERemotableException(QString::fromStdString(Text).toStdU16String(), u"s:Client");
    if (Kind == Transport) throw std::runtime_error(Text);
  }
};

struct TTitleAnswer {
  bool HasResult = true;
  std::optional<int32_t> Code;  // unassigned when empty
  UString Msg;
  TFault Fault;
};

// The account service, scripted; shared so a test can read it after the helper dropped its client.
struct TScriptedPortal {
  TFault LoginFault;
  std::vector<std::pair<UserAccountSignProcType, UString>> Services;
  TTitleAnswer Validation{true, 1, u"", {}};
  TTitleAnswer Update{true, 1, u"", {}};
  std::map<UserAccountSignProcType, ByteArray> Documents;
  std::map<UserAccountSignProcType, TFault> DownloadFaults;
  bool DownloadWithoutData = false;
  TFault UploadFault;

  // Recorded requests.
  std::vector<UString> URLs;
  struct TLogin {
    bool UserNameAssigned, PassWordAssigned, OthersAssigned;
    UString UserName, PassWord;
  };
  std::vector<std::pair<std::string, TLogin>> Calls;
  std::vector<std::pair<UString, UString>> TitleRequests;  // title, vknTckn
  std::map<UserAccountSignProcType, ByteArray> Uploads;
  int UpdateTitleCalls = 0;

  void Record(const char* operation, const LoginType* login) {
    TLogin l{};
    if (login) {
      l.UserNameAssigned = login->userName.Assigned();
      l.PassWordAssigned = login->passWord.Assigned();
      l.OthersAssigned = login->appStr.Assigned() || login->source.Assigned() || login->version.Assigned();
      l.UserName = login->userName.Get();
      l.PassWord = login->passWord.Get();
    }
    Calls.emplace_back(operation, l);
  }
};

class TFakeAccountService : public IUserAccountService {
 public:
  explicit TFakeAccountService(std::shared_ptr<TScriptedPortal> portal) : FPortal(std::move(portal)) {}

  std::unique_ptr<GetUserAccountDataExResponse> GetUserAccountDataEx(const ::selvaro::GetUserAccountDataEx&) override {
    throw std::logic_error("not used by the program");
  }
  std::unique_ptr<UpdateUserAccountDataExResponse> UpdateUserAccountDataEx(
      const ::selvaro::UpdateUserAccountDataEx&) override {
    throw std::logic_error("not used by the program");
  }
  std::unique_ptr<GetUserAccountServicesListResponse> GetUserAccountServicesList(
      const ::selvaro::GetUserAccountServicesList& parameters) override {
    FPortal->Record("GetUserAccountServicesList", parameters.login.get());
    FPortal->LoginFault.RaiseIfSet();
    auto response = std::make_unique<GetUserAccountServicesListResponse>();
    ArrayOfKeyValueOfUserAccountSignProcTypestringH5FFhnRs list;
    for (const auto& [kind, description] : FPortal->Services) list.push_back({kind, description});
    if (!list.empty()) response->procTypesList.Set(std::move(list));
    return response;
  }
  std::unique_ptr<GetUserAccountServiceDataResponse> GetUserAccountServiceData(
      const ::selvaro::GetUserAccountServiceData& parameters) override {
    FPortal->Record("GetUserAccountServiceData", parameters.login.get());
    if (const auto fault = FPortal->DownloadFaults.find(parameters.procType.Get());
        fault != FPortal->DownloadFaults.end())
      fault->second.RaiseIfSet();
    auto response = std::make_unique<GetUserAccountServiceDataResponse>();
    if (FPortal->DownloadWithoutData) return response;
    response->userData = std::make_unique<UserDataType>();
    response->userData->binaryData = std::make_unique<base64BinaryData>();
    response->userData->binaryData->Value.Set(FPortal->Documents[parameters.procType.Get()]);
    return response;
  }
  std::unique_ptr<UpdateUserAccountServiceDataResponse> UpdateUserAccountServiceData(
      const ::selvaro::UpdateUserAccountServiceData& parameters) override {
    FPortal->Record("UpdateUserAccountServiceData", parameters.login.get());
    FPortal->UploadFault.RaiseIfSet();
    if (!parameters.userData || !parameters.userData->binaryData || !parameters.procType.Assigned())
      throw std::logic_error("incomplete upload request");
    FPortal->Uploads[parameters.procType.Get()] = parameters.userData->binaryData->Value.Get();
    return std::make_unique<UpdateUserAccountServiceDataResponse>();
  }
  std::unique_ptr<UserTitleValidationResponse> UserTitleValidation(
      const ::selvaro::UserTitleValidation& parameters) override {
    FPortal->Record("UserTitleValidation", parameters.login.get());
    FPortal->TitleRequests.emplace_back(parameters.title.Get(), parameters.vknTckn.Get());
    auto response = std::make_unique<UserTitleValidationResponse>();
    response->UserTitleValidationResult = Result(FPortal->Validation);
    return response;
  }
  std::unique_ptr<UpdateUserTitleResponse> UpdateUserTitle(const ::selvaro::UpdateUserTitle& parameters) override {
    FPortal->Record("UpdateUserTitle", parameters.login.get());
    FPortal->TitleRequests.emplace_back(parameters.title.Get(), parameters.vknTckn.Get());
    ++FPortal->UpdateTitleCalls;
    auto response = std::make_unique<UpdateUserTitleResponse>();
    response->UpdateUserTitleResult = Result(FPortal->Update);
    return response;
  }

 private:
  static std::unique_ptr<vOrudovUzeReziriz_ResultType> Result(const TTitleAnswer& answer) {
    answer.Fault.RaiseIfSet();
    if (!answer.HasResult) return nullptr;
    auto result = std::make_unique<vOrudovUzeReziriz_ResultType>();
    if (answer.Code) result->resultCode.Set(*answer.Code);
    if (!answer.Msg.empty()) result->resultMsg.Set(answer.Msg);
    return result;
  }
  std::shared_ptr<TScriptedPortal> FPortal;
};

inline TUserAccountServiceFactory FakeFactory(std::shared_ptr<TScriptedPortal> portal) {
  return [portal](const UString& url) -> std::unique_ptr<IUserAccountService> {
    portal->URLs.push_back(url);
    return std::make_unique<TFakeAccountService>(portal);
  };
}

// Lifetime events of certificates and storages, in order ("cert A released", "storage 1 closed").
using TEventLog = std::vector<std::string>;

// Fixture certificates (under tests/fixtures) the dialog doubles hand out, with their subjects.
inline constexpr char kSealCert[] = "countersign/seal.der";        // ÖRNEK TİCARET A.Ş. (1234567890)
inline constexpr char kPortalCert[] = "countersign/portal.der";    // Portal Test İmzacısı, no SN
inline constexpr char kPersonCert[] = "x509/turkish_utf8.der";      // Çağrı Öztürk (TCKN12345678901)
inline constexpr char kSealKey[] = "countersign/seal.key.pem";

inline ByteArray ReadFixture(const std::string& name) { return ReadFileBytes(std::string(SELVARO_FIXTURES_DIR) + "/" + name); }

// A fixture certificate, with its private key when `keyFixture` is given.
inline std::unique_ptr<TElX509Certificate> LoadFixtureCertificate(const std::string& fixture,
                                                                   const std::string& keyFixture = "") {
  auto cert = std::make_unique<TElX509Certificate>();
  cert->LoadFromBuffer(ReadFixture(fixture));
  if (!keyFixture.empty()) {
    const ByteArray key = ReadFixture(keyFixture);
    cert->LoadKeyFromBuffer(key.data(), static_cast<int32_t>(key.size()));
  }
  return cert;
}

class TFakeCertificate : public TWizardCertificate {
 public:
  TFakeCertificate(const std::string& fixture, TEventLog* log, std::string name, const std::string& keyFixture = "")
      : TWizardCertificate(LoadFixtureCertificate(fixture, keyFixture)), FLog(log), FName(std::move(name)) {}
  ~TFakeCertificate() override {
    if (FLog) FLog->push_back("cert " + FName + " released");
  }
  const std::string& Name() const { return FName; }

 private:
  TEventLog* FLog;
  std::string FName;
};

// Runs work on the GUI thread and waits for it; false when the GUI thread did not get to it
// within the bound, or when the caller is the GUI thread itself (then nothing else can run its
// event loop while the caller waits: the request would hold the window).
inline bool OnGuiThread(std::function<void()> work, std::chrono::seconds bound = std::chrono::seconds(30)) {
  if (QThread::currentThread() == QCoreApplication::instance()->thread()) return false;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> answered = done->get_future();
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [work = std::move(work), done] {
        work();
        done->set_value();
      },
      Qt::QueuedConnection);
  return answered.wait_for(bound) == std::future_status::ready;
}

// Runs the application's own event loop, as main() does, with start run once the loop is up;
// returns the loop's exit code, or -1 when the program did not end within a generous bound.
inline int RunApplication(const std::function<void()>& start) {
  constexpr int kProgramEndBoundMs = 60000;
  QTimer::singleShot(0, start);
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
  guard.start(kProgramEndBoundMs);
  const int code = QApplication::exec();
  // The last window closing during the loop queues a request to quit; in this process the next
  // test goes on, so it must not arrive there.
  QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::Quit);
  return code;
}

// Where a storage's Close ran: on the GUI thread or not, whether the wait cursor was on, and what
// the test's look (on the GUI thread, while the close runs) saw of the window.
struct TCloseSeen {
  bool OnGuiThread = false;
  bool Hourglass = false;
  bool WindowShown = false;
  bool ButtonsOff = false;  // every button of the window disabled
  bool operator==(const TCloseSeen&) const = default;
};
using TCloseLook = std::function<void(TCloseSeen&)>;

class TFakeTokenStorage : public TWizardTokenStorage {
 public:
  TFakeTokenStorage(TEventLog* log, std::string name, std::vector<TCloseSeen>* seen = nullptr,
                    const TRecordingUI* ui = nullptr, TCloseLook look = nullptr)
      : FLog(log), FName(std::move(name)), FSeen(seen), FUI(ui), FLook(std::move(look)) {}
  ~TFakeTokenStorage() override { FLog->push_back("storage " + FName + " released"); }
  void Close() override {
    FLog->push_back("storage " + FName + " closed");
    if (!FSeen) return;
    TCloseSeen seen{QThread::currentThread() == QCoreApplication::instance()->thread(), FUI && FUI->Hourglass};
    if (FLook && seen.OnGuiThread)
      FLook(seen);
    else if (FLook)
      OnGuiThread([&] { FLook(seen); });
    FSeen->push_back(seen);
  }

 private:
  TEventLog* FLog;
  std::string FName;
  std::vector<TCloseSeen>* FSeen;
  const TRecordingUI* FUI;
  TCloseLook FLook;
};

// Both dialogs: each run takes the next scripted answer (result and certificate).
class TFakeCertificateChoice : public ICertificateChoice {
 public:
  struct TAnswer {
    int Result;
    std::string Fixture;  // the certificate handed out when Result is 1
    std::string Name;
    std::string KeyFixture = "";  // its private key, when it must sign
  };
  explicit TFakeCertificateChoice(TEventLog* log) : FLog(log) {}

  int ShowSelectCertificateForm(std::unique_ptr<TWizardCertificate>& cert) override {
    ++StoreDialogs;
    return Answer(cert);
  }
  std::unique_ptr<TWizardTokenStorage> CreatePKCS11Storage() override {
    return std::make_unique<TFakeTokenStorage>(FLog, std::to_string(++StoragesMade), CloseSeen, UI, LookAtClose);
  }
  int ShowSelectPKCS11CertificateForm(TWizardTokenStorage&, std::unique_ptr<TWizardCertificate>& cert) override {
    ++TokenDialogs;
    return Answer(cert);
  }

  std::deque<TAnswer> Answers;
  bool ThrowInDialog = false;
  // When set, each storage made from now on records where its Close ran, with what the look saw.
  std::vector<TCloseSeen>* CloseSeen = nullptr;
  const TRecordingUI* UI = nullptr;
  TCloseLook LookAtClose;
  int StoreDialogs = 0;
  int TokenDialogs = 0;
  int StoragesMade = 0;

 private:
  int Answer(std::unique_ptr<TWizardCertificate>& cert) {
    if (ThrowInDialog) throw std::runtime_error("token dialog failed");
    if (Answers.empty()) throw std::logic_error("unexpected certificate dialog");
    const TAnswer answer = Answers.front();
    Answers.pop_front();
    if (answer.Result == 1) cert = std::make_unique<TFakeCertificate>(answer.Fixture, FLog, answer.Name, answer.KeyFixture);
    return answer.Result;
  }
  TEventLog* FLog;
};

// Copies the source to the target with a marker appended, so an upload shows it went through here.
class TFakeCounterSigner : public ICounterSigner {
 public:
  static constexpr char kMarker[] = "<!--countersigned-->";
  int AppendCounterSignature(const std::string& sourceFile, const std::string& targetFile,
                             const TWizardCertificate& cert) override {
    Sources.push_back(sourceFile);
    Targets.push_back(targetFile);
    SignedWith.push_back(cert.SubjectCommonName());
    if (During) During();
    if (Throw) throw std::runtime_error("signature engine failure");
    if (Result < 0) return Result;
    ByteArray data = TServiceHelper::FileToByteArray(sourceFile);
    data.insert(data.end(), kMarker, kMarker + sizeof kMarker - 1);
    TServiceHelper::ByteArrayToFile(data, targetFile);
    return Result;
  }
  static ByteArray Signed(const std::string& text) {
    ByteArray data(text.begin(), text.end());
    data.insert(data.end(), kMarker, kMarker + sizeof kMarker - 1);
    return data;
  }

  int Result = 1;
  bool Throw = false;
  // Runs inside each signature, where the signature runs.
  std::function<void()> During;
  std::vector<std::string> Sources, Targets;
  std::vector<UString> SignedWith;
};

// Points $TMPDIR at a fresh folder for the test, so working folders never land in the real /tmp.
class TTempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = std::make_unique<testsupport::TempDir>();
    FRoot = FDir->Path().string();
    if (const char* old = std::getenv("TMPDIR")) FOldTmp = old;
    setenv("TMPDIR", FRoot.c_str(), 1);
  }
  void TearDown() override {
    if (FOldTmp)
      setenv("TMPDIR", FOldTmp->c_str(), 1);
    else
      unsetenv("TMPDIR");
    FDir.reset();
  }
  std::string PrivateFolder() const { return FRoot + "/selvaro-" + std::to_string(geteuid()); }

  std::unique_ptr<testsupport::TempDir> FDir;
  std::string FRoot;
  std::optional<std::string> FOldTmp;
};

}  // namespace selvaro::testing
