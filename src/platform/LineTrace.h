// One line of text for bytes that crossed the line: time of day, direction,
// hex, and the printable characters. Used by the simulator's --trace and by
// the demo host.
#pragma once

#include <QString>

namespace keypad {

QString formatTraceLine(const QString &direction, const char *data, qint64 size);

} // namespace keypad
