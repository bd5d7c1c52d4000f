#include "app/WizardUI.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QMessageBox>
#include <QString>

namespace selvaro {

namespace {
// The title bar of the message boxes: the application's name, as the platform's own boxes had it.
QString BoxTitle() { return QCoreApplication::applicationName(); }
}  // namespace

void TQtWizardUI::ShowMessage(const UString& text) {
  QMessageBox::information(FParent, BoxTitle(), QString::fromStdU16String(text));
}

void TQtWizardUI::ShowError(const UString& text) {
  QMessageBox::critical(FParent, BoxTitle(), QString::fromStdU16String(text));
}

bool TQtWizardUI::AskYesNo(const UString& question) {
  return QMessageBox::question(FParent, BoxTitle(), QString::fromStdU16String(question),
                               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void TQtWizardUI::SetHourglass(bool busy) {
  if (busy == FBusy) return;
  FBusy = busy;
  if (busy)
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  else
    QApplication::restoreOverrideCursor();
}

void TQtWizardUI::Quit() { QCoreApplication::quit(); }

}  // namespace selvaro
