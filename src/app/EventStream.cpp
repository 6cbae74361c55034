// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "EventStream.h"

#include <QMetaMethod>

namespace keypad {

EventStream::EventStream(QObject *parent) : QObject(parent) { m_clock.start(); }

[[gnu::hot]] bool EventStream::wanted() const
{
    return m_listeners.listened([this] { return isSignalConnected(QMetaMethod::fromSignal(&EventStream::published)); });
}

void EventStream::connectNotify(const QMetaMethod &signal)
{
    m_listeners.changed();
    if (signal == QMetaMethod::fromSignal(&EventStream::published))
        emit listenerConnected();
}

void EventStream::disconnectNotify(const QMetaMethod &) { m_listeners.changed(); }

void EventStream::publish(const Event &event, bool panelChange)
{
    if (panelChange)
        ++m_seq;
    emit published(event, m_seq, elapsedUs());
}

} // namespace keypad
