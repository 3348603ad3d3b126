/*
 * Draws the interface's symbols with QPainter and assigns a fixed colour to each tone.
 * symbolPixmap() prepares a transparent pixmap, a scaled painter and a coloured pen, and draw()
 * picks the shapes by name; symbolWell() and statusIcon() both build on its result. Shapes take
 * their colour from the current pen, so the pen has to be set before draw() runs. Nothing is
 * cached: each call paints again.
 */
#include "AmbrixHelper/interface/qt/Symbols.hpp"

#include <QPainter>
#include <QPainterPath>

namespace ambrix::ui {

// The switch has no default label, so compilers that check enum switches can point out a tone
// without a case. Black is returned only for a value that no case matches.
QColor toneColor(views::Tone tone) {
  switch (tone) {
    case views::Tone::primary: return QColor(0x1d, 0x1d, 0x1f);
    case views::Tone::secondary: return QColor(0x6e, 0x6e, 0x73);
    case views::Tone::accent: return QColor(0x00, 0x7a, 0xff);
    case views::Tone::green: return QColor(0x28, 0xa7, 0x45);
    case views::Tone::red: return QColor(0xff, 0x3b, 0x30);
    case views::Tone::orange: return QColor(0xff, 0x95, 0x00);
    case views::Tone::indigo: return QColor(0x58, 0x56, 0xd6);
  }
  return Qt::black;
}

namespace {

// Everything is drawn on a 24 × 24 grid and scaled.
void phone(QPainter& p, QRectF body) {
  // The short line near the lower edge is 3 units wide and 2 above the bottom: a body of {7.5, 3,
  // 9, 18} gets it from (10.5, 19) to (13.5, 19).
  p.drawRoundedRect(body, 2.5, 2.5);
  p.drawLine(QPointF(body.center().x() - 1.5, body.bottom() - 2), QPointF(body.center().x() + 1.5, body.bottom() - 2));
}

// Two arcs on each wanted side, with radii 3.5 and 6.5. drawArc() counts in sixteenths of a
// degree, anticlockwise from three o'clock, so the left arcs run from 150° to 210° and the right
// ones from -30° to 30°.
void waves(QPainter& p, QPointF centre, bool left, bool right) {
  for (int i = 0; i < 2; ++i) {
    const qreal r = 3.5 + i * 3;
    QRectF arc(centre.x() - r, centre.y() - r, 2 * r, 2 * r);
    if (left) p.drawArc(arc, 150 * 16, 60 * 16);
    if (right) p.drawArc(arc, -30 * 16, 60 * 16);
  }
}

// Expects a painter with the symbol's colour in its pen and no brush, so that closed shapes stay
// outlines. Some branches leave a white pen behind, so a painter should not be used for a second
// symbol without setting the pen again.
void draw(QPainter& p, const std::string& name) {
  if (name == "iphone.gen3") {
    phone(p, {7.5, 3, 9, 18});
  } else if (name == "iphone.gen3.radiowaves.left.and.right") {
    phone(p, {8.5, 4, 7, 16});
    waves(p, {12, 12}, true, true);
  } else if (name == "iphone.gen3.slash") {
    phone(p, {7.5, 3, 9, 18});
    p.drawLine(QPointF(4, 3), QPointF(20, 21));
  } else if (name == "ipad.gen2") {
    p.drawRoundedRect(QRectF(5, 3, 14, 18), 2, 2);
    p.drawPoint(QPointF(12, 19));
  } else if (name == "rectangle.portrait") {
    p.drawRoundedRect(QRectF(7, 3, 10, 18), 2, 2);
  } else if (name == "network") {
    p.drawEllipse(QRectF(3.5, 3.5, 17, 17));
    p.drawEllipse(QRectF(8, 3.5, 8, 17));
    p.drawLine(QPointF(3.5, 12), QPointF(20.5, 12));
  } else if (name == "macwindow.on.rectangle") {
    p.drawRoundedRect(QRectF(7, 3, 14, 11), 1.5, 1.5);
    p.drawLine(QPointF(7, 6), QPointF(21, 6));
    p.drawRoundedRect(QRectF(3, 9, 14, 11), 1.5, 1.5);
  } else if (name == "rectangle.portrait.on.rectangle.portrait") {
    p.drawRoundedRect(QRectF(9, 3, 9, 14), 1.5, 1.5);
    p.drawRoundedRect(QRectF(5, 7, 9, 14), 1.5, 1.5);
  } else if (name == "rectangle.on.rectangle") {
    p.drawRoundedRect(QRectF(8, 4, 13, 10), 1.5, 1.5);
    p.drawRoundedRect(QRectF(3, 9, 13, 10), 1.5, 1.5);
  } else if (name == "eye.slash") {
    QPainterPath eye;
    eye.moveTo(3, 12);
    // A quadratic curve reaches only halfway to its control point: from y 12 towards 3 it peaks at
    // 7.5, and the lower lid at 16.5. The pupil, from 9.5 to 14.5, fits between them.
    eye.quadTo(12, 3, 21, 12);
    eye.quadTo(12, 21, 3, 12);
    p.drawPath(eye);
    p.drawEllipse(QPointF(12, 12), 2.5, 2.5);
    p.drawLine(QPointF(5, 4), QPointF(19, 20));
  } else if (name == "exclamationmark.triangle.fill") {
    QPainterPath triangle;
    triangle.moveTo(12, 3);
    triangle.lineTo(21.5, 20);
    triangle.lineTo(2.5, 20);
    triangle.closeSubpath();
    // Filled with the pen's colour, which has to be read before the pen turns white for the mark
    // on top.
    p.fillPath(triangle, p.pen().color());
    QPen mark(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap);
    p.setPen(mark);
    p.drawLine(QPointF(12, 9), QPointF(12, 14));
    // A point drawn with a round cap is a dot as wide as the pen, here 2.2 units.
    p.drawPoint(QPointF(12, 17.3));
  } else if (name == "checkmark.circle.fill") {
    QPainterPath circle;
    circle.addEllipse(QRectF(2.5, 2.5, 19, 19));
    // As with the triangle, the fill comes before the pen turns white for the tick.
    p.fillPath(circle, p.pen().color());
    p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(7.5, 12.5), QPointF(10.5, 15.5), QPointF(16.5, 9)}));
  } else if (name == "checkmark") {
    p.drawPolyline(QPolygonF({QPointF(5, 12.5), QPointF(10, 17.5), QPointF(19, 7)}));
  } else if (name == "speaker.wave.2") {
    QPainterPath speaker;
    speaker.moveTo(3, 9);
    speaker.lineTo(7, 9);
    speaker.lineTo(12, 4.5);
    speaker.lineTo(12, 19.5);
    speaker.lineTo(7, 15);
    speaker.lineTo(3, 15);
    speaker.closeSubpath();
    p.drawPath(speaker);
    // Only the right arcs, centred on the speaker's right edge at x 12, so they cross that edge
    // line at x 15.5 and 18.5 to its right.
    waves(p, {12, 12}, false, true);
  } else if (name == "record.circle") {
    p.drawEllipse(QRectF(3, 3, 18, 18));
    QPainterPath dot;
    dot.addEllipse(QPointF(12, 12), 4.5, 4.5);
    p.fillPath(dot, p.pen().color());
  } else if (name == "switch.2") {
    // Two switches, the upper one on and the lower one off. Each knob sits at the centre of the
    // track's rounded end: 21 - 3.5 = 17.5 on the right, 3 + 3.5 = 6.5 on the left.
    p.drawRoundedRect(QRectF(3, 4, 18, 7), 3.5, 3.5);
    p.drawEllipse(QPointF(17.5, 7.5), 2, 2);
    p.drawRoundedRect(QRectF(3, 13, 18, 7), 3.5, 3.5);
    p.drawEllipse(QPointF(6.5, 16.5), 2, 2);
  } else if (name == "arrow.up.and.down.and.arrow.left.and.right") {
    p.drawLine(QPointF(12, 3), QPointF(12, 21));
    p.drawLine(QPointF(3, 12), QPointF(21, 12));
    // Each triple is one arrowhead, with its tip in the middle at the end of a line.
    for (auto [a, b, c] : {std::tuple{QPointF(9, 6), QPointF(12, 3), QPointF(15, 6)},
                           std::tuple{QPointF(9, 18), QPointF(12, 21), QPointF(15, 18)},
                           std::tuple{QPointF(6, 9), QPointF(3, 12), QPointF(6, 15)},
                           std::tuple{QPointF(18, 9), QPointF(21, 12), QPointF(18, 15)}})
      p.drawPolyline(QPolygonF({a, b, c}));
  } else if (name == "doc.on.doc") {
    p.drawRoundedRect(QRectF(8, 3, 11, 14), 1.5, 1.5);
    p.drawRoundedRect(QRectF(4, 7, 11, 14), 1.5, 1.5);
  } else if (name == "key") {
    p.drawEllipse(QRectF(3, 8, 8, 8));
    p.drawLine(QPointF(11, 12), QPointF(21, 12));
    p.drawLine(QPointF(18, 12), QPointF(18, 16));
    p.drawLine(QPointF(15, 12), QPointF(15, 15));
  } else if (name == "qrcode") {
    // Three large corner squares, with the lower right corner left to the two small ones.
    for (auto [x, y] : {std::pair{3.0, 3.0}, std::pair{14.0, 3.0}, std::pair{3.0, 14.0}}) p.drawRect(QRectF(x, y, 7, 7));
    p.drawRect(QRectF(15, 15, 2, 2));
    p.drawRect(QRectF(19, 19, 2, 2));
  } else {
    // An unknown name gives a plain circle, so a symbol without a drawing still shows something.
    p.drawEllipse(QRectF(4, 4, 16, 16));
  }
}

}  // namespace

