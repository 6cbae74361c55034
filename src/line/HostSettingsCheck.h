// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// --strict-line: the line as two UARTs at different settings make it. While
// the line below knows the host's settings and they differ from the
// terminal's, the bytes in both directions are lost, as garbage between
// mismatched UARTs would be, and each loss is reported once per event
// ("line_error", with the count and both settings). Where the settings
// cannot be told (a device line) or match, the bytes pass. A wrapper, so it
// applies to every kind of line that tells the host's settings.
//
// A byte is judged by the settings the host had set where the byte stands in
// its stream, where the line below can tell (over RFC 2217 the settings
// change between bytes); elsewhere by the settings in force when it reaches
// this wrapper. Before a change of the host's settings is passed on, what
// came under the old ones is judged, so each loss is reported before the
// change that ends it.
#pragma once

#include "ByteRing.h"
#include "LineWrapper.h"

#include <optional>

namespace keypad {

class HostSettingsCheck final : public LineWrapper {
    Q_OBJECT
public:
    HostSettingsCheck(std::unique_ptr<Line> inner, const LineLimits &limits, QObject *parent = nullptr);

    void close() override;

    // What passed the check and waits to be read.
    qint64 bytesAvailable() const override { return m_in.size(); }
    bool getChar(char *c) override { return m_in.pop(c); }
    qint64 read(char *data, qint64 max) override { return m_in.pop(data, max); }
    qint64 peek(char *data, qint64 max) const override { return m_in.peek(data, max); }

    void write(const char *data, qint64 size) override;
    void flush() override;
    void takeWaiting() override;
    void discardQueued() override;

protected:
    void innerReadyRead() override;
    void innerStatusChanged() override;

private:
    // The reason bytes are lost at these settings, when they are known to differ.
    static std::optional<QString> mismatch(const std::optional<LineSettings> &host);
    void takeIn();
    void forget();

    ByteRing m_in;
    bool m_unannounced = false; // bytes passed that no readyRead has told of yet
    qint64 m_lostOut = 0;       // written since the last flush, lost
    QString m_lostOutReason;
};

} // namespace keypad
