// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The panel engine fed as a serial port would feed it: host streams in, the
// display text, lamps and replies out.
#include "FakePort.h"

#include "link/Hex.h"
#include "link/PanelEngine.h"
#include "panel/Beat.h"
#include "panel/Cp437.h"

#include <QRandomGenerator>
#include <QTest>

#include <limits>

#include <iconv.h>

using namespace keypad;

namespace {

// Checks the panel engine's decoding, display, lamp flashing and replies, along with the helpers
// it is built beside: beat timing, code page 437 mapping and hex text. Most engine tests follow
// one path: reset the engine, put host bytes into a fake port, announce them through the
// data-available event, then compare the display, the lamps and what was written back. Flashing is
// driven by calling the timer handler directly, so no test waits for real time. Engines and ports
// are local to each test, or to each round or data row, so nothing carries over. The reset comes
// first because a fresh engine's display is not blank but full of zero bytes.
struct RecordingSink : DisplaySink {
    QStringList texts;
    // Takes the text during the callback, so the list holds what was shown at each refresh and not
    // just the final state.
    void displayRefreshed(const Display &display) override { texts << display.shownText(); }
};

// Pads expected texts to the sixteen cells of the display: spaces(13) + "ABC" is a full line with
// the text at its right end.
QString spaces(int n) { return QString(n, u' '); }

// Feeds the stream as one data-available event per chunk.
void feed(PanelEngine &engine, FakePort &port, const QByteArray &bytes, const QList<int> &cuts = {})
{
    // Cuts are offsets into the stream and must be ascending and within it; the end of the stream
    // is added as the last one. Five bytes with cuts {1, 3} become events of 1, 2 and 2 bytes. An
    // empty stream still raises one event, with a count of 0.
    int start = 0;
    QList<int> ends = cuts;
    ends << int(bytes.size());
    for (int end : ends) {
        port.unread += bytes.mid(start, end - start);
        // The count covers this chunk alone, so earlier chunks must have been read by now. It is
        // 16 bits wide, which limits a chunk to 65535 bytes.
        engine.ApdComPort1TriggerAvail(port, std::uint16_t(end - start));
        start = end;
    }
}

// The raw cells, including what lies after a zero byte. The shown text stops at the first zero, so
// two displays could show the same text and still differ here.
QByteArray bufferBytes(const Display &d)
{
    // The length is given explicitly because the cells may contain zeros, which would end a C
    // string early.
    return QByteArray(reinterpret_cast<const char *>(d.DisplayBuffer().data()), Display::kCells);
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data is not a test itself: it fills
// the table for the slot of the same name, which then runs once per row.
class TestEngine : public QObject {
    Q_OBJECT
private slots:
    void hostStreams_data();
    void hostStreams();
    void resultIndependentOfEventCuts();
    void readsExactlyCount();
    void refreshesOncePerByte();
    void startValueShowsNothingUntilReset();
    void resetClearsEverything();
    void failedReplyLeavesRestOfEventUnread();
    void flashing_data();
    void flashing();
    void untilNextBeat_data();
    void untilNextBeat();
    void cp437MatchesSystemTable();
    void everyByteTakesOneVisibleCell();
    void hexBytesAsText_data();
    void hexBytesAsText();
};

void TestEngine::hostStreams_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QByteArray>("replies");
    QTest::addColumn<QString>("lamps"); // upper lit, upper flashing, lower lit, lower flashing

    const QString off = "0000";
    QTest::newRow("nothing yet") << QByteArray() << spaces(16) << QByteArray() << off;
    QTest::newRow("text enters at right") << QByteArray("ABC") << spaces(13) + "ABC" << QByteArray() << off;
    // Twenty letters into sixteen cells: each new one shifts the line left, so A to D are pushed
    // off and E to T remain.
    QTest::newRow("text longer than sixteen")
        << QByteArray("ABCDEFGHIJKLMNOPQRST") << QString("EFGHIJKLMNOPQRST") << QByteArray() << off;
    QTest::newRow("backspace on blank display") << QByteArray(20, '\b') << spaces(16) << QByteArray() << off;
    QTest::newRow("backspace then new char") << QByteArray("HELLO\bP") << spaces(11) + "HELLP" << QByteArray() << off;
    // After seventeen letters the cells hold B to Q. The backspace drops Q, shifts the rest right
    // and fills the left cell with a space; A is not kept anywhere to come back.
    QTest::newRow("backspace cannot recover pushed-off char")
        << QByteArray("ABCDEFGHIJKLMNOPQ\b") << " BCDEFGHIJKLMNOP" << QByteArray() << off;
    QTest::newRow("command inside text") << QByteArray("AB$NOPCD") << spaces(12) + "ABCD" << QByteArray("$OK") << off;
    // Replies go out in order, one for each complete command, with nothing merged when two arrive
    // in one event.
    QTest::newRow("two presence checks") << QByteArray("$NOP$NOP") << spaces(16) << QByteArray("$OK$OK") << off;
    // A dollar claims the three bytes after it whatever they are, so three backspaces are used up
    // as a would-be command and just the fourth erases, taking the B.
    QTest::newRow("dollar swallows three backspaces")
        << QByteArray("AB$\b\b\b\b") << spaces(15) + "A" << QByteArray() << off;
    // A dollar inside a command starts a new one, and the three-byte claim is counted again from
    // there. The NOP here belongs to the second dollar.
    QTest::newRow("second dollar restarts command") << QByteArray("$$NOP") << spaces(16) << QByteArray("$OK") << off;
    QTest::newRow("latest dollar wins") << QByteArray("$L2$NOP") << spaces(16) << QByteArray("$OK") << off;
    // N, X and Y fill the three places after the dollar and are lost, although no command can come
    // of them; Z is the first byte to be text again.
    QTest::newRow("half command then text") << QByteArray("$NXYZ") << spaces(15) + "Z" << QByteArray() << off;
    QTest::newRow("lower case ignored") << QByteArray("$nop") << spaces(16) << QByteArray() << off;
    QTest::newRow("unknown lamp number") << QByteArray("$L31") << spaces(16) << QByteArray() << off;
    QTest::newRow("unknown lamp state") << QByteArray("$L2x") << spaces(16) << QByteArray() << off;
    QTest::newRow("backspace inside command") << QByteArray("$L\b2") << spaces(16) << QByteArray() << off;
    QTest::newRow("L21 upper on") << QByteArray("$L21") << spaces(16) << QByteArray() << "1000";
    // The command sets just the flashing flag. The lamp itself changes on the next timer tick, as
    // the traces in flashing_data show.
    QTest::newRow("L2F upper flashes, not lit yet") << QByteArray("$L2F") << spaces(16) << QByteArray() << "0100";
    QTest::newRow("L11 lower on") << QByteArray("$L11") << spaces(16) << QByteArray() << "0010";
    QTest::newRow("L1F then L10 lower off") << QByteArray("$L1F$L10") << spaces(16) << QByteArray() << off;
    QTest::newRow("L20 after L21") << QByteArray("$L21$L20") << spaces(16) << QByteArray() << off;
    QTest::newRow("lamps independent") << QByteArray("$L11$L2F") << spaces(16) << QByteArray() << "0110";
    // The length is passed because the literal contains a zero. The cells end in A, B, 0, C, D and
    // the text stops at the zero, leaving 11 spaces and AB: 13 characters, not 16.
    QTest::newRow("zero byte hides newer text") << QByteArray("AB\0CD", 5) << spaces(11) + "AB" << QByteArray() << off;
    QTest::newRow("backspace removes zero byte")
        << QByteArray("AB\0\bCD", 6) << spaces(12) + "ABCD" << QByteArray() << off;
    // Seventeen bytes in all, so the sixteenth x pushes the zero out of the leftmost cell and the
    // whole line is visible again.
    QTest::newRow("zero byte pushed off the left")
        << QByteArray(1, '\0') + QByteArray(16, 'x') << QString(16, u'x') << QByteArray() << off;
    QTest::newRow("CR and LF are stored characters")
        << QByteArray("\r\nA") << spaces(13) + QChar(0x266A) + QChar(0x25D9) + "A" << QByteArray() << off;
    QTest::newRow("smiling face and house")
        << QByteArray("\x01\x7f") << spaces(14) + QChar(0x263A) + QChar(0x2302) << QByteArray() << off;
    QTest::newRow("high bytes in code page 437")
        << QByteArray("\x80\xdb\xff") << spaces(13) + QChar(0xC7) + QChar(0x2588) + QChar(0xA0) << QByteArray() << off;
}

void TestEngine::hostStreams()
{
    QFETCH(QByteArray, stream);
    QFETCH(QString, shown);
    QFETCH(QByteArray, replies);
    QFETCH(QString, lamps);

    PanelEngine engine;
    engine.resetPanelState();
    FakePort port;
    feed(engine, port, stream);

    QCOMPARE(engine.display().shownText(), shown);
    QCOMPARE(port.written, replies);
    const Lamps &l = engine.lamps();
    const QString got = QString("%1%2%3%4")
                            .arg(int(l.lit(Lamp::Upper)))
                            .arg(int(l.flashing(Lamp::Upper)))
                            .arg(int(l.lit(Lamp::Lower)))
                            .arg(int(l.flashing(Lamp::Lower)));
    QCOMPARE(got, lamps);
}

void TestEngine::resultIndependentOfEventCuts()
{
    // Streams rich in the bytes the decoder cares about.
    const QByteArray alphabet("$$$$\b\b\0NOPL12F0AZ", 17);
    // The fixed seed gives the same streams on each run, so a failure can be repeated.
    QRandomGenerator rng(20261222);
    for (int round = 0; round < 500; ++round) {
        QByteArray stream;
        const int len = rng.bounded(1, 120);
        // About three bytes in four come from the alphabet, where dollars and backspaces are
        // repeated to make them frequent; the rest are arbitrary, zero included.
        for (int i = 0; i < len; ++i)
            stream += rng.bounded(4) ? alphabet[rng.bounded(int(alphabet.size()))] : char(rng.bounded(256));

        QList<int> randomCuts, everyByte;
        // Cuts run from 1 to len - 1, so no chunk is empty. everyByte gives one-byte events, while
        // randomCuts splits at about a quarter of the places.
        for (int i = 1; i < len; ++i) {
            everyByte << i;
            if (rng.bounded(4) == 0)
                randomCuts << i;
        }

        PanelEngine whole, bytewise, cut;
        FakePort pw, pb, pc;
        for (PanelEngine *e : {&whole, &bytewise, &cut})
            e->resetPanelState();
        feed(whole, pw, stream);
        feed(bytewise, pb, stream, everyByte);
        feed(cut, pc, stream, randomCuts);

        for (auto [e, p] : {std::pair{&bytewise, &pb}, std::pair{&cut, &pc}}) {
            // Compares the cells and not the shown text, since a zero byte in the stream would
            // hide a difference to its right.
            QCOMPARE(bufferBytes(e->display()), bufferBytes(whole.display()));
            QCOMPARE(e->LastFour(), whole.LastFour());
            QCOMPARE(p->written, pw.written);
            for (Lamp lamp : {Lamp::Upper, Lamp::Lower}) {
                QCOMPARE(e->lamps().lit(lamp), whole.lamps().lit(lamp));
                QCOMPARE(e->lamps().flashing(lamp), whole.lamps().flashing(lamp));
            }
        }
    }
}

void TestEngine::readsExactlyCount()
{
    RecordingSink sink;
    PanelEngine engine(&sink);
    engine.resetPanelState();
    FakePort port;
    port.unread = "ABCDEFGHIJ";

    // More bytes wait in the port than either event announces. The engine must go by the count:
    // the remainder belongs to a later event.
    engine.ApdComPort1TriggerAvail(port, 0);
    QCOMPARE(port.unread, QByteArray("ABCDEFGHIJ"));
    QVERIFY(sink.texts.isEmpty()); // Count 0 does not even refresh

    engine.ApdComPort1TriggerAvail(port, 4);
    QCOMPARE(port.unread, QByteArray("EFGHIJ"));
    QCOMPARE(engine.display().shownText(), spaces(12) + "ABCD");
}

void TestEngine::refreshesOncePerByte()
{
    RecordingSink sink;
    PanelEngine engine(&sink);
    engine.resetPanelState();
    FakePort port;
    feed(engine, port, "A$L21B");
    const QString a = spaces(15) + "A";
    // Six bytes give six refreshes. The four bytes of the command refresh too, with the text
    // unchanged, and the reset before them adds no entry.
    QCOMPARE(sink.texts, QStringList({a, a, a, a, a, spaces(14) + "AB"}));
}

void TestEngine::startValueShowsNothingUntilReset()
{
    PanelEngine engine;
    // The cells start as zeros, so the text ends before its first character. A reset fills them
    // with spaces, which is why the other tests that feed an engine reset it first.
    QCOMPARE(engine.display().shownText(), QString());
    FakePort port;
    feed(engine, port, "HI");
    QCOMPARE(engine.display().shownText(), QString()); // hidden behind fourteen zero bytes
    engine.resetPanelState();
    feed(engine, port, "HI");
    QCOMPARE(engine.display().shownText(), spaces(14) + "HI");
}

void TestEngine::resetClearsEverything()
{
    PanelEngine engine;
    engine.resetPanelState();
    FakePort port;
    // Ends in the middle of a lamp command on purpose: if the reset kept those two bytes, the "21"
    // fed later would complete $L21 and light the lamp instead of being shown.
    feed(engine, port, "TEXT$L2F$L1F$L");
    engine.resetPanelState();
    QCOMPARE(bufferBytes(engine.display()), QByteArray(16, ' '));
    QCOMPARE(engine.LastFour(), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    QVERIFY(!engine.lamps().flashing(Lamp::Upper));
    QVERIFY(!engine.lamps().flashing(Lamp::Lower));
    // The half command before the reset is forgotten: these are text now.
    feed(engine, port, "21");
    QCOMPARE(engine.display().shownText(), spaces(14) + "21");
}

void TestEngine::failedReplyLeavesRestOfEventUnread()
{
    PanelEngine engine;
    engine.resetPanelState();
    FakePort port;
    port.unread = "$NOPAB";
    port.writeLimit = 1;
    // The reply to $NOP is three bytes and the port takes one, so the call throws after reading
    // four of the six announced bytes.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, engine.ApdComPort1TriggerAvail(port, 6));
    QCOMPARE(port.written, QByteArray("$")); // what was queued still goes out
    QCOMPARE(port.unread, QByteArray("AB")); // announced again by the next event
    port.writeLimit = -1;
    // Announces just the two bytes left over. They show as plain text, so the failed reply does
    // not leave the decoder stuck in the command.
    engine.ApdComPort1TriggerAvail(port, 2);
    QCOMPARE(engine.display().shownText(), spaces(14) + "AB");
}

void TestEngine::flashing_data()
{
    // Steps: host bytes, or "T" for one timer tick. After every tick the trace
    // records the two lamps as upper/lower lit.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("trace");

    QTest::newRow("upper flashes from off") << QStringList{"$L2F", "T", "T", "T"} << "10 00 10";
    // Repeating the flash command neither restarts the phase nor changes the lamp: the first tick
    // lights it and the second puts it out, as without the repeat.
    QTest::newRow("flash command twice changes nothing") << QStringList{"$L2F", "T", "$L2F", "T"} << "10 00";
    // The first $L21 finds the lamp lit, the second finds it dark after a tick. Both leave it lit
    // with the flag cleared, so the following tick changes nothing.
    QTest::newRow("L21 stops flashing lit, either phase")
        << QStringList{"$L2F", "T", "$L21", "T", "$L2F", "T", "$L21", "T"} << "10 10 00 10";
    QTest::newRow("L20 stops flashing unlit") << QStringList{"$L2F", "T", "$L20", "T"} << "10 00";
    QTest::newRow("only the flashing lamp changes") << QStringList{"$L11$L2F", "T", "T"} << "11 01";
    QTest::newRow("two lamps change on the same tick") << QStringList{"$L2F$L1F", "T", "T"} << "11 00";
    // Upper starts lit and lower dark. Each tick inverts a flashing lamp from its own state, with
    // no common phase, so they alternate.
    QTest::newRow("opposite phases stay opposite") << QStringList{"$L21$L2F$L1F", "T", "T", "T"} << "01 10 01";
    QTest::newRow("no flag, tick does nothing") << QStringList{"$L21", "T", "T"} << "10 10";
}

void TestEngine::flashing()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, trace);

