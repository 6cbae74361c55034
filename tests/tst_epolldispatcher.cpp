// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The event loop on our epoll dispatcher, as the programs without a window run
// it: notifiers, timers and wake-ups from other threads, through Qt's own
// classes on real descriptors.
#include "platform/EpollDispatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QSocketNotifier>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

using keypad::EpollDispatcher;

namespace {

constexpr int kDeadlineMs = 10000;

// Two connected stream sockets, closed at the end of the scope.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { QVERIFY2(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd) == 0, "socketpair"); }
    ~SocketPair()
    {
        for (int f : fd) {
            if (f >= 0)
                ::close(f);
        }
    }
    void send(int side) const { QCOMPARE(::write(fd[side], "x", 1), ssize_t(1)); }
};

// Runs a loop until done() holds, or the deadline passes; whether done held.
template <typename Done> bool runUntil(Done done)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(1);
    QTimer deadline; // of this call's own, so that no timer of it outlives it
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(kDeadlineMs);
    loop.exec();
    return done();
}

// Reads what comes on its descriptor whenever its notifier is ready, as the
// lines do, through connectReady.
class Reader : public QObject {
public:
    explicit Reader(int fd) : m_fd(fd), notifier(new QSocketNotifier(fd, QSocketNotifier::Read, this))
    {
        keypad::connectReady<&Reader::ready>(notifier, this);
    }
    void ready()
    {
        char byte;
        while (::read(m_fd, &byte, 1) == 1)
            ++bytes;
        ++calls;
        if (then)
            then();
    }

    int m_fd;
    QSocketNotifier *notifier;
    int calls = 0;
    int bytes = 0;
    std::function<void()> then;
};

} // namespace

