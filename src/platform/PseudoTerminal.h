// The simulator's own pseudo-terminal pair, for the virtual line: made once by
// main and kept for the whole run, so that its host path (printed, and linked
// by --link) stays valid however often the port opens and closes the line over
// it. The simulator works the master side; a host opens hostPath() (the slave
// side) as it would open /dev/ttyS0. The slave stays open here as well, so a
// host may close and reopen it any number of times without the line hanging up.
//
// What is known about the host lives here, as it outlasts each open of the
// line: status() and statusChanged() for the line's kind and, where known,
// whether a host holds the slave open and with which settings.
#pragma once

#include "LineStatus.h"

#include <QByteArrayView>
#include <QLatin1StringView>
#include <QObject>
#include <QString>

#include <sys/sysmacros.h>
#include <sys/types.h>

namespace keypad {

// Pseudo-terminals' slave sides: /dev/pts/N, numbers 136 to 143 major. Once
// a pseudo-terminal's far end has closed it is gone for good, and its number
// is handed to the next terminal anybody opens.
inline constexpr QLatin1StringView kPseudoTerminalDir("/dev/pts/");

// Whether a device number is a pseudo-terminal's slave side, whatever path names it.
inline bool isPseudoTerminalSlave(dev_t device)
{
    return major(device) >= 136 && major(device) <= 143;
}

// Its N in /dev/pts/N, which its master side's owner also sees (tty-index).
inline unsigned pseudoTerminalIndex(dev_t device)
{
    return (major(device) - 136) * 256 + minor(device);
}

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
    int masterFd() const { return m_master; }
    int slaveFd() const { return m_slave; }

    // Not known yet: whether a host holds the line, and its settings.
    LineStatus status() const { return {QStringLiteral("virtual"), {}, {}}; }

signals:
    void statusChanged();

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_hostPath;
};

} // namespace keypad
