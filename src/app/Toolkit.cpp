// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Toolkit.h"

#include "platform/EpollDispatcher.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstdio>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace keypad {
namespace {

// The handler that was in place, for what is passed on: a message handler is
// a plain function, so it is kept here.
QtMessageHandler g_standardHandler = nullptr;

// The offscreen plugin's missing window features, a runtime directory it made
// up: the simulator logs nothing of its own, so it passes on only what may
// matter.
void quietMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    if (message.contains(QLatin1String("propagateSizeHints")) || message.startsWith(QLatin1String("QStandardPaths:")))
        return;
    if (g_standardHandler)
        g_standardHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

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

void useQtEventDispatcher()
{
    // Read by Qt where it makes each thread's dispatcher, the application's
    // first; kept for the threads made later.
    qputenv("QT_NO_GLIB", "1");
}

void useEpollDispatcher()
{
    if (EpollDispatcher *dispatcher = EpollDispatcher::create())
        QCoreApplication::setEventDispatcher(dispatcher); // the application owns it
}

void quietenToolkitMessages() { g_standardHandler = qInstallMessageHandler(quietMessages); }

} // namespace keypad
