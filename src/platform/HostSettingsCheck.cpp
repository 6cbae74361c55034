// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "HostSettingsCheck.h"

#include "link/LineLoss.h"
#include "link/LineSettings.h"

namespace keypad {

HostSettingsCheck::HostSettingsCheck(std::unique_ptr<Line> inner, const LineLimits &limits, QObject *parent)
    : LineWrapper(std::move(inner), parent), m_in(limits.receiveCapacity)
{}

std::optional<QString> HostSettingsCheck::mismatch() const
{
    const std::optional<LineSettings> host = inner().status().hostSettings;
    if (!host || settingsMatch(*host) != false)
        return std::nullopt;
    return settingsAgainstTerminal(*host);
}

bool HostSettingsCheck::takeIn()
{
    const qint64 waiting = inner().bytesAvailable();
    if (waiting == 0)
        return false;
    if (const std::optional<QString> reason = mismatch()) {
        char c;
        qint64 lost = 0;
        while (inner().getChar(&c))
            ++lost;
        emit reported(lineErrorEvent(LineDirection::Rx, lost, *reason));
        return false;
    }
    // What does not fit yet stays below, and is judged when there is room.
    qint64 passed = 0;
    char c;
    while (m_in.room() > 0 && inner().getChar(&c)) {
        m_in.push(&c, 1);
        ++passed;
    }
    return passed > 0;
}

void HostSettingsCheck::innerReadyRead()
{
    if (takeIn())
        emit readyRead();
}

void HostSettingsCheck::takeWaiting()
{
    inner().takeWaiting();
    takeIn();
}

void HostSettingsCheck::write(const char *data, qint64 size)
{
    if (const std::optional<QString> reason = mismatch()) {
        m_lostOut += size;
        m_lostOutReason = *reason;
        return;
    }
    inner().write(data, size);
}

void HostSettingsCheck::flush()
{
    if (m_lostOut > 0) {
        emit reported(lineErrorEvent(LineDirection::Tx, std::exchange(m_lostOut, 0), m_lostOutReason));
    }
    inner().flush();
}

void HostSettingsCheck::forget()
{
    m_in.clear();
    m_lostOut = 0;
}

void HostSettingsCheck::close()
{
    inner().close();
    forget();
}

void HostSettingsCheck::discardQueued()
{
    inner().discardQueued();
    forget();
}

} // namespace keypad
