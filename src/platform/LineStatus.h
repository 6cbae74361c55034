// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// What a line can tell about itself and its far end: its kind, whether a host
// holds it open, the host's settings, the modem lines the host drives, and
// which other processes hold its device open too. What the line cannot know is
// empty, never a guess: a device line cannot see the machine at its far end.
#pragma once

#include "DeviceUsers.h"
#include "link/LineSettings.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace keypad {

struct LineStatus {
    QString kind; // "device" | "virtual" | "tcp" | "rfc2217"; empty while the port has no line
    std::optional<bool> hostOpen;
    std::optional<LineSettings> hostSettings;
    std::optional<bool> hostDtr = std::nullopt; // the host's modem lines, where the line carries them
    std::optional<bool> hostRts = std::nullopt;
    // Besides the simulator, when the device line was opened; as far as this
    // user can see.
    std::optional<QList<ProcessRef>> alsoOpenBy = std::nullopt;

    friend bool operator==(const LineStatus &, const LineStatus &) = default;
};

// {"kind", "host_open", "host_settings", "settings_match", "host_dtr",
// "host_rts", "also_open_by"}, null for what is not known; settings_match
// compares with the terminal's own line; also_open_by lists {"pid", "command"}.
QJsonObject lineStatusToJson(const LineStatus &status);

// For people, a few lines: the line's name and kind, whether a host holds it,
// and the host's settings against the terminal's.
QString describeLine(const QString &name, const LineStatus &status);

} // namespace keypad
