// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The built simulator as a host's test suite runs it with faults: on its own
// virtual line, or on a device (a pseudo-terminal pair whose far end the test
// holds as the host), with its control channel and a watcher of its events.
#pragma once

#include "PtyLine.h"
#include "RawClient.h"
#include "SimProcess.h"

#include "link/KeyCodeTable.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <unistd.h>

// Whether condition() comes true within ms, looked at every 2 ms.
template <typename F>
bool within(int ms, F condition)
{
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        ::usleep(2000);
    }
    return true;
}

// A host's presence check until it is answered: what the host sends as a
// pulled line comes back may be lost with what it sent into it, as at a
// real cable's return, and a silent line does not say when it is back.
inline QByteArray askUntilAnswered(LineEnd &host)
{
    QByteArray answer;
    for (int tries = 0; tries < 10 && answer.isEmpty(); ++tries) {
        if (!host.send("$NOP"))
            return {};
        answer = host.receive(3, 1000);
    }
    return answer;
}

class FaultRig {
public:
    // args: the simulator's own (--fault, --seed, ...); the line and the
    // control channel are the rig's.
    FaultRig(bool deviceLine, const QStringList &args)
    {
        QStringList all{"--control", m_socket};
        all += args;
        if (deviceLine) {
            m_device = std::make_unique<PtyLine>(LineEnd::Waiting::PollOnly);
            // The simulator's descriptor is then the device side's only one:
            // its close hangs the line up, as a pulled cable does.
            m_device->releaseDeviceSide();
            all << m_device->devicePath();
        } else {
            all.prepend("--virtual");
        }
        m_sim = std::make_unique<SimProcess>(all);
        if (!deviceLine)
            m_hostEnd = std::make_unique<HostEnd>(m_sim->firstLine());
        // A device line prints nothing: the control channel says when it is up.
        const QDeadlineTimer deadline(10000);
        for (;;) {
            m_control = std::make_unique<RawClient>(m_socket);
            if (m_control->connected() || deadline.hasExpired())
                break;
            ::usleep(20000);
        }
        m_watcher = std::make_unique<RawClient>(m_socket);
        m_watcher->request(R"({"cmd":"watch"})");
        m_watching = m_watcher->next().value("watching").toBool();
    }

    bool ready() const { return m_control->connected() && m_watching; }
    LineEnd &host() { return m_device ? static_cast<LineEnd &>(*m_device) : *m_hostEnd; }
    PtyLine *device() { return m_device.get(); }
    SimProcess &sim() { return *m_sim; }

    QJsonObject request(const QJsonObject &r)
    {
        m_control->request(QJsonDocument(r).toJson(QJsonDocument::Compact));
        return m_control->next();
    }
    QJsonObject state() { return request({{"cmd", "state"}}); }
    QJsonObject press(std::uint8_t code)
    {
        for (const keypad::KeyCode &key : keypad::KeyCodeTable) {
            if (key.code == code)
                return request({{"cmd", "press"},
                                {"key", QString::fromLatin1(key.caption.data(), qsizetype(key.caption.size()))}});
        }
        return {};
    }

    // Until the plan has judged rx bytes from the host in all: each is then
    // handled too, and what the panel wrote back is on the line (unless held
    // back on purpose). The state at that moment, or an empty one.
    QJsonObject settled(qint64 rx)
    {
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            const QJsonObject s = state();
            if (s["fault_plan"]["seen"]["rx"].toInteger() >= rx)
                return s;
            ::usleep(5000);
        }
        return {};
    }

    // The events watched so far and still coming, until `until` holds for
    // those of the given names or the deadline passes.
    QList<QJsonObject> events(const QStringList &names, const std::function<bool(const QList<QJsonObject> &)> &until,
                              int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!until(matching(names)) && !deadline.hasExpired()) {
            const QJsonObject e = m_watcher->next(int(std::max<qint64>(1, deadline.remainingTime())));
            if (!e.isEmpty())
                m_events.append(e);
        }
        return matching(names);
    }
    QList<QJsonObject> events(const QStringList &names, qsizetype count)
    {
        return events(names, [count](const QList<QJsonObject> &got) { return got.size() >= count; });
    }

private:
    QList<QJsonObject> matching(const QStringList &names) const
    {
        QList<QJsonObject> got;
        for (const QJsonObject &e : m_events) {
            if (names.contains(e["event"].toString()))
                got.append(e);
        }
        return got;
    }

    QTemporaryDir m_dir;
    QString m_socket = m_dir.filePath("kp.sock");
    std::unique_ptr<PtyLine> m_device;
    std::unique_ptr<SimProcess> m_sim;
    std::unique_ptr<HostEnd> m_hostEnd;
    std::unique_ptr<RawClient> m_control;
    std::unique_ptr<RawClient> m_watcher;
    bool m_watching = false;
    QList<QJsonObject> m_events;
};
