// A host program on pyserial (tests/pyserial_host.py under Debian's Python,
// which has pyserial), driven one request at a time: open the line at some
// settings, change them, write, read, close, touch the modem lines. What a
// real host's serial library does to the line is then what the simulator
// sees.
#pragma once

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

class PyserialHost {
public:
    PyserialHost()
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
        while (!m_process.canReadLine() && !deadline.hasExpired() && m_process.state() == QProcess::Running)
            m_process.waitForReadyRead(50);
        return QJsonDocument::fromJson(m_process.readLine()).object();
    }
    bool ok(const QJsonObject &r) { return request(r).value("ok").toBool(); }

    // settings: pyserial's names (baudrate, bytesize, parity, stopbits, rtscts, xonxoff).
    bool open(const QString &path, QJsonObject settings)
    {
        settings.insert("open", path);
        return ok(settings);
    }
    bool write(const QByteArray &bytes) { return ok({{"write", QString::fromLatin1(bytes.toHex())}}); }
    QByteArray read(int count, double seconds)
    {
        const QJsonObject answer = request({{"read", count}, {"timeout", seconds}});
        return QByteArray::fromHex(answer.value("bytes").toString().toLatin1());
    }

private:
    QProcess m_process;
};
