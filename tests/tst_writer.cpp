// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The writer behind --trace, in-process, on each kind of descriptor standard
// error can be: a pipe, a socket, a file. A reader that stops must cost lines,
// never a blocked call, and every missing line must be accounted for where it
// is missing; a reader that goes away ends the output.
#include "platform/NonBlockingWriter.h"
#include "platform/QuitOnSignal.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace keypad;

namespace {

constexpr int kLines = 2000;
constexpr qsizetype kBacklog = 4096;

QByteArray lineNumber(int i)
{
    return "line " + QByteArray::number(i).rightJustified(5, '0') + ' ' + QByteArray(80, 'x');
}

// A reader end and a writer end of the kind asked for.
struct Channel {
    int reader = -1, writer = -1;
    explicit Channel(const QString &kind)
    {
        int fd[2] = {-1, -1};
        if (kind == "pipe") {
            if (::pipe2(fd, O_CLOEXEC) != 0)
                qFatal("pipe2");
            ::fcntl(fd[1], F_SETPIPE_SZ, 4096);
            reader = fd[0];
            writer = fd[1];
        } else {
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0)
                qFatal("socketpair");
            const int small = 4096;
            ::setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            ::setsockopt(fd[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            reader = fd[0];
            writer = fd[1];
        }
        ::fcntl(reader, F_SETFL, O_NONBLOCK);
    }
    ~Channel()
    {
        closeReader();
        if (writer >= 0)
            ::close(writer);
    }
    void closeReader()
    {
        if (reader >= 0)
            ::close(reader);
        reader = -1;
    }
    QByteArray readSome()
    {
        QByteArray got;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(reader, buf, sizeof buf)) > 0)
            got.append(buf, n);
        return got;
    }
};

// Checks that the lines come in order, each whole, and that every gap is
// announced by a note with its exact size. Returns how many lines the text
// accounts for (shown or said to be dropped), or -1 on a fault.
int accountFor(const QByteArray &text, int *notes)
{
    int next = 0;
    *notes = 0;
    for (const QByteArray &line : text.split('\n')) {
        if (line.isEmpty())
            continue;
        if (line.startsWith("dropped ")) {
            ++*notes;
            next += line.mid(8).toInt();
        } else if (line == lineNumber(next)) {
            ++next;
        } else {
            qWarning("unexpected line at %d: %s", next, line.left(40).constData());
            return -1;
        }
    }
    return next;
}

} // namespace

class TestWriter : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { ignoreBrokenPipes(); }
    void stoppedReaderCostsLinesNotTime_data();
    void stoppedReaderCostsLinesNotTime();
    void readerGoneEndsTheOutput_data();
    void readerGoneEndsTheOutput();
    void fileTakesEverything();
};

void TestWriter::stoppedReaderCostsLinesNotTime_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("pipe") << "pipe";
    QTest::newRow("socket") << "socket";
}

void TestWriter::stoppedReaderCostsLinesNotTime()
{
    QFETCH(QString, kind);
    Channel channel(kind);
    NonBlockingWriter writer(channel.writer, QStringLiteral("dropped %1"), kBacklog);
    // Far more than the descriptor and the backlog hold, with nobody reading:
    // this returns at all only because no write blocks.
    for (int i = 0; i < kLines; ++i)
        writer.writeLine(lineNumber(i));
    QVERIFY(writer.droppedLines() > 0);
    QVERIFY(!writer.isEnded());

    // The reader comes back: what was kept arrives, then the count of the rest.
    QByteArray text;
    int notes = 0;
    QDeadlineTimer deadline(10000);
    while (accountFor(text, &notes) < kLines && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        text += channel.readSome();
    }
    QCOMPARE(accountFor(text, &notes), kLines);
    QCOMPARE(notes, 1);
    QVERIFY(text.endsWith("dropped " + QByteArray::number(writer.droppedLines()) + '\n'));

    // And writing goes on as before, the next line whole.
    writer.writeLine(lineNumber(kLines));
    QDeadlineTimer again(10000);
    while (!text.endsWith(lineNumber(kLines) + '\n') && !again.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        text += channel.readSome();
    }
    QCOMPARE(accountFor(text, &notes), kLines + 1);
}

void TestWriter::readerGoneEndsTheOutput_data() { stoppedReaderCostsLinesNotTime_data(); }

void TestWriter::readerGoneEndsTheOutput()
{
    QFETCH(QString, kind);
    Channel channel(kind);
    NonBlockingWriter writer(channel.writer, QStringLiteral("dropped %1"), kBacklog);
    QSignalSpy ended(&writer, &NonBlockingWriter::ended);
    writer.writeLine(lineNumber(0));
    QCOMPARE(channel.readSome(), lineNumber(0) + '\n');
    channel.closeReader();
    writer.writeLine(lineNumber(1)); // EPIPE, not a signal that kills the process
    QCOMPARE(ended.count(), 1);
    QVERIFY(writer.isEnded());
    writer.writeLine(lineNumber(2));
    QCOMPARE(ended.count(), 1);
}

void TestWriter::fileTakesEverything()
{
    QTemporaryFile file;
    QVERIFY(file.open());
    {
        NonBlockingWriter writer(file.handle(), QStringLiteral("dropped %1"), kBacklog);
        for (int i = 0; i < kLines; ++i)
            writer.writeLine(lineNumber(i));
        QCOMPARE(writer.droppedLines(), quint64(0));
    }
    file.seek(0);
    const QByteArray text = file.readAll();
    int notes = 0;
    QCOMPARE(accountFor(text, &notes), kLines);
    QCOMPARE(notes, 0);
}

QTEST_GUILESS_MAIN(TestWriter)
#include "tst_writer.moc"
