// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The simulator's own pseudo-terminal pair, for the virtual line: made once by
// main and kept for the whole run, so that its host path (printed, and linked
// by --link) stays valid however often the port opens and closes the line over
// it. The simulator works the master side; a host opens hostPath() (the slave
// side) as it would open /dev/ttyS0, and may close and reopen it at will.
//
// What is known about the host lives here, as it outlasts each open of the
// line, and is learnt without polling, so an idle line costs nothing:
// - whether a host holds the line: the kernel's own answer, since the master
//   reads as hung up exactly while no descriptor of the slave is open (so the
//   simulator holds none itself); inotify on the slave's node wakes us at
//   each open and close. Counting inotify's events would not do: it merges
//   two opens in a row into one.
// - the host's settings, read through the master: the slave has EXTPROC set
//   and the master is in packet mode, so every change a host makes wakes the
//   master's reader (VirtualLine) with a status packet; it calls refresh().
// When the last host closes, what it left unread is thrown away, so that the
// next host reads only what the panel sent after it opened. Where inotify
// cannot be had, the pair holds the slave open as a host would (the master
// then never hangs up) and whether a host is there stays unknown.
#pragma once

#include "LineStatus.h"

#include <QByteArrayView>
#include <QLatin1StringView>
#include <QObject>
#include <QString>

#include <sys/sysmacros.h>
#include <sys/types.h>

class QSocketNotifier;

namespace keypad {

// Pseudo-terminals' slave sides: /dev/pts/N, numbers 136 to 143 major. Once
// a pseudo-terminal's far end has closed it is gone for good, and its number
// is handed to the next terminal anybody opens.
inline constexpr QLatin1StringView kPseudoTerminalDir("/dev/pts/");

// Whether a device number is a pseudo-terminal's slave side, whatever path names it.
inline bool isPseudoTerminalSlave(dev_t device) { return major(device) >= 136 && major(device) <= 143; }

// Its N in /dev/pts/N, which its master side's owner also sees (tty-index).
inline unsigned pseudoTerminalIndex(dev_t device) { return (major(device) - 136) * 256 + minor(device); }

// Whether a path names a slave side by its own name: all that is left to go
// by once the terminal is gone and nothing can be looked up.
inline bool isPseudoTerminalPath(QByteArrayView path)
{
    return path.startsWith(QByteArrayView(kPseudoTerminalDir.data(), kPseudoTerminalDir.size()));
}

class PseudoTerminalPair : public QObject {
    Q_OBJECT
public:
    // Makes the pair, raw at the terminal's speed; throws an EAPDException
    // with the system's reason if it cannot.
    explicit PseudoTerminalPair(QObject *parent = nullptr);
    ~PseudoTerminalPair() override;

    QString hostPath() const { return m_hostPath; }
    // Non-blocking and in packet mode: every read starts with a status byte
    // (0 before data); it fails with EIO while no host holds the line.
    int masterFd() const { return m_master; }

    // As last looked: whether a host holds the line (empty where that cannot
    // be known), and its settings while one may.
    LineStatus status() const { return m_status; }
    // Looks again, now. statusChanged when something changed.
    void refresh();
    // Whether, as last looked, a host holds the line and every change it makes
    // to its settings reaches the master as a status packet (it has kept
    // EXTPROC): then, until such a packet or a hang-up, status() is current
    // without looking again. A host that clears EXTPROC changes its settings
    // silently from then on, and is looked at every time.
    bool changesReported() const { return m_changesReported; }
    // Why whether a host holds the line cannot be told (the system's reason
    // inotify was refused, and the limit to raise where there is one); empty
    // while the node is watched.
    QString unwatchedBecause() const { return m_unwatchedBecause; }
    // refresh(), unless the changes are reported and the master has none
    // waiting (a status packet or a hang-up would show in one poll).
    void refreshIfChanged();
    // Whether it is known that no host holds the line right now (looked at
    // again before saying so, so that a host that has just opened is seen).
    bool noHost();
    // What the panel sent that a host holding the line has not read yet.
    qint64 unreadByHost() const;
    // Throws away what the panel sent that the host has not read.
    void discardTowardHost();

signals:
    void statusChanged();
    // The last host closed the line; what it left unread is gone already.
    void hostsLeft();
    // A host opened or closed the line (or we did, briefly).
    void openedOrClosed();

private:
    bool masterHungUp() const;
    // A status packet or a hang-up waits at the master.
    bool changeWaiting() const;
    void watchWoke();

    int m_master = -1;
    int m_slave = -1;   // held only where nobody watches the slave's node
    int m_watch = -1;   // inotify
    QSocketNotifier *m_watchNotifier = nullptr;
    LineStatus m_status;
    bool m_changesReported = false;
    QString m_hostPath;
    QString m_unwatchedBecause;
};

} // namespace keypad
