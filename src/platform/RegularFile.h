// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Opening a file that the program writes anew each run (--record's
// transcript) without being led to write anywhere else: a symbolic link at
// the path is never followed, and what was opened is checked after the open,
// so a path changed in between cannot slip a device, a FIFO or another
// user's file in. Only a regular file with no other names is replaced.
#pragma once

#include <QString>

#include <sys/stat.h>

namespace keypad {

// A descriptor open for writing on the regular file at path (made if
// missing, emptied if not), or -1 with *error saying why nothing was opened.
// keep, when given, is a file that must not be replaced (one being read),
// and keepWhat what it is, for the error.
int openToReplace(const QString &path, QString *error, const struct stat *keep = nullptr, const QString &keepWhat = {});

} // namespace keypad
