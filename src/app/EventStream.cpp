// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "EventStream.h"

#include <QMetaMethod>

namespace keypad {

EventStream::EventStream(QObject *parent) : QObject(parent) { m_clock.start(); }

bool EventStream::wanted() const
{
    static const QMetaMethod signal = QMetaMethod::fromSignal(&EventStream::published);
    return isSignalConnected(signal);
}

void EventStream::connectNotify(const QMetaMethod &signal)
{
    if (signal == QMetaMethod::fromSignal(&EventStream::published))
        emit listenerConnected();
}

void EventStream::publish(const Event &event, bool panelChange)
{
    if (panelChange)
        ++m_seq;
    emit published(event, m_seq, elapsedUs());
}

} // namespace keypad
