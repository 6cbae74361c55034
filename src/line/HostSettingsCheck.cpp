// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "HostSettingsCheck.h"

#include "link/LineLoss.h"
#include "link/LineSettings.h"

#include <algorithm>
#include <utility>

namespace keypad {

HostSettingsCheck::HostSettingsCheck(std::unique_ptr<Line> inner, const LineLimits &limits, QObject *parent)
    : LineWrapper(std::move(inner), parent), m_in(limits.receiveCapacity)
{}

std::optional<QString> HostSettingsCheck::mismatch(const std::optional<LineSettings> &host)
{
    if (!host || settingsMatch(*host) != false)
        return std::nullopt;
    return settingsAgainstTerminal(*host);
}

void HostSettingsCheck::takeIn()
{
    char scratch[1024];
    for (;;) {
        const ReceivedRun run = inner().receivedRun();
        const qint64 waiting = std::min(run.length, inner().bytesAvailable());
        if (waiting <= 0)
            return;
        if (const std::optional<QString> reason = mismatch(run.hostSettings)) {
            qint64 lost = 0;
            while (lost < waiting) {
                const qint64 n = inner().read(scratch, std::min<qint64>(waiting - lost, sizeof scratch));
                if (n <= 0)
                    break;
                lost += n;
            }
            emit reported(lineErrorEvent(LineDirection::Rx, lost, *reason));
            continue;
        }
        // What does not fit yet stays below, and is judged by its own
        // settings when there is room.
        const qint64 take = std::min({waiting, m_in.room(), qint64(sizeof scratch)});
        if (take == 0)
            return;
        const qint64 n = inner().read(scratch, take);
        if (n <= 0)
            return;
        m_in.push(scratch, n);
        m_unannounced = true;
    }
}

void HostSettingsCheck::innerReadyRead()
{
    takeIn();
    if (std::exchange(m_unannounced, false))
        readyRead();
}

void HostSettingsCheck::innerStatusChanged()
{
    // Announced when the line below announces its bytes, not from inside
    // the change.
    takeIn();
    emit statusChanged();
}

void HostSettingsCheck::takeWaiting()
{
    inner().takeWaiting();
    takeIn();
    m_unannounced = false; // taken for a reader that is looking now
}

void HostSettingsCheck::write(const char *data, qint64 size)
{
    if (const std::optional<QString> reason = mismatch(inner().status().hostSettings)) {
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
    m_unannounced = false;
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
