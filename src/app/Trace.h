// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// --trace: every event of the running simulator as one line on standard
// error, as it is published (see link/TraceFormat.h for the lines). The first
// line says which program and version wrote the rest. A reader that is slow
// or stopped costs it lines, never time: they are dropped, counted and the
// count said; a reader that has gone ends the trace and nothing else.
#pragma once

#include "EventStream.h"

#include "platform/NonBlockingWriter.h"

#include <QJsonObject>

#include <unistd.h>

namespace keypad {

class Trace : public QObject {
    Q_OBJECT
public:
    // header: the first line's fields (version, ...).
    Trace(EventStream &stream, const QJsonObject &header, int fd = STDERR_FILENO, QObject *parent = nullptr);

private:
    NonBlockingWriter m_writer;
};

} // namespace keypad
