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

int RunBox(QWidget* parent, QMessageBox::Icon icon, const UString& text, QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, BoxTitle(), QString::fromStdU16String(text), buttons, parent);
  // The text comes from the portal or from an error: never markup, never a link to a resource.
  box.setTextFormat(Qt::PlainText);
  return box.exec();
}
}  // namespace

void TQtWizardUI::ShowMessage(const UString& text) { RunBox(FParent, QMessageBox::Information, text, QMessageBox::Ok); }

void TQtWizardUI::ShowError(const UString& text) { RunBox(FParent, QMessageBox::Critical, text, QMessageBox::Ok); }

bool TQtWizardUI::AskYesNo(const UString& question) {
  return RunBox(FParent, QMessageBox::Question, question, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void TQtWizardUI::SetHourglass(bool busy) {
  if (busy == FBusy) return;
  FBusy = busy;
  if (busy)
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  else
    QApplication::restoreOverrideCursor();
}

// exit(), not quit(): quit() only asks the windows to close, and a window in the middle of a step
// may refuse; the program must end all the same.
void TQtWizardUI::Quit() { QCoreApplication::exit(0); }

}  // namespace selvaro
