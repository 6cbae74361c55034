// A symbolic link to the virtual line's host end, so that a host can be
// configured with one path although the pseudo-terminal's number changes.
// It never replaces anything but a stale link of its own kind, and removes
// the link at exit if it still points where it was made to.
#pragma once

#include <QString>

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
    QString m_link;
    QString m_target;
};

} // namespace keypad
