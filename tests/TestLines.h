// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Lines for tests, stacked through the port's factory like the program's own:
// one that is lost on demand yet says it can come back (a USB adapter pulled
// and plugged in again, which a pseudo-terminal cannot play), and one that
// records what reaches the line below it in each flush.
#pragma once

#include "line/LineWrapper.h"

#include <QByteArray>
#include <QList>

class LosableLine : public keypad::LineWrapper {
public:
    using LineWrapper::LineWrapper;
    bool canReturnAfterLoss() const override { return true; }
    // As a hung-up device does: closed first, then reported.
    void lose()
    {
        inner().close();
        emit lineLost(name());
    }
};

class FlushRecorder : public keypad::LineWrapper {
public:
    FlushRecorder(std::unique_ptr<keypad::Line> inner, QList<QByteArray> &flushes)
        : LineWrapper(std::move(inner)), m_flushes(flushes)
    {}
    void write(const char *data, qint64 size) override
    {
        m_pending.append(data, size);
        LineWrapper::write(data, size);
    }
    // Each flush that hands bytes on, with the bytes it hands on.
    void flush() override
    {
        if (!m_pending.isEmpty())
            m_flushes.append(m_pending);
        m_pending.clear();
        LineWrapper::flush();
    }

private:
    QList<QByteArray> &m_flushes;
    QByteArray m_pending;
};
