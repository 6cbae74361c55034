// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "Recorder.h"

#include "platform/RegularFile.h"

#include <QJsonDocument>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace keypad {

QJsonObject recordLine(const Event &event, quint64 seq, qint64 tUs)
{
    QJsonObject json = eventToJson(event, seq);
    json.insert(QStringLiteral("t_us"), tUs);
    return json;
}

std::unique_ptr<Recorder> Recorder::open(const QString &path, EventStream &stream, const QJsonObject &header,
                                         const struct stat *replayed, QString *error)
{
    const int fd = openToReplace(path, error, replayed, QStringLiteral("the transcript being replayed"));
    if (fd < 0)
        return nullptr;
    std::unique_ptr<Recorder> recorder(new Recorder(fd, path, stream));
    recorder->write(recordLine({"record", header}, stream.seq(), stream.elapsedUs()));
    return recorder;
}

Recorder::Recorder(int fd, const QString &path, EventStream &stream) : m_fd(fd), m_path(path)
{
    m_connection = connect(&stream, &EventStream::published, this,
                           [this](const Event &event, quint64 seq, qint64 tUs) { write(recordLine(event, seq, tUs)); });
}

Recorder::~Recorder() { ::close(m_fd); }

void Recorder::write(const QJsonObject &json)
{
    if (m_ended)
        return;
    const QByteArray line = QJsonDocument(json).toJson(QJsonDocument::Compact) + '\n';
    ssize_t n;
    do {
        n = ::write(m_fd, line.constData(), size_t(line.size()));
    } while (n < 0 && errno == EINTR);
    if (n == line.size()) {
        m_size += n;
        return;
    }
    // A part of a line is no line: cut it off, and write no more.
    const int why = n < 0 ? errno : ENOSPC;
    [[maybe_unused]] const int cut = ::ftruncate(m_fd, m_size);
    disconnect(m_connection);
    m_ended = true;
    std::fprintf(stderr, "keypad-sim: --record: %s: %s; the transcript ends here\n", qPrintable(m_path),
                 std::strerror(why));
}

} // namespace keypad