    PanelEngine engine;
    engine.resetPanelState();
    FakePort port;
    QStringList got;
    for (const QString &step : steps) {
        if (step == "T") {
            // Called directly in place of a running timer, so the number of ticks is exact.
            engine.Timer1Timer();
            got << QString("%1%2").arg(int(engine.lamps().lit(Lamp::Upper))).arg(int(engine.lamps().lit(Lamp::Lower)));
        } else {
            feed(engine, port, step.toLatin1());
        }
    }
    QCOMPARE(got.join(' '), trace);
}

void TestEngine::untilNextBeat_data()
{
    // In nanoseconds; the flashing timer's half-second unless a row says.
    QTest::addColumn<qint64>("origin");
    QTest::addColumn<qint64>("period");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<qint64>("delay");
    constexpr qint64 ms = 1'000'000, tick = 500 * ms;
    constexpr qint64 most = std::numeric_limits<qint64>::max(), least = std::numeric_limits<qint64>::min();
    QTest::newRow("at the origin") << 7 * ms << tick << 7 * ms << tick;
    // On a beat the answer is a whole period, not 0, so the delay runs from 1 to the period and a
    // timer armed with it cannot fire twice for one beat.
    QTest::newRow("exactly on a later beat") << 7 * ms << tick << 7 * ms + 4 * tick << tick;
    QTest::newRow("just after one") << 0LL << tick << 2 * tick + 1 << tick - 1;
    QTest::newRow("just before one") << 0LL << tick << 2 * tick - 1 << 1LL;
    // 1743 - 123 = 1620 ms since the origin, which is 120 ms past the third beat, so 500 - 120 =
    // 380 ms remain.
    QTest::newRow("between beats") << 123 * ms << tick << 1743 * ms << 380 * ms;
    // Armed for the beat at 1 s, woken a full tick and 2 ms late: the next
    // beat is still on the grid, not a tick from the late wake, and not
    // the one that was missed.
    QTest::newRow("woken a full tick late") << 0LL << tick << 1502 * ms << 498 * ms;
    QTest::newRow("woken many ticks late") << 0LL << tick << 1000 * tick + 1 << tick - 1;
    // The grid extends backwards too: beats fall at 8000 and 8500 ms, so 300 ms remain. A
    // remainder that keeps the sign of a negative difference needs correcting to get this.
    QTest::newRow("now before the origin") << 10'000 * ms << tick << 8'200 * ms << 300 * ms;
    QTest::newRow("now just before the origin") << 0LL << tick << -1LL << 1LL;
    QTest::newRow("now a beat before the origin") << 0LL << tick << -tick << tick;
    QTest::newRow("now at the end of time") << 0LL << tick << most << 145'224'193LL;
    // Here now - origin is about -1.8e19, beyond what 64 signed bits hold, so a plain subtraction
    // would overflow. The same goes for the next row.
    QTest::newRow("origin at one end of time, now at the other") << most << tick << least << 209'551'615LL;
    QTest::newRow("near both ends") << least + 3 << tick << most << 290'448'388LL;
    QTest::newRow("the widest period, just before a beat") << -most << most << most - 1 << 1LL;
    // Beats fall at least, -1 and most - 1. Now is one past the last of these, so most - 1 is
    // left, though that next beat itself is past the largest value.
    QTest::newRow("the widest period, from one end to the other") << least << most << most << most - 1;
    QTest::newRow("a nanosecond's period") << most << 1LL << least << 1LL;
}

