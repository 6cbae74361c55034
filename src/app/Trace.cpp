// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Trace.h"

#include "link/TraceFormat.h"

namespace keypad {

Trace::Trace(EventStream &stream, const QJsonObject &header, int fd, QObject *parent)
    : QObject(parent),
      m_writer(fd, QStringLiteral("keypad-sim: trace: %1 lines dropped here, standard error was not being read"))
{
    m_writer.writeLine(traceLine({"trace", header}, stream.elapsedUs()).toUtf8());
    const auto connection =
        connect(&stream, &EventStream::published, this, [this](const Event &event, quint64, qint64 tUs) {
            m_writer.writeLine(traceLine(event, tUs).toUtf8());
        });
    // Once nobody reads, nobody is listening: the stream may skip what only we wanted.
    connect(&m_writer, &NonBlockingWriter::ended, this, [connection] { disconnect(connection); });
    if (m_writer.isEnded())
        disconnect(connection);
}

} // namespace keypad
