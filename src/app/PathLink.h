// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A symbolic link to the virtual line's host end, so that a host can be
// configured with one path although the pseudo-terminal's number changes.
// It never replaces anything but a stale link of its own kind (one into
// /dev/pts whose terminal is gone) that the same user owns, and removes the
// link at exit only if it is still the very link it made, pointing where it
// was made to.
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

namespace keypad {

class PathLink {
public:
    PathLink() = default;
    PathLink(const PathLink &) = delete;
    PathLink &operator=(const PathLink &) = delete;
    ~PathLink();

    // Makes linkPath point to target. Returns false with *error set, having
    // changed nothing, when linkPath is taken.
    bool create(const QString &linkPath, const QString &target, QString *error);

private:
    bool replaceStale(const QByteArray &link, const QByteArray &dest, const struct stat &stale, QString *error);

    QByteArray m_link;
    QByteArray m_target;
    struct stat m_made {}; // the link as made, to know it again at exit
};

} // namespace keypad