void TestEngine::untilNextBeat()
{
    using std::chrono::nanoseconds;
    QFETCH(qint64, origin);
    QFETCH(qint64, period);
    QFETCH(qint64, now);
    QFETCH(qint64, delay);
    // The qualifier is needed: inside this member function the plain name would find the test
    // method itself.
    QCOMPARE(keypad::untilNextBeat(nanoseconds(origin), nanoseconds(period), nanoseconds(now)).count(), delay);
}

void TestEngine::cp437MatchesSystemTable()
{
    // The printable range against glibc's own IBM437 converter; the control
    // pictures (00-1F, 7F) are not in it and are checked in hostStreams.
    iconv_t cd = iconv_open("UTF-16LE", "IBM437");
    QVERIFY(cd != iconv_t(-1));
    for (int b = 0x20; b <= 0xFF; ++b) {
        if (b == 0x7F)
            continue;
        char in = char(b);
        char16_t out = 0;
        // iconv moves both pointers and counts down both sizes, so they are set up afresh for each
        // byte.
        char *inp = &in, *outp = reinterpret_cast<char *>(&out);
        size_t inLeft = 1, outLeft = sizeof out;
        QVERIFY(iconv(cd, &inp, &inLeft, &outp, &outLeft) != size_t(-1));
        QCOMPARE(cp437ToUnicode(std::uint8_t(b)), out);
    }
    iconv_close(cd);
}

