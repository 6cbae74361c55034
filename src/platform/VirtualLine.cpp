#include "VirtualLine.h"

#include "PseudoTerminal.h"

#include <QSocketNotifier>

#include <termios.h>
#include <unistd.h>

namespace keypad {

VirtualLine::VirtualLine(PseudoTerminalPair &pair, const LineLimits &limits, QObject *parent)
    : Line(parent), m_pair(pair), m_master(pair.masterFd()), m_in(limits.receiveCapacity), m_out(limits.outSize)
{
    connect(&m_pair, &PseudoTerminalPair::statusChanged, this, &Line::statusChanged);
}

VirtualLine::~VirtualLine()
{
    close();
}

QString VirtualLine::name() const
{
    return m_pair.hostPath();
}

LineStatus VirtualLine::status() const
{
    return m_pair.status();
}

void VirtualLine::open()
{
    if (m_open)
        return;
    // Made per open: the pair's descriptor has no other notifier meanwhile.
    m_readNotifier = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &VirtualLine::hostSent);
    m_writeNotifier = new QSocketNotifier(m_master, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &VirtualLine::writeToHost);
    m_open = true;
    m_readPaused = false;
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

void VirtualLine::discardQueued()
{
    m_in.clear();
    m_out.clear();
    // The host's bytes not yet read here, and ours not yet read by the host.
    ::tcflush(m_master, TCIOFLUSH);
    ::tcflush(m_pair.slaveFd(), TCIOFLUSH);
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
    if (m_readPaused && m_open) {
        m_readPaused = false;
        m_readNotifier->setEnabled(true);
    }
}

bool VirtualLine::getChar(char *c)
{
    if (!m_in.pop(c))
        return false;
    // Room again: take what waited in the kernel's queue meanwhile.
    if (m_readPaused && m_open) {
        m_readPaused = false;
        m_readNotifier->setEnabled(true);
    }
    return true;
}

void VirtualLine::hostSent()
{
    const qint64 before = m_in.size();
    readFromHost();
    if (m_in.size() > before)
        emit readyRead();
}

void VirtualLine::readFromHost()
{
    if (!m_open)
        return;
    qint64 room = 0;
    char *dst = m_in.back(&room);
    if (room == 0) {
        // Full: leave the rest in the kernel, which holds the host back.
        m_readPaused = true;
        m_readNotifier->setEnabled(false);
        return;
    }
    const ssize_t n = ::read(m_master, dst, size_t(room));
    if (n > 0)
        m_in.grow(n);
}

void VirtualLine::writeToHost()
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
