#pragma once
// The interface's symbols, drawn here with plain vector shapes in place of the system symbols
// they are named after, and the colours of the roles the views name.

#include <QColor>
#include <QIcon>
#include <QPixmap>

#include <string>

#include "AmbrixHelper/interface/views/PanelView.hpp"

namespace ambrix::ui {

QColor toneColor(views::Tone tone);
// `name` drawn in `color` in a square of `size` logical pixels.
QPixmap symbolPixmap(const std::string& name, const QColor& color, int size, qreal devicePixelRatio = 1.0);
// A symbol on a rounded well of its colour at low opacity (the panel's "symbol well").
QPixmap symbolWell(const std::string& name, const QColor& color, int size, qreal devicePixelRatio = 1.0);
// The status icon of a state, in the status area's usual sizes.
QIcon statusIcon(HelperSnapshot::State state);

}  // namespace ambrix::ui
