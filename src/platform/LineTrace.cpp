#include "LineTrace.h"

#include <QTime>

namespace keypad {

QString formatTraceLine(const QString &direction, const char *data, qint64 size)
{
    QString hex, text;
    hex.reserve(int(size) * 3);
    text.reserve(int(size));
    for (qint64 i = 0; i < size; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        if (i)
            hex += u' ';
        hex += QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
        text += (b >= 0x20 && b < 0x7F) ? QChar(b) : QChar(u'.');
    }
    return QStringLiteral("%1 %2 %3 |%4|")
        .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")), direction, hex, text);
}

} // namespace keypad
