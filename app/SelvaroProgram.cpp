#include "app/SelvaroProgram.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstdlib>
#include <utility>

#include "app/ServiceHelper.h"

namespace selvaro {

void EnsureRuntimeFolder() noexcept {
  if (const char* set = std::getenv("XDG_RUNTIME_DIR"); set && *set) return;
  try {
    const std::string folder = TServiceHelper::GetTempDirectory() + "runtime";
    EnsurePrivateFolder(folder);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  } catch (...) {
    // Qt then uses its own default and says so; the program runs all the same.
  }
}

std::unique_ptr<QTranslator> InstallQtTranslation(const QLocale& locale) {
  if (locale.language() != QLocale::Turkish) return nullptr;
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
      !QCoreApplication::installTranslator(translator.get()))
    return nullptr;
  return translator;
}

namespace {

TWizardUI& ChosenUI(TWizardUI* ui, TQtWizardUI& qtUI) { return ui ? *ui : qtUI; }

}  // namespace

TSelvaroProgram::TSelvaroProgram(TWizardUI* ui, std::string configFileName)
    : FCertificateChoice(ChosenUI(ui, FQtUI), FPinPrompt) {
  TWizardEnvironment environment;
  environment.UI = &ChosenUI(ui, FQtUI);
  environment.ServiceFactory = [](const UString& url) { return MakeUserAccountClient(url); };
  environment.CounterSigner = &FCounterSigner;
  environment.CertificateChoice = &FCertificateChoice;
  environment.ConfigFileName = std::move(configFileName);
  FWizard = std::make_unique<TfrmWizard>(std::move(environment));
  // The message boxes and the certificate dialogs open over the wizard, which is made after them.
  FQtUI.SetParent(FWizard.get());
  FCertificateChoice.SetParent(FWizard.get());
}

}  // namespace selvaro