class TstEpollDispatcher : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(qobject_cast<EpollDispatcher *>(QCoreApplication::eventDispatcher()), "runs on our dispatcher");
    }

    void notifierWakesOnItsEvent_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("event");
        QTest::newRow("read: data") << int(QSocketNotifier::Read) << "data";
        QTest::newRow("read: the peer hung up") << int(QSocketNotifier::Read) << "hangup";
        QTest::newRow("write: room") << int(QSocketNotifier::Write) << "room";
    }
    // Nothing before its event, then the activation on its descriptor.
    void notifierWakesOnItsEvent()
    {
        QFETCH(int, type);
        QFETCH(QString, event);
        SocketPair pair;
        QSocketNotifier notifier(pair.fd[0], QSocketNotifier::Type(type));
        int woken = 0;
        connect(&notifier, &QSocketNotifier::activated, this, [&](QSocketDescriptor fd) {
            QCOMPARE(int(fd), pair.fd[0]);
            ++woken;
            notifier.setEnabled(false); // level-triggered: once is enough
        });
        if (event != u"room") {
            QTest::qWait(50);
            QCOMPARE(woken, 0);
            if (event == u"data")
                pair.send(1);
            else {
                ::close(pair.fd[1]);
                pair.fd[1] = -1;
            }
        }
        QVERIFY(runUntil([&] { return woken == 1; }));
    }

    // Each of two notifiers on one descriptor keeps to its own event, as the
    // other comes and goes.
    void readAndWriteOnOneDescriptor()
    {
        SocketPair pair;
        QSocketNotifier reads(pair.fd[0], QSocketNotifier::Read);
        QSocketNotifier writes(pair.fd[0], QSocketNotifier::Write);
        int read = 0, written = 0;
        connect(&reads, &QSocketNotifier::activated, this, [&] {
            char byte;
            QCOMPARE(::read(pair.fd[0], &byte, 1), ssize_t(1));
            ++read;
        });
        connect(&writes, &QSocketNotifier::activated, this, [&] { ++written; });
        QVERIFY(runUntil([&] { return written > 0; }));
        QCOMPARE(read, 0);

        writes.setEnabled(false);
        const int writtenBefore = written;
        pair.send(1);
        QVERIFY(runUntil([&] { return read == 1; }));
        QTest::qWait(30);
        QCOMPARE(written, writtenBefore);
        QCOMPARE(read, 1);

        reads.setEnabled(false);
        writes.setEnabled(true);
        pair.send(1);
        QVERIFY(runUntil([&] { return written > writtenBefore; }));
        QCOMPARE(read, 1);
        reads.setEnabled(true);
        QVERIFY(runUntil([&] { return read == 2; }));
    }

    // Both descriptors are ready in the same pass; the first handler deletes
    // the other notifier, which must not be activated after.
    void notifierDeletedInThePassIsNotActivated()
    {
        SocketPair a, b;
        auto first = std::make_unique<QSocketNotifier>(a.fd[0], QSocketNotifier::Read);
        auto second = std::make_unique<QSocketNotifier>(b.fd[0], QSocketNotifier::Read);
        int activations = 0;
        connect(first.get(), &QSocketNotifier::activated, this, [&] {
            ++activations;
            second.reset();
            first->setEnabled(false);
        });
        connect(second.get(), &QSocketNotifier::activated, this, [&] {
            ++activations;
            first.reset();
            second->setEnabled(false);
        });
        a.send(1);
        b.send(1);
        QVERIFY(runUntil([&] { return activations > 0; }));
        QTest::qWait(30);
        QCOMPARE(activations, 1);
        QVERIFY(!first != !second);
    }

    // On this dispatcher the receiver is called in place of the notifier's
    // signals, and stays so called across a disable and an enable; a direct
    // one deleted earlier in the pass is not called. On Qt's own (another
    // thread's) the same call comes through the signal.
    void aDirectCallTakesThePlaceOfTheSignal()
    {
        SocketPair a, b;
        Reader first(a.fd[0]);
        auto second = std::make_unique<Reader>(b.fd[0]);
        QSignalSpy signalled(first.notifier, &QSocketNotifier::activated);
        a.send(1);
        QVERIFY(runUntil([&] { return first.bytes == 1; }));
        QCOMPARE(first.calls, 1);
        QCOMPARE(signalled.count(), 0);

        first.notifier->setEnabled(false);
        a.send(1);
        QTest::qWait(30);
        QCOMPARE(first.calls, 1);
        first.notifier->setEnabled(true);
        QVERIFY(runUntil([&] { return first.bytes == 2; }));
        QCOMPARE(signalled.count(), 0);

        int secondCalls = 0;
        first.then = [&] { second.reset(); };
        second->then = [&] { ++secondCalls; first.notifier->setEnabled(false); };
        a.send(1);
        b.send(1);
        QVERIFY(runUntil([&] { return first.bytes == 3 || secondCalls > 0; }));
        QTest::qWait(30);
        QVERIFY2(!second || secondCalls == 1, "the second is either gone unanswered or was called first");
        if (!second)
            QCOMPARE(secondCalls, 0);

        SocketPair c;
        int elsewhereCalls = 0, elsewhereSignals = 0;
        std::unique_ptr<QThread> thread(QThread::create([&] {
            QVERIFY(!qobject_cast<EpollDispatcher *>(QAbstractEventDispatcher::instance()));
            Reader reader(c.fd[0]);
            connect(reader.notifier, &QSocketNotifier::activated, reader.notifier, [&] { ++elsewhereSignals; });
            QEventLoop loop;
            reader.then = [&] { loop.quit(); };
            QTimer::singleShot(kDeadlineMs, &loop, &QEventLoop::quit);
            QTimer::singleShot(0, &loop, [&] { c.send(1); });
            loop.exec();
            elsewhereCalls = reader.calls;
        }));
        thread->start();
        QVERIFY(thread->wait(2 * kDeadlineMs));
        QCOMPARE(elsewhereCalls, 1);
        QCOMPARE(elsewhereSignals, 1);
    }

    // A descriptor closed under its notifier leaves the kernel's set; a new
    // one given the same number, and a notifier of its own, is watched.
    void aReusedDescriptorNumberIsWatched()
    {
        SocketPair old, fresh;
        auto stale = std::make_unique<QSocketNotifier>(old.fd[0], QSocketNotifier::Read);
        const int number = old.fd[0];
        QVERIFY(::dup2(fresh.fd[0], number) == number); // closes the old socket's end
        QSocketNotifier notifier(number, QSocketNotifier::Read);
        stale.reset();
        int woken = 0;
        connect(&notifier, &QSocketNotifier::activated, this, [&] {
            ++woken;
            notifier.setEnabled(false);
        });
        fresh.send(1);
        QVERIFY(runUntil([&] { return woken == 1; }));
    }

    // epoll refuses regular files; poll(2) says they are always ready.
    void aRegularFileIsReady()
    {
        QTemporaryFile file;
        QVERIFY(file.open());
        QSocketNotifier notifier(file.handle(), QSocketNotifier::Read);
        int woken = 0;
        connect(&notifier, &QSocketNotifier::activated, this, [&] {
            ++woken;
            notifier.setEnabled(false);
        });
        QVERIFY(runUntil([&] { return woken == 1; }));
    }

    // Single shots in the order they are due, not the order they were set;
    // a repeating timer goes on until killed; what the dispatcher says of it.
    void timersFireInDueOrder()
    {
        QList<int> order;
        for (int ms : {60, 20, 40, 0})
            QTimer::singleShot(ms, Qt::PreciseTimer, this, [&order, ms] { order << ms; });
        QTimer repeating;
        int repeats = 0;
        connect(&repeating, &QTimer::timeout, this, [&] {
            if (++repeats == 5)
                repeating.stop();
        });
        repeating.start(5);
        QVERIFY(runUntil([&] { return order.size() == 4 && !repeating.isActive(); }));
        QCOMPARE(order, (QList<int>{0, 20, 40, 60}));
        QCOMPARE(repeats, 5);

        QTimer later;
        later.start(kDeadlineMs);
        const int left = later.remainingTime();
        QVERIFY2(left > kDeadlineMs - 1000 && left <= kDeadlineMs, qPrintable(QString::number(left)));
        const auto listed = QCoreApplication::eventDispatcher()->registeredTimers(&later);
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().interval, kDeadlineMs);
        later.stop();
        QCOMPARE(QCoreApplication::eventDispatcher()->registeredTimers(&later).size(), 0);
        QCOMPARE(later.remainingTime(), -1);
    }

    // A handler that runs a loop of its own: the timer does not fire inside
    // itself, while the others go on.
    void aTimerDoesNotFireInsideItsOwnHandler()
    {
        QTimer outer;
        int depth = 0, deepest = 0, fired = 0;
        connect(&outer, &QTimer::timeout, this, [&] {
            ++fired;
            deepest = std::max(deepest, ++depth);
            if (fired == 1) {
                QEventLoop inner;
                QTimer::singleShot(50, &inner, &QEventLoop::quit);
                inner.exec();
            }
            --depth;
        });
        outer.start(1);
        QVERIFY(runUntil([&] { return fired >= 3; }));
        outer.stop();
        QCOMPARE(deepest, 1);
    }

    // An object deleted later inside a loop run by a handler goes once that
    // loop is over, with nothing more posted or due.
    void aDeferredDeleteInANestedLoopIsDoneAfterIt()
    {
        QPointer<QObject> doomed = new QObject;
        QTimer outer; // a timer's handler: not inside the sending of posted events
        outer.setSingleShot(true);
        connect(&outer, &QTimer::timeout, this, [&doomed] {
            QEventLoop inner;
            QTimer::singleShot(0, &inner, [&] {
                doomed->deleteLater();
                inner.quit();
            });
            inner.exec();
            QVERIFY(doomed); // not inside the loop that asked for it
        });
        outer.start(1);
        QVERIFY(runUntil([&] { return doomed.isNull(); }));
    }

    // Every way of telling a running loop to exit ends its exec, though the
    // dispatcher keeps passing inside exec and tells nobody of each pass.
    void aLoopToldToExitReturns_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("quit in a ready line's handler") << 0;
        QTest::newRow("quit, then events handled at once in the same handler") << 1;
        QTest::newRow("exit from another thread") << 2;
        QTest::newRow("quit of the outer loop inside an inner loop's handler") << 3;
    }
    void aLoopToldToExitReturns()
    {
        QFETCH(int, how);
        SocketPair line;
        Reader reader(line.fd[0]);
        QEventLoop loop;
        bool timedOut = false;
        QTimer deadline;
        deadline.setSingleShot(true);
        connect(&deadline, &QTimer::timeout, &loop, [&] {
            timedOut = true;
            loop.exit(1);
        });
        deadline.start(kDeadlineMs);
        std::unique_ptr<QThread> exiter;
        switch (how) {
        case 0:
            reader.then = [&] { loop.quit(); };
            break;
        case 1:
            reader.then = [&] {
                loop.quit();
                QCoreApplication::processEvents();
            };
            break;
        case 2: // after the line's byte, so that the loop is passing by then
            reader.then = [&] {
                exiter.reset(QThread::create([&] {
                    QThread::msleep(20);
                    loop.exit(0);
                }));
                exiter->start();
            };
            break;
        case 3:
            reader.then = [&] {
                QEventLoop inner;
                QTimer::singleShot(0, &inner, [&] {
                    loop.quit();
                    inner.quit();
                });
                inner.exec();
            };
            break;
        }
        QTimer::singleShot(0, &loop, [&] { line.send(1); });
        QCOMPARE(loop.exec(), 0);
        if (exiter)
            QVERIFY(exiter->wait(kDeadlineMs));
        QVERIFY(!timedOut);
        QCOMPARE(reader.calls, 1);
    }

    // A loop waiting with nothing due wakes for what another thread posts.
    void anotherThreadWakesTheLoop()
    {
        QEventLoop loop;
        bool woken = false;
        std::unique_ptr<QThread> poster(QThread::create([&loop, &woken] {
            QThread::msleep(50);
            QMetaObject::invokeMethod(
                &loop,
                [&] {
                    woken = true;
                    loop.quit();
                },
                Qt::QueuedConnection);
        }));
        bool timedOut = false;
        QTimer::singleShot(kDeadlineMs, &loop, [&] {
            timedOut = true;
            loop.quit();
        });
        poster->start();
        loop.exec();
        poster->wait();
        QVERIFY(!timedOut);
        QVERIFY(woken);
    }
};

int main(int argc, char *argv[])
{
    EpollDispatcher *dispatcher = EpollDispatcher::create();
    if (!dispatcher)
        qFatal("no epoll set");
    QCoreApplication::setEventDispatcher(dispatcher);
    QCoreApplication app(argc, argv);
    TstEpollDispatcher test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_epolldispatcher.moc"
