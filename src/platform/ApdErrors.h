// The errors of the serial port component. Each carries a fixed text that the
// user sees in the error box; the window shows every one of them the same way.
#pragma once

#include <QString>

#include <stdexcept>

namespace keypad {

class EAPDException : public std::runtime_error {
public:
    explicit EAPDException(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// The port named does not exist (or has no hardware behind it).
struct EBadId : EAPDException {
    EBadId() : EAPDException(QStringLiteral("ie_BadId - Specified comport doesn't exist")) {}
};

// Another program, or another port object, holds the device.
struct EAlreadyOpen : EAPDException {
    EAlreadyOpen() : EAPDException(QStringLiteral("ie_Open - device already open")) {}
};

struct EBufferIsEmpty : EAPDException {
    EBufferIsEmpty() : EAPDException(QStringLiteral("Buffer is empty")) {}
};

struct EOutputBufferTooSmall : EAPDException {
    EOutputBufferTooSmall() : EAPDException(QStringLiteral("Output buffer too small for block")) {}
};

// Not in the original component, whose platform had no device permissions:
// telling a user "already open" when the cure is a group membership misleads.
struct EAccessDenied : EAPDException {
    EAccessDenied(const QString &device, const QString &group)
        : EAPDException(QStringLiteral("Permission denied - cannot open %1; add your user to its group %2 "
                                       "(sudo usermod -aG %2 $USER) and log in again")
                            .arg(device, group)) {}
};

// The device went away while open. Also ours: the original's platform never
// lost a built-in port; a USB adapter or a pseudo-terminal can.
struct ELineLost : EAPDException {
    // reopening: the same device is opened again as soon as it is back. Else
    // the line was a pseudo-terminal, which never comes back.
    ELineLost(const QString &device, bool reopening)
        : EAPDException(reopening ? QStringLiteral("Lost the line to %1 (device disconnected or hung up); "
                                                   "it is reopened as soon as the same device is back").arg(device)
                                  : QStringLiteral("Lost the line to %1 (a pseudo-terminal whose other end closed); "
                                                   "it is not opened again, as its number soon names another "
                                                   "program's terminal: restart the simulator on a new line")
                                        .arg(device)) {}
};

// After a loss the port's path names another device than the one lost (a
// link re-pointed): that one is not ours to open.
struct ENotTheLostDevice : EAPDException {
    explicit ENotTheLostDevice(const QString &device)
        : EAPDException(QStringLiteral("%1 now names another device than the line that was lost; it is not "
                                       "opened in its place: restart the simulator to use it").arg(device)) {}
};

} // namespace keypad
