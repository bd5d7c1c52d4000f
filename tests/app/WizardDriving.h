// Driving the wizard's certificate dialogs as a user does, shared by the end-to-end test and the
// demo's scripted run. Nothing here uses the test framework: an error cannot travel through Qt's
// event loop, so what goes wrong inside a modal window is kept as text for the caller.
#pragma once

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QTreeWidget>

#include <functional>
#include <stdexcept>
#include <string>

#include "app/FormSelectCertificate.h"
#include "app/FormWizard.h"
#include "security/pkcs11/SBPKCS11Common.h"

namespace selvaro::testing {

// The named child; std::runtime_error when the window has none.
template <class T>
T* ChildOf(QWidget* parent, const char* name) {
  T* child = parent->findChild<T*>(QString::fromLatin1(name));
  if (!child) throw std::runtime_error(std::string("no ") + name + " in " + parent->objectName().toStdString());
  return child;
}

// Runs drive on the next modal window (one that is not the modal window of the moment) once its
// own event loop runs: a window that waits for a module call first runs an event loop of its own,
// in which the next window is not open yet. What drive raises is added to failures (one line each)
// and the window is cancelled, so that the caller's exec() returns; no such window within a
// generous bound is a failure too.
inline void OnNextModal(std::function<void(QWidget*)> drive, std::string& failures) {
  const QPointer<QWidget> current = QApplication::activeModalWidget();
  auto* poll = new QTimer(QCoreApplication::instance());
  auto* bound = new QTimer(poll);
  bound->setSingleShot(true);
  QObject::connect(bound, &QTimer::timeout, poll, [poll, &failures] {
    failures += "no modal window opened\n";
    poll->deleteLater();
  });
  QObject::connect(poll, &QTimer::timeout, poll, [poll, bound, current, drive = std::move(drive), &failures] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == current) return;
    poll->stop();
    bound->stop();
    poll->deleteLater();
    try {
      drive(modal);
    } catch (const std::exception& e) {
      failures += modal->objectName().toStdString() + ": " + e.what() + "\n";
      if (auto* dialog = qobject_cast<QDialog*>(modal); dialog && dialog->isVisible()) dialog->reject();
    }
  });
  poll->start(5);
  bound->start(30000);
}

// Makes the row whose text in column is text the current one; std::runtime_error when none is.
inline void SelectRow(QTreeWidget* list, int column, const QString& text) {
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (list->topLevelItem(i)->text(column) == text) {
      list->setCurrentItem(list->topLevelItem(i));
      return;
    }
  throw std::runtime_error("no row " + text.toStdString() + " in " + list->objectName().toStdString());
}

// In the token dialog: refresh, the slot that holds the token tokenLabel, "Kartı Aç" with pin typed
// into the PIN window, the certificate issued to subject, "Seç".
inline void ChooseTokenCertificate(QWidget* dialog, const UString& tokenLabel, const QString& pin,
                                   const QString& subject, std::string& failures) {
  ChildOf<QPushButton>(dialog, "btnRefresh")->click();
  auto* slotBox = ChildOf<QComboBox>(dialog, "cbSlots");
  if (PKCS11ModuleList().ModuleCount() != 1) throw std::runtime_error("the token module is not loaded");
  TElPKCS11Module* module = PKCS11ModuleList().Modules(0);
  int entry = -1;
  for (int i = 1; i < slotBox->count() && i - 1 < module->GetSlotCount(); ++i)
    if (module->GetSlot(i - 1)->TokenPresent() && module->GetSlot(i - 1)->TokenLabel() == tokenLabel) entry = i;
  if (entry < 0) throw std::runtime_error("no slot holds the token " + QString::fromStdU16String(tokenLabel).toStdString());
  slotBox->setCurrentIndex(entry);
  OnNextModal(
      [pin](QWidget* window) {
        ChildOf<QLineEdit>(window, "editPIN")->setText(pin);
        ChildOf<QPushButton>(window, "btnOK")->click();
      },
      failures);
  ChildOf<QPushButton>(dialog, "btnOpen")->click();
  SelectRow(ChildOf<QTreeWidget>(dialog, "lvCerts"), 0, subject);
  ChildOf<QPushButton>(dialog, "btnSelect")->click();
}

// In the store dialog: the certificate issued to issuedTo (as the list shows it), "Tamam".
inline void ChooseStoreCertificate(QWidget* widget, const QString& issuedTo) {
  auto* dialog = qobject_cast<TfrmSelWinCert*>(widget);
  if (!dialog) throw std::runtime_error("the store dialog is not the modal window");
  SelectRow(dialog->lvCerificates, 1, issuedTo);
  if (!dialog->SelectedCertificate()) throw std::runtime_error("the store dialog holds no selected certificate");
  dialog->btnOK->click();
}

// The final page as the user reads it: the label above the list, then each result row.
inline QStringList FinalPageLines(TfrmWizard& wizard) {
  QStringList lines{ChildOf<QLabel>(&wizard, "Label10")->text()};
  auto* results = ChildOf<QTreeWidget>(&wizard, "listSigningResult");
  for (int i = 0; i < results->topLevelItemCount(); ++i) lines << results->topLevelItem(i)->text(0);
  return lines;
}

}  // namespace selvaro::testing
