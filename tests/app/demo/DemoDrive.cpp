// The demo's scripted run (scripts/demo --scripted): the program as main() wires it, offscreen,
// driven through both certificate paths the way the demo's directions tell a person, and each
// final page printed. Message boxes are printed instead of shown; a question is answered No.
// Usage: selvaro-demo-drive CONFIG TOKEN_LABEL TOKEN_SUBJECT STORE_ISSUED_TO, the PIN on stdin.
// Exit status 0 when every service of both runs was signed.
#include <QApplication>
#include <QComboBox>
#include <QLocale>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/SelvaroProgram.h"
#include "security/winstore/SBWin32CryptoProvider.h"
#include "tests/app/WizardDriving.h"

namespace {

using namespace selvaro;
using namespace selvaro::testing;

std::string Text(const QString& s) { return s.toStdString(); }
std::string Text(const UString& s) { return Text(QString::fromStdU16String(s)); }

// The offscreen platform says at each window that it cannot pass size hints on: nobody asked.
void QuietOffscreenNotes(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.startsWith(QStringLiteral("This plugin does not support"))) return;
  std::cerr << qFormatLogMessage(type, context, text).toStdString() << "\n";
}

class TPrintingUI : public TWizardUI {
 public:
  void ShowMessage(const UString& text) override { std::cout << "  message: " << Text(text) << "\n"; }
  void ShowError(const UString& text) override { std::cout << "  error: " << Text(text) << "\n"; }
  bool AskYesNo(const UString& question) override {
    std::cout << "  question (answered No): " << Text(question) << "\n";
    return false;
  }
  void SetHourglass(bool) override {}
  void Quit() override {}
};

// One run of the wizard: log in, keep the ticks, choose the library and the certificate, sign.
bool Run(const char* title, int library, const std::function<void(QWidget*, std::string&)>& choose,
         const std::string& config) {
  std::cout << title << "\n";
  TPrintingUI ui;
  TSelvaroProgram program(&ui, config);
  TfrmWizard& wizard = program.Wizard();
  wizard.show();
  ChildOf<QPushButton>(&wizard, "btnLogin")->click();
  if (wizard.ActivePage() != TfrmWizard::pageServices) return false;
  ChildOf<QPushButton>(&wizard, "btnNext")->click();
  ChildOf<QComboBox>(&wizard, "comboCardLib")->setCurrentIndex(library);
  std::string failures;
  OnNextModal([&](QWidget* dialog) { choose(dialog, failures); }, failures);
  ChildOf<QPushButton>(&wizard, "btnSelCert")->click();
  if (!failures.empty() || !wizard.Certificate()) {
    std::cout << "  no certificate was chosen: " << failures;
    return false;
  }
  ChildOf<QPushButton>(&wizard, "btnNext")->click();
  if (wizard.ActivePage() != TfrmWizard::pageFinal) return false;
  const QStringList lines = FinalPageLines(wizard);
  for (const QString& line : lines) std::cout << "  " << Text(line) << "\n";
  return lines.size() > 1 && std::all_of(lines.begin() + 1, lines.end(), [](const QString& line) {
           return line.endsWith(QStringLiteral("Sonuç: Başarılı"));
         });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: selvaro-demo-drive CONFIG TOKEN_LABEL TOKEN_SUBJECT STORE_ISSUED_TO < PIN\n";
    return 2;
  }
  std::string pinLine;
  std::getline(std::cin, pinLine);
  QString pin = QString::fromStdString(pinLine);
  std::fill(pinLine.begin(), pinLine.end(), '\0');
  const std::string config = argv[1];
  const UString tokenLabel = QString::fromUtf8(argv[2]).toStdU16String();
  const QString tokenSubject = QString::fromUtf8(argv[3]);
  const QString storeIssuedTo = QString::fromUtf8(argv[4]);

  setenv("QT_QPA_PLATFORM", "offscreen", 1);  // nobody sees this window
  qInstallMessageHandler(QuietOffscreenNotes);
  EnsureRuntimeFolder();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Selvaro"));
  const std::unique_ptr<QTranslator> translation = InstallQtTranslation(QLocale::system());
  InstallWin32CryptoProvider();

  bool signedAll = true;
  try {
    signedAll &= Run("PKCS #11 (the token), final page:", 1,
                     [&](QWidget* dialog, std::string& failures) {
                       // "..." first, as a user looking for the module does; the file chooser is
                       // cancelled, the path stays, and the list is refreshed.
                       OnNextModal(
                           [](QWidget* chooser) {
                             auto* fileDialog = qobject_cast<QDialog*>(chooser);
                             if (!fileDialog) throw std::runtime_error("the file chooser is not a dialog");
                             fileDialog->reject();
                           },
                           failures);
                       ChildOf<QPushButton>(dialog, "BitBtn1")->click();
                       ChooseTokenCertificate(dialog, tokenLabel, pin, tokenSubject, failures);
                     },
                     config);
    signedAll &= Run("Crytpo Api (the store), final page:", 0,
                     [&](QWidget* dialog, std::string&) { ChooseStoreCertificate(dialog, storeIssuedTo); }, config);
  } catch (const std::exception& e) {
    std::cout << "  failed: " << e.what() << "\n";
    signedAll = false;
  }
  pin.fill(QChar(u'\0'));
  return signedAll ? 0 : 1;
}
