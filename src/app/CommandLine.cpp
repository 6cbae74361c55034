// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "CommandLine.h"

#include "link/Hex.h"
#include "platform/TApdComPort.h"

#include <QFile>
#include <QStringDecoder>

#include <limits>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace keypad {
namespace {

// The bytes as a C string literal would show them: "k\xFF".
QString escaped(QByteArrayView bytes)
{
    QString out;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F && b != '\\')
            out += QChar(b);
        else
            out += QStringLiteral("\\x") + hexBytes(QByteArrayView(&c, 1));
    }
    return out;
}

// It makes a new pseudo-terminal at every open: there is no line to serve.
bool isPtyMultiplexer(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 5
           && minor(st.st_rdev) == 2;
}

} // namespace

bool decodeArguments(int argc, char *argv[], QStringList *args, QString *error)
{
    for (int i = 0; i < argc; ++i) {
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QByteArrayView bytes(argv[i]);
        const QString text = utf8(bytes);
        if (utf8.hasError()) {
            *error = QStringLiteral(
                         "\"%1\" is not valid UTF-8, so it cannot be used as given; "
                         "name the path by one that is (a symbolic link, say)")
                         .arg(escaped(bytes));
            return false;
        }
        args->append(text);
    }
    return true;
}

QString checkValueOptions(const QCommandLineParser &parser, const QList<QCommandLineOption> &options)
{
    for (const QCommandLineOption &option : options) {
        if (option.valueName().isEmpty())
            continue;
        const QString name = QStringLiteral("--") + option.names().constLast();
        const QStringList values = parser.values(option);
        if (values.size() > 1)
            return QStringLiteral("%1 given more than once").arg(name);
        if (values.size() == 1 && values.constFirst().isEmpty())
            return QStringLiteral("%1 needs a %2, not an empty one").arg(name, option.valueName());
    }
    return {};
}

QString checkPortArgument(const QString &port)
{
    if (port.isEmpty())
        return QStringLiteral("PORT is empty: name a device (/dev/ttyUSB0), or give none for /dev/ttyS0");
    const QString device = resolvePortName(port);
    if (device.isEmpty())
        return QStringLiteral("%1 names no port: COMn stands for /dev/ttyS(n-1), with n from 1 to %2")
            .arg(port)
            .arg(std::numeric_limits<int>::max());
    if (isPtyMultiplexer(device))
        return QStringLiteral(
                   "%1 is the pseudo-terminal multiplexer, which makes a new terminal at every "
                   "open; for a virtual line use --virtual")
            .arg(port);
    return {};
}

} // namespace keypad
