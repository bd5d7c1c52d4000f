#include "app/WizardWidgets.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFontMetrics>
#include <QLineEdit>
#include <QHeaderView>
#include <QProxyStyle>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTreeWidget>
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

// A row is as high as the style makes it, and never lower than the font's tallest glyphs of the
// cell's text with a small gap above and below.
class TWholeRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    const QFontMetrics metrics(option.font);
    const QString text = index.data(Qt::DisplayRole).toString();
    const int glyphs = text.isEmpty() ? 0 : metrics.boundingRect(text).height();
    size.setHeight(std::max({size.height(), metrics.height() + 4, glyphs + 4}));
    return size;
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
  // The closed box grows with the widest entry, as the style measures it.
  combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  auto refresh = [combo] {
    QAbstractItemView* view = combo->view();
    for (int i = 0; i < combo->count(); ++i) combo->setItemData(i, combo->itemText(i), Qt::ToolTipRole);
    // The list's entries as its delegate draws them (picture, text in the list's font, margins),
    // plus the list's frame and a scroll bar.
    int widest = combo->count() > 0 ? view->sizeHintForColumn(0) : 0;
    const QFontMetrics metrics(view->font());
    for (int i = 0; i < combo->count(); ++i)
      widest = std::max(widest, metrics.horizontalAdvance(combo->itemText(i)) + combo->iconSize().width() + 16);
    const int extra = 2 * view->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, view) +
                      view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view) + 4;
    view->setMinimumWidth(widest + extra);
  };
  QObject::connect(combo->model(), &QAbstractItemModel::rowsInserted, combo, refresh);
  QObject::connect(combo, &QComboBox::currentTextChanged, combo, [combo](const QString& text) { combo->setToolTip(text); });
  refresh();
  combo->setToolTip(combo->currentText());
}

void ShowWholeRows(QTreeWidget* list) {
  list->setItemDelegate(new TWholeRowDelegate(list));
}

int FitColumnsToText(QTreeWidget* list, std::initializer_list<int> minimums) {
  auto minimum = minimums.begin();
  int total = 0;
  for (int column = 0; column < list->columnCount(); ++column) {
    // Measured, never read back from the column: the last one stretches over whatever room the
    // window has, and a width taken from it would grow the window at every fit.
    int width = static_cast<QAbstractItemView*>(list)->sizeHintForColumn(column);
    if (!list->isHeaderHidden()) width = std::max(width, list->header()->sectionSizeHint(column));
    if (minimum != minimums.end()) width = std::max(width, *minimum++);
    list->setColumnWidth(column, width);
    total += width;
  }
  return total;
}

void WidenToColumns(QTreeWidget* list, int columnsWidth) {
  const int frame = 2 * list->frameWidth() + list->verticalScrollBar()->sizeHint().width();
  int wanted = columnsWidth + frame;
  if (const QScreen* screen = list->screen()) wanted = std::min(wanted, screen->availableGeometry().width() * 9 / 10);
  list->setMinimumWidth(wanted);
}

}  // namespace selvaro
