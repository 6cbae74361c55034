// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// bench/poll_load with its targets in groups that take turns: every request
// of a group is counted to that group, answered or not, whatever the others
// do. Answering targets are floors on lines of their own; silent ones are
// pseudo-terminals nobody answers on.
#include "PtyLine.h"
#include "SimProcess.h"

#include <QtTest>

#include <memory>
#include <vector>

namespace {

constexpr double kSeconds = 0.5; // per group, at 100 ms: 5 requests to each target
constexpr int kRequestsEach = 5;

using Fields = QMap<QByteArray, qint64>;

} // namespace

class TestPollLoad : public QObject {
    Q_OBJECT
private slots:
    void groupsCountTheirOwn_data();
    void groupsCountTheirOwn();
};

void TestPollLoad::groupsCountTheirOwn_data()
{
    // Per group, its targets: A answers, S is silent; groups apart by '|'.
    QTest::addColumn<QByteArray>("groups");
    // Blank lines doubled, and before the first target and after the last.
    QTest::addColumn<bool>("extraBlanks");
    QTest::newRow("one group") << QByteArray("AA") << false;
    QTest::newRow("answering, then silent") << QByteArray("AAA|SS") << false;
    QTest::newRow("silent, then answering") << QByteArray("SS|AAA") << false;
    QTest::newRow("three groups, one of them mixed") << QByteArray("A|AS|S") << false;
    QTest::newRow("blank lines doubled and at the ends") << QByteArray("AA|S") << true;
}

void TestPollLoad::groupsCountTheirOwn()
{
    QFETCH(QByteArray, groups);
    QFETCH(bool, extraBlanks);
    std::vector<std::unique_ptr<SimProcess>> floors;
    std::vector<std::unique_ptr<PtyLine>> silent;
    const QByteArray blank = extraBlanks ? "\n\n" : "\n";
    QByteArray targets = extraBlanks ? "\n" : "";
    for (char c : groups) {
        if (c == '|') {
            targets += blank;
        } else if (c == 'A') {
            floors.push_back(
                std::make_unique<SimProcess>(QStringList{"--virtual"}, SimProcess::offscreen(), FLOOR_BINARY));
            const QString path = floors.back()->firstLine();
            QVERIFY2(!path.isEmpty(), "the floor printed no line");
            targets += path.toLocal8Bit() + '\n';
        } else {
            silent.push_back(std::make_unique<PtyLine>(LineEnd::Waiting::PollOnly));
            targets += silent.back()->devicePath().toLocal8Bit() + '\n';
        }
    }
    if (extraBlanks)
        targets += "\n\n";

    QProcess load;
    load.start(POLL_LOAD_BINARY, {"--seconds", QString::number(kSeconds), "--turn-ms", "100"});
    load.write(targets);
    load.closeWriteChannel();
    if (!load.waitForFinished(20000)) {
        load.kill();
        load.waitForFinished();
        QFAIL("poll_load did not finish");
    }
    QCOMPARE(load.exitCode(), 0);
    std::vector<Fields> printed;
    for (const QByteArray &line : load.readAllStandardOutput().trimmed().split('\n')) {
        Fields fields;
        for (const QByteArray &word : line.split(' ')) {
            const qsizetype eq = word.indexOf('=');
            fields[word.left(eq)] = word.mid(eq + 1).toLongLong();
        }
        printed.push_back(fields);
    }

    const QList<QByteArray> expected = groups.split('|');
    QCOMPARE(printed.size(), std::size_t(expected.size()));
    for (qsizetype g = 0; g < expected.size(); ++g) {
        const Fields &f = printed[std::size_t(g)];
        const qint64 answering = expected[g].count('A'), targetsOf = expected[g].size();
        QCOMPARE(f.value("group", -1), g);
        QCOMPARE(f.value("targets"), targetsOf);
        QCOMPARE(f.value("sent"), kRequestsEach * targetsOf);
        QCOMPARE(f.value("answered"), kRequestsEach * answering);
        QCOMPARE(f.value("unanswered"), kRequestsEach * (targetsOf - answering));
    }
}

QTEST_GUILESS_MAIN(TestPollLoad)
#include "tst_pollload.moc"
