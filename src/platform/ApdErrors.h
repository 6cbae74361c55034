// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The errors of the serial port component. Each carries a fixed text that the
// user sees in the error box; the window shows every one of them the same way.
// Besides, an error may carry what the box cannot say (the device, the
// system's own reason, who holds the device), which the program writes to
// standard error with the box's text.
#pragma once

#include <QString>

#include <stdexcept>

namespace keypad {

class EAPDException : public std::runtime_error {
public:
    explicit EAPDException(const QString &message, const QString &detail = {})
        : std::runtime_error(message.toStdString()), m_message(message), m_detail(detail)
    {}
    const QString &message() const { return m_message; }
    // "cannot open /dev/ttyUSB7: No such file or directory"; empty when the
    // message says it all.
    const QString &detail() const { return m_detail; }

private:
    QString m_message;
    QString m_detail;
};

// The port named does not exist (or has no hardware behind it).
// Also what a path that names no serial device gets: a file, a directory, /dev/null.
struct EBadId : EAPDException {
    explicit EBadId(const QString &detail = {})
        : EAPDException(QStringLiteral("ie_BadId - Specified comport doesn't exist"), detail)
    {}
};

// Another program, or another port object, holds the device.
struct EAlreadyOpen : EAPDException {
    explicit EAlreadyOpen(const QString &detail = {})
        : EAPDException(QStringLiteral("ie_Open - device already open"), detail)
    {}
};

struct EBufferIsEmpty : EAPDException {
    EBufferIsEmpty() : EAPDException(QStringLiteral("Buffer is empty")) {}
};

struct EOutputBufferTooSmall : EAPDException {
    explicit EOutputBufferTooSmall(const QString &detail = {})
        : EAPDException(QStringLiteral("Output buffer too small for block"), detail)
    {}
};

// Not in the original component, whose platform had no device permissions:
// telling a user "already open" when the cure is a group membership misleads.
// advice: what would let the user in (see OpenDiagnosis.h).
struct EAccessDenied : EAPDException {
    EAccessDenied(const QString &device, const QString &advice, const QString &detail = {})
        : EAPDException(QStringLiteral("Permission denied - cannot open %1; %2").arg(device, advice), detail)
    {}
};

// The device went away while open. Also ours: the original's platform never
// lost a built-in port; a USB adapter or a pseudo-terminal can.
struct ELineLost : EAPDException {
    // reopening: the same device is opened again as soon as it is back. Else
    // the line was a pseudo-terminal, which never comes back.
    ELineLost(const QString &device, bool reopening)
        : EAPDException(reopening ? QStringLiteral("Lost the line to %1 (device disconnected or hung up); "
                                                   "it is reopened as soon as the same device is back")
                                        .arg(device)
                                  : QStringLiteral("Lost the line to %1 (a pseudo-terminal whose other end closed); "
                                                   "it is not opened again, as its number soon names another "
                                                   "program's terminal: restart the simulator on a new line")
                                        .arg(device))
    {}
};

// After a loss the port's path names another device than the one lost (a
// link re-pointed): that one is not ours to open.
struct ENotTheLostDevice : EAPDException {
    explicit ENotTheLostDevice(const QString &device, const QString &detail = {})
        : EAPDException(QStringLiteral("%1 now names another device than the line that was lost; it is not "
                                       "opened in its place: restart the simulator to use it")
                            .arg(device),
                        detail)
    {}
};

} // namespace keypad
