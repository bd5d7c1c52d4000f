#include "app/WizardWidgets.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFontMetrics>
#include <QLineEdit>
#include <QProxyStyle>
#include <QStyle>
#include <QTreeWidgetItem>

#include <algorithm>

namespace selvaro {

namespace {

class TStarStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == QStyle::SH_LineEdit_PasswordCharacter) return '*';
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

}  // namespace

void ShowSecretAsStars(QLineEdit* edit) {
  edit->setEchoMode(QLineEdit::Password);
  auto* stars = new TStarStyle;
  stars->setParent(edit);  // released after the edit has stopped using it
  edit->setStyle(stars);
}

void SetCellText(QTreeWidgetItem* row, int column, const QString& text) {
  row->setText(column, text);
  row->setToolTip(column, text);
}

void ShowPathEnd(QLineEdit* edit) {
  auto showEnd = [edit] {
    edit->setToolTip(edit->text());
    edit->setCursorPosition(static_cast<int>(edit->text().size()));
  };
  QObject::connect(edit, &QLineEdit::textChanged, edit, [edit, showEnd] {
    // While the user types, the cursor is theirs; only the tooltip follows.
    if (edit->hasFocus())
      edit->setToolTip(edit->text());
    else
      showEnd();
  });
  QObject::connect(edit, &QLineEdit::editingFinished, edit, showEnd);
  showEnd();
}

void ShowWholeEntries(QComboBox* combo) {
  auto refresh = [combo] {
    int widest = 0;
    const QFontMetrics metrics(combo->view()->font());
    for (int i = 0; i < combo->count(); ++i) {
      combo->setItemData(i, combo->itemText(i), Qt::ToolTipRole);
      widest = std::max(widest, metrics.horizontalAdvance(combo->itemText(i)));
    }
    // Beside the text: the entry's picture, the gaps around it and a scroll bar.
    const QStyle* style = combo->style();
    const int extra = combo->iconSize().width() + 4 * style->pixelMetric(QStyle::PM_DefaultFrameWidth) + 12 +
                      style->pixelMetric(QStyle::PM_ScrollBarExtent);
    combo->view()->setMinimumWidth(widest + extra);
  };
  QObject::connect(combo->model(), &QAbstractItemModel::rowsInserted, combo, refresh);
  QObject::connect(combo, &QComboBox::currentTextChanged, combo, [combo](const QString& text) { combo->setToolTip(text); });
  refresh();
  combo->setToolTip(combo->currentText());
}

}  // namespace selvaro
