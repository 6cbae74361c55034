// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "VirtualLine.h"

#include "link/LineLoss.h"
#include "platform/EpollDispatcher.h"
#include "platform/PseudoTerminal.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace keypad {

VirtualLine::VirtualLine(PseudoTerminalPair &pair, const LineLimits &limits, QObject *parent)
    : Line(parent), m_pair(pair), m_master(pair.masterFd()), m_in(limits.receiveCapacity), m_out(limits.outSize),
      m_packet(qsizetype(limits.receiveCapacity) + 1, Qt::Uninitialized)
{
    // As things are now, before the port first asks.
    m_pair.refresh();
    connect(&m_pair, &PseudoTerminalPair::statusChanged, this, &Line::statusChanged);
    connect(&m_pair, &PseudoTerminalPair::hostsLeft, this, &VirtualLine::hostsLeft);
    connect(&m_pair, &PseudoTerminalPair::openedOrClosed, this, &VirtualLine::openedOrClosed);
}

VirtualLine::~VirtualLine() { close(); }

QString VirtualLine::name() const { return m_pair.hostPath(); }

LineStatus VirtualLine::status() const { return m_pair.status(); }

void VirtualLine::open()
{
    if (m_open)
        return;
    // Made per open: the pair's descriptor has no other notifier meanwhile.
    m_readNotifier = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
    connectReady<&VirtualLine::hostSent>(m_readNotifier, this);
    m_writeNotifier = new QSocketNotifier(m_master, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connectReady<&VirtualLine::writeToHost>(m_writeNotifier, this);
    m_open = true;
    m_readPaused = false;
    m_hungUp = false; // the master tells at once if it is
    m_pair.refresh();
    updateReading();
}

void VirtualLine::close()
{
    if (!m_open)
        return;
    m_open = false;
    delete m_readNotifier;
    delete m_writeNotifier;
    m_readNotifier = m_writeNotifier = nullptr;
    discardQueued();
}

[[gnu::hot]] void VirtualLine::updateReading()
{
    // A master with no host reads as hung up, and would wake us without end.
    if (m_readNotifier)
        m_readNotifier->setEnabled(m_open && !m_readPaused && !m_hungUp);
}

void VirtualLine::openedOrClosed()
{
    // A host that opened, wrote and closed again before we looked has left
    // bytes to read: look at the master again either way.
    m_hungUp = false;
    updateReading();
}

void VirtualLine::hostsLeft()
{
    // What the host did not read is gone from the kernel; what waited here goes with it.
    m_out.clear();
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
}

void VirtualLine::discardQueued()
{
    m_in.clear();
    m_out.clear();
    m_unheard.clear();
    // The host's bytes not yet read here, and ours not yet read by the host.
    ::tcflush(m_master, TCIFLUSH);
    m_pair.discardTowardHost();
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
    m_readPaused = false;
    updateReading();
}

qint64 VirtualLine::unreadByHost() const { return m_out.size() + m_pair.unreadByHost(); }

bool VirtualLine::getChar(char *c) { return read(c, 1) == 1; }

[[gnu::hot]] qint64 VirtualLine::read(char *data, qint64 max)
{
    const qint64 n = m_in.pop(data, max);
    // Room again: take what waited in the kernel's queue meanwhile.
    if (n > 0 && m_readPaused) {
        m_readPaused = false;
        updateReading();
    }
    return n;
}

[[gnu::hot]] void VirtualLine::hostSent()
{
    if (!readFromHost())
        return;
    // The replies of this data event go out with what was looked at just
    // before it, microseconds ago: no need to look again at their flush.
    m_lookedAt = true;
    readyRead();
    m_lookedAt = false;
}

[[gnu::hot]] bool VirtualLine::readFromHost()
{
    if (!m_open)
        return false;
    bool came = false;
    bool lookAgain = false;
    // Empty, it starts again at its front: one read then takes all the
    // terminal has, rather than what fits before the ring wraps.
    if (m_in.size() == 0)
        m_in.clear();
    for (;;) {
        qint64 room = 0;
        char *dst = m_in.back(&room);
        if (room == 0) {
            // Full: leave the rest in the kernel, which holds the host back.
            m_readPaused = true;
            break;
        }
        const ssize_t n = ::read(m_master, m_packet.data(), size_t(room) + 1);
        if (n < 0 && errno == EIO) {
            lookAgain = true; // hung up: no host holds the line now, and all it sent is read
            m_hungUp = true;
            break;
        }
        if (n <= 0)
            break;
        if (m_packet[0] != 0) {
            lookAgain = true; // a status packet: the host changed its settings, or flushed
            continue;
        }
        std::memcpy(dst, m_packet.constData() + 1, size_t(n - 1));
        m_in.grow(n - 1);
        came = came || n > 1;
        break;
    }
    // Before the data event: with the settings in force now. While the host's
    // changes are reported, the packets above have told of every one.
    if (lookAgain || (came && !m_pair.changesReported()))
        m_pair.refresh();
    updateReading();
    return came;
}

[[gnu::hot]] void VirtualLine::write(const char *data, qint64 size)
{
    if (m_pair.noHost())
        m_unheard.append(data, size);
    else
        m_out.push(data, size);
}

[[gnu::hot]] void VirtualLine::flush()
{
    if (!m_lookedAt)
        m_pair.refreshIfChanged();
    if (!m_unheard.isEmpty()) {
        const QByteArray unheard = std::exchange(m_unheard, {});
        emit reported(droppedEvent(LineDirection::Tx, unheard, QString::fromLatin1(kNoHost)));
    }
    writeToHost();
}

[[gnu::hot]] void VirtualLine::writeToHost()
{
    while (m_out.size() > 0) {
        qint64 n = 0;
        const char *src = m_out.front(&n);
        const ssize_t done = ::write(m_master, src, size_t(n));
        if (done <= 0)
            break; // the kernel's queue is full: the host is not reading
        m_out.drop(done);
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(m_open && m_out.size() > 0);
}

} // namespace keypad
