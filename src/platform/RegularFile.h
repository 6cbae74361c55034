// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Opening the files the program writes anew each run (--record's transcript)
// or reads (--replay's) without being led anywhere else. What is opened is
// checked after the open, so a path changed in between cannot slip a device,
// a FIFO, a file of the kernel's (proc, sysfs, ...) or, for writing, another
// user's file in; a device or a FIFO is never even opened, as opening some
// has effects of its own (a modem's lines raised, a reader woken, a wait for
// a writer that never comes).
#pragma once

#include <QString>

#include <sys/stat.h>

namespace keypad {

// A descriptor open for writing on the regular file at path, or -1 with
// *error saying why nothing was changed. A symbolic link at path is never
// followed; only a file with no other names, of the effective user's own,
// is replaced. A missing file is made; an existing one is emptied only once
// this process holds the lock on it that every writer of such a file takes
// (flock), and is left as it was while another process holds it: the lock
// lasts as long as the descriptor. keep, when given, is a file that must not
// be replaced (one being read), and keepWhat what it is, for the error.
int openToReplace(const QString &path, QString *error, const struct stat *keep = nullptr, const QString &keepWhat = {});

// A descriptor open for reading on the regular file at path (a symbolic link
// is followed: reading through one does no harm), *opened what it is; or -1
// with *error saying why not.
int openToRead(const QString &path, struct stat *opened, QString *error);

} // namespace keypad
