// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The panel as it is now, as an SVG picture (GET /panel.svg): the display
// field, the two lamps and the twelve keys where the window has them, from
// the same layout table, with the state answer's display text, lamps and
// error box. For a report or a dashboard that wants a picture, not JSON.
//
//   state answer (JSON) + kForm1Layout -> panelSvg() -> image/svg+xml
#pragma once

#include <QByteArray>
#include <QJsonObject>

namespace keypad {

struct FormLayout;

QByteArray panelSvg(const FormLayout &layout, const QJsonObject &state);

// The layout table as the page builds the panel from it: sizes, places and
// colours of the window's controls, the keys' captions.
QByteArray layoutJson(const FormLayout &layout);

} // namespace keypad