void TestEngine::everyByteTakesOneVisibleCell()
{
    // Starts at 1 because a zero ends the shown text and takes no cell. The other bytes must not
    // map to control, format or non-characters, which could leave a cell with nothing visible in
    // it.
    for (int b = 1; b <= 0xFF; ++b) {
        const QChar c(cp437ToUnicode(std::uint8_t(b)));
        QVERIFY2(!c.isNonCharacter() && c.category() != QChar::Other_Control && c.category() != QChar::Other_Format,
                 qPrintable(QString::number(b, 16)));
    }
}

void TestEngine::hexBytesAsText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<char>("separator");
    QTest::addColumn<QString>("text");
    QByteArray all(256, '\0');
    for (int b = 0; b < 256; ++b)
        all[b] = char(b);
    // A zero separator means none. The expected texts of the longer rows come from Qt's own toHex,
    // which writes lower case, hence toUpper.
    QTest::newRow("nothing") << QByteArray() << '\0' << QString();
    QTest::newRow("nothing, separated") << QByteArray() << ' ' << QString();
    QTest::newRow("one byte, separated") << QByteArray("\x0b") << ' ' << QString("0B");
    QTest::newRow("presence check") << QByteArray("$NOP") << '\0' << QString("244E4F50");
    QTest::newRow("presence check, separated") << QByteArray("$NOP") << ' ' << QString("24 4E 4F 50");
    QTest::newRow("every byte") << all << '\0' << QString::fromLatin1(all.toHex().toUpper());
    QTest::newRow("every byte, separated") << all << ':' << QString::fromLatin1(all.toHex(':').toUpper());
    // Taken many at a time: a start off the block's edge, and a tail after the last whole block.
    const QByteArray odd = all.mid(3, 16 * 3 + 5);
    QTest::newRow("blocks and a tail, off the edge") << odd << '\0' << QString::fromLatin1(odd.toHex().toUpper());
    const QByteArray block = all.right(16);
    QTest::newRow("one block, the high bytes") << block << '\0' << QString::fromLatin1(block.toHex().toUpper());
}

void TestEngine::hexBytesAsText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(char, separator);
    QFETCH(QString, text);
    QCOMPARE(hexBytes(bytes, separator), text);
    if (!separator) { // and as ASCII, after what is there already
        // Starts with a character in place to show that the digits are added after it and do not
        // overwrite it.
        QByteArray out("{");
        appendHexBytes(out, bytes);
        QCOMPARE(out, "{" + text.toLatin1());
    }
}

// The guiless main creates a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestEngine)
#include "tst_engine.moc"