QPixmap symbolPixmap(const std::string& name, const QColor& color, int size, qreal devicePixelRatio) {
  // The pixmap has size × ratio real pixels, but once its ratio is set the painter works in
  // logical ones. A size of 20 at ratio 2 makes 40 × 40 pixels, painted as 20 × 20.
  QPixmap pixmap(QSize(size, size) * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  // A new pixmap's content is undefined, so it is cleared before painting.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Maps the 24-unit grid to the size. The pen width scales along: at size 20, 1.8 units become
  // 1.5 logical pixels.
  p.scale(size / 24.0, size / 24.0);
  p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  draw(p, name);
  return pixmap;
}

QPixmap symbolWell(const std::string& name, const QColor& color, int size, qreal devicePixelRatio) {
  QPixmap pixmap(QSize(size, size) * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QColor well = color;
  well.setAlphaF(0.15);
  p.setPen(Qt::NoPen);
  p.setBrush(well);
  p.drawRoundedRect(QRectF(0, 0, size, size), size * 0.25, size * 0.25);
  // Multiplied before dividing, as 2 / 3 alone would be 0 in integers. A size of 34 gives 22 with
  // an offset of 6, and 26 gives 17 with an offset of 4.5, which is why the offset is computed as
  // a real number.
  const int inner = size * 2 / 3;
  // The symbol is drawn at the same pixel ratio as the well, so it is not rescaled here.
  p.drawPixmap(QPointF((size - inner) / 2.0, (size - inner) / 2.0), symbolPixmap(name, color, inner, devicePixelRatio));
  return pixmap;
}

// The state decides the symbol, never the colour.
QIcon statusIcon(HelperSnapshot::State state) {
  const auto look = views::iconLook(state);
  // One colour like the status area's other icons; a mid grey reads on dark and light panels.
  const QColor color(0x9a, 0x9a, 0x9e);
  QIcon icon;
  // The pixel ratio stays at 1, so each size counts real pixels and QIcon can choose the one that
  // fits.
  for (int size : {16, 22, 24, 32, 48}) icon.addPixmap(symbolPixmap(look.symbol, color, size));
  return icon;
}

}  // namespace ambrix::ui
