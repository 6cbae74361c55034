#include "Hex.h"

namespace keypad {

QString hexBytes(QByteArrayView bytes, char separator)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    QString out;
    out.reserve(bytes.size() * (separator ? 3 : 2));
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (separator && i)
            out += QLatin1Char(separator);
        out += QLatin1Char(kDigits[b >> 4]);
        out += QLatin1Char(kDigits[b & 0xF]);
    }
    return out;
}

} // namespace keypad
