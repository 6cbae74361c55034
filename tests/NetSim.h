// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The built simulator on a network line with its control socket, as the
// tests of what hosts see over the network drive it: the state, waits, key
// presses, its memory, and a watcher of its events.
#pragma once

#include "RawClient.h"
#include "SimProcess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>

// A simulator on a network line with its control socket in a fresh directory.
struct NetSim {
    explicit NetSim(const QStringList &line, const QStringList &extra = {})
        : sim(line + QStringList{"--control", socketPath} + extra)
    {}
    QJsonObject ask(const QByteArray &request)
    {
        RawClient client(socketPath);
        client.request(request);
        return client.next(20000);
    }
    QJsonObject state() { return ask(R"({"cmd":"state"})"); }
    QJsonObject line() { return state().value("line").toObject(); }
    bool waitForLine(const std::function<bool(const QJsonObject &)> &met)
    {
        const QDeadlineTimer deadline(10000);
        while (!met(line()) && !deadline.hasExpired())
            QTest::qWait(20);
        return met(line());
    }
    bool waitForDisplay(const QString &text)
    {
        return ask(QStringLiteral(R"({"cmd":"wait","display":"%1","timeout_ms":10000})").arg(text).toUtf8())
            .value("met")
            .toBool();
    }
    bool press(const char *key)
    {
        return ask(QByteArray(R"({"cmd":"press","key":")") + key + "\"}").value("ok").toBool();
    }
    long residentKiB() const
    {
        QFile status(QString("/proc/%1/status").arg(sim.pid()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &l : status.readAll().split('\n'))
            if (l.startsWith("VmRSS:"))
                return l.mid(6).trimmed().split(' ').value(0).toLong();
        return -1;
    }

    QTemporaryDir dir;
    QString socketPath = dir.filePath("kp.sock");
    SimProcess sim;
    QString url = sim.firstLine();
};

// A watcher on the control channel: the events as they come.
struct Watcher {
    explicit Watcher(const QString &socketPath) : client(socketPath)
    {
        client.request(R"({"cmd":"watch"})");
        client.next();
    }
    // The next event with that name, or {} when none came in time.
    QJsonObject next(const QString &name, int timeoutMs = 10000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            const QJsonObject e = client.next(int(std::max<qint64>(1, deadline.remainingTime())));
            if (e.value("event").toString() == name)
                return e;
        }
        return {};
    }
    RawClient client;
};
