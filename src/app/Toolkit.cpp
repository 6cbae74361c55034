// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Toolkit.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace keypad {

void keepFreedHeap()
{
    // glibc hands freed heap at its top back to the kernel beyond 128 KiB,
    // so each such event gave it back and took it again, page by page, which
    // cost more than making the text. Keep up to 1 MiB.
#ifdef __GLIBC__
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

bool haveDisplay()
{
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    const QString platforms = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (platforms.isEmpty())
        return x11 || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    // The toolkit aborts when none of the platforms named can start; X11 is
    // the one we can tell beforehand. Any other (offscreen, wayland, vnc ...)
    // is left to the toolkit.
    for (const QString &entry : platforms.split(u';', Qt::SkipEmptyParts)) {
        if (entry.section(u':', 0, 0).trimmed() != u"xcb" || x11)
            return true;
    }
    return false;
}

} // namespace keypad
