// A host on pyserial (Debian's /usr/bin/python3 with python3-serial) as a
// child process, driven a step at a time through tests/serial_host.py: what a
// host written against serial_for_url sees of the network line. Where the
// simulator runs in the test's own event loop, waits run it too.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

class PyHost {
public:
    enum class Waiting { PollOnly, RunEvents };

    explicit PyHost(Waiting waiting = Waiting::PollOnly) : m_waiting(waiting)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start("/usr/bin/python3", {SERIAL_HOST_SCRIPT});
        m_process.waitForStarted(10000);
    }
    ~PyHost()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    PyHost(const PyHost &) = delete;
    PyHost &operator=(const PyHost &) = delete;

    // One command; its answer, or {} when none came in time.
    QJsonObject ask(const QByteArray &command, int timeoutMs = 30000)
    {
        m_process.write(command + '\n');
        const QDeadlineTimer deadline(timeoutMs);
        while (!m_process.canReadLine() && !deadline.hasExpired()) {
            if (m_waiting == Waiting::RunEvents)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            m_process.waitForReadyRead(m_waiting == Waiting::RunEvents ? 1 : 100);
        }
        return QJsonDocument::fromJson(m_process.readLine()).object();
    }
    bool ok(const QByteArray &command) { return ask(command).value("ok").toBool(); }
    // The bytes of "read N".
    QByteArray read(int count) { return QByteArray::fromHex(ask("read " + QByteArray::number(count)).value("hex").toString().toLatin1()); }
    bool write(const QByteArray &bytes) { return ok("write " + bytes.toHex()); }

private:
    QProcess m_process;
    Waiting m_waiting;
};
