/*
 * Paints the wizard's pictures with QPainter onto transparent pixmaps, without loading image
 * files. A result picture starts as a blank 16 by 16 square, and the index picks one helper that
 * draws on it in fixed coordinates, setting its own pens and brushes. The header picture is
 * painted separately, on a wider pixmap.
 */
#include "app/WizardPictures.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace selvaro {

namespace {

QPixmap Blank(int w, int h) {
  QPixmap pixmap(w, h);
  // A new pixmap's pixels are undefined, so whatever no helper paints would show garbage without
  // this fill.
  pixmap.fill(Qt::transparent);
  return pixmap;
}

void DrawPending(QPainter& p) {
  // A sheet with a folded corner and two green arrows going round.
  p.setPen(QPen(QColor(0x60, 0x60, 0x60), 1));
  p.setBrush(Qt::white);
  p.drawPolygon(QPolygonF({{2.5, 1.5}, {9.5, 1.5}, {12.5, 4.5}, {12.5, 14.5}, {2.5, 14.5}}));
  const QColor green(0x1f, 0x9d, 0x3a);
  p.setPen(QPen(green, 1.6));
  p.setBrush(Qt::NoBrush);
  // Angles are in sixteenths of a degree, counter-clockwise from three o'clock: this arc runs from
  // 30 to 180 degrees, the next from 210 to 360. The arrowheads sit at their ends, left and right.
  p.drawArc(QRectF(5, 6, 8, 8), 30 * 16, 150 * 16);
  p.drawArc(QRectF(5, 6, 8, 8), 210 * 16, 150 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(green);
  p.drawPolygon(QPolygonF({{4, 9}, {7, 9}, {5.5, 11.5}}));
  p.drawPolygon(QPolygonF({{11, 11}, {14, 11}, {12.5, 8.5}}));
}

void DrawCheck(QPainter& p) {
  p.setPen(QPen(QColor(0x1f, 0x9d, 0x3a), 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPolyline(QPolygonF({{3, 8.5}, {6.5, 12}, {13, 4}}));
}

void DrawWarning(QPainter& p) {
  p.setPen(QPen(QColor(0x9a, 0x74, 0x00), 1));
  p.setBrush(QColor(0xf5, 0xc4, 0x00));
  p.drawPolygon(QPolygonF({{8, 1.5}, {15, 14.5}, {1, 14.5}}));
  p.setPen(QPen(Qt::black, 1.6));
  p.drawLine(QPointF(8, 6), QPointF(8, 10));
  p.drawPoint(QPointF(8, 12.5));
}

void DrawCross(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xd0, 0x21, 0x21));
  p.drawEllipse(QRectF(1, 1, 14, 14));
  p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(5, 5), QPointF(11, 11));
  p.drawLine(QPointF(11, 5), QPointF(5, 11));
}

void DrawInformation(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x1e, 0x5f, 0xc8));
  p.drawEllipse(QRectF(1, 1, 14, 14));
  p.setPen(QPen(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap));
  // The round cap turns this single point into a dot as wide as the pen.
  p.drawPoint(QPointF(8, 4.5));
  p.drawLine(QPointF(8, 7.5), QPointF(8, 12));
}

}  // namespace

QPixmap WizardHeaderPicture() {
  QPixmap pixmap = Blank(128, 37);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient band(0, 0, 128, 0);
  band.setColorAt(0, QColor(0x0b, 0x4f, 0x8a));
  band.setColorAt(1, QColor(0x2a, 0x8f, 0xd6));
  p.setPen(Qt::NoPen);
  p.setBrush(band);
  p.drawRoundedRect(QRectF(0.5, 0.5, 127, 36), 6, 6);
  p.setBrush(Qt::white);
  // A small seal: a ring with a tick, standing for the signature the wizard adds.
  p.setPen(QPen(Qt::white, 2));
  // Without a fill, so that the white tick stays visible inside the white ring.
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(7, 7, 23, 23));
  p.drawPolyline(QPolygonF({{12.5, 18.5}, {17, 23}, {25, 13}}));
  QFont font(QStringLiteral("Verdana"));
  // Sized in pixels, so the text fits the fixed height whatever the screen's resolution.
  font.setPixelSize(15);
  font.setBold(true);
  p.setFont(font);
  p.drawText(QRectF(36, 0, 90, 37), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Quenta"));
  return pixmap;
}

QPixmap WizardResultPicture(int index) {
  QPixmap pixmap = Blank(16, 16);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  switch (index) {
    case 0: DrawPending(p); break;
    case 1: DrawCheck(p); break;
    case 2: DrawWarning(p); break;
    case 3: DrawCross(p); break;
    case 4: DrawInformation(p); break;
    // An index outside 0 to 4 gives a fully transparent picture, not an error.
    default: break;
  }
  return pixmap;
}

}  // namespace selvaro
