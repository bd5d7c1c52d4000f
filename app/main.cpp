// Selvaro: the service activation wizard.
#include <QApplication>
#include <QLocale>
#include <QTranslator>

#include "app/SelvaroProgram.h"
#include "security/winstore/SBWin32CryptoProvider.h"

int main(int argc, char** argv) {
  selvaro::EnsureRuntimeFolder();  // before Qt looks for it
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Selvaro"));
  const std::unique_ptr<QTranslator> translation = selvaro::InstallQtTranslation(QLocale::system());
  // The store-key provider beside the built-in one, before anything asks the manager.
  selvaro::InstallWin32CryptoProvider();

  selvaro::TSelvaroProgram program;
  program.Wizard().show();
  return app.exec();
}
