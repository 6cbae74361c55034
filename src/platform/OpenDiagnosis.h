// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Why a device could not be opened, in the words a user at a terminal needs:
// the path, the system's own reason, and who is in the way. The error box
// keeps the component's fixed texts; these go with them to standard error
// (EAPDException::detail). The permission advice is the one text of the box
// that depends on the device: group membership is named only where it
// would let the user in.
#pragma once

#include <QString>

#include <sys/stat.h>

namespace keypad {

// "cannot open PATH: REASON"
QString cannotOpen(const QString &path, const QString &reason);

// Nothing at the path (err from stat), or a link to nothing.
QString missingDevice(const QString &path, int err);
// Something other than a character device: a directory, a file, a FIFO...
QString notADevice(const QString &path, const struct stat &st);
// A character device that could not be opened as a serial port for another
// reason than being in use; asks the device itself what it is.
QString unusableDevice(const QString &path, const QString &fallback);
// In use: the lock file's process, the lock's holder, the others that hold it open.
QString busyDevice(const QString &path, const struct stat &node, const QString &fallback);

// The box's advice after "Permission denied - cannot open PATH; ".
QString accessAdvice(const struct stat &st);
// The system's reason with the device's owner, group and mode.
QString accessDetail(const QString &path, int err, const struct stat &st);

// "crw-rw----"
QString modeText(mode_t mode);

} // namespace keypad
