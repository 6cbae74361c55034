// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A host program on pyserial (tests/pyserial_host.py under Debian's Python,
// which has pyserial), driven one request at a time: open the line at some
// settings, change them, write, read, close, touch the modem lines. What a
// real host's serial library does to the line is then what the simulator
// sees. A URL (socket://, rfc2217://) opens through serial_for_url. Where
// the simulator runs in the test's own event loop, waits run it too.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

class PyserialHost {
public:
    enum class Waiting { PollOnly, RunEvents };

    explicit PyserialHost(Waiting waiting = Waiting::PollOnly) : m_waiting(waiting)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start("/usr/bin/python3", {PYSERIAL_HOST_SCRIPT});
        m_process.waitForStarted(10000);
    }
    ~PyserialHost()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    PyserialHost(const PyserialHost &) = delete;
    PyserialHost &operator=(const PyserialHost &) = delete;

    // The answer, or an empty object when none came within timeoutMs.
    QJsonObject request(const QJsonObject &r, int timeoutMs = 20000)
    {
        m_process.write(QJsonDocument(r).toJson(QJsonDocument::Compact) + '\n');
        const QDeadlineTimer deadline(timeoutMs);
        while (!m_process.canReadLine() && !deadline.hasExpired() && m_process.state() == QProcess::Running) {
            if (m_waiting == Waiting::RunEvents)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            m_process.waitForReadyRead(m_waiting == Waiting::RunEvents ? 1 : 50);
        }
        return QJsonDocument::fromJson(m_process.readLine()).object();
    }
    bool ok(const QJsonObject &r) { return request(r).value("ok").toBool(); }

    // settings: pyserial's names (baudrate, bytesize, parity, stopbits, rtscts, xonxoff).
    bool open(const QString &path, QJsonObject settings)
    {
        settings.insert("open", path);
        return ok(settings);
    }
    bool open(const QString &path, int baud) { return open(path, QJsonObject{{"baudrate", baud}}); }
    bool setSettings(const QJsonObject &settings) { return ok({{"settings", settings}}); }
    bool close() { return ok({{"close", true}}); }
    bool write(const QByteArray &bytes) { return ok({{"write", QString::fromLatin1(bytes.toHex())}}); }
    QByteArray read(int count, double seconds = 10)
    {
        const QJsonObject answer = request({{"read", count}, {"timeout", seconds}});
        return QByteArray::fromHex(answer.value("bytes").toString().toLatin1());
    }
    // Raises or drops the host's "dtr" or "rts".
    bool setModem(const QString &line, bool value) { return ok({{"modem", line}, {"value", value}}); }
    // What the host reads of "cts", "dsr", "cd" or "ri"; null when it could not.
    QJsonValue modem(const QString &line) { return request({{"modem", line}}).value(line); }

private:
    QProcess m_process;
    Waiting m_waiting;
};
