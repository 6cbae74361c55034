// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "CommandLine.h"
#include "Replay.h"

#include "line/TApdComPort.h"
#include "link/FaultParser.h"
#include "link/FaultPlan.h"
#include "link/Hex.h"
#include "platform/ExitWithFd.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFile>
#include <QStringDecoder>

#include <QRegularExpression>

#include <cstring>
#include <limits>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace keypad {

const char kUsage[] =
    "Usage: keypad-sim [OPTIONS] [PORT]\n"
    "Simulates a serial keypad terminal: twelve keys, a sixteen-character display\n"
    "and two lamps, on a serial line at 2400 baud, 8N1, no flow control.\n"
    "\n"
    "PORT is a device path, a bare device name or COMn (COMn is /dev/ttyS(n-1));\n"
    "without it the simulator uses port number 1, /dev/ttyS0. Each option but\n"
    "--fault is given at most once.\n"
    "  keypad-sim /dev/ttyUSB0\n"
    "\n"
    "Options:\n"
    "  --virtual      Make a virtual line (a pseudo-terminal) instead of using a\n"
    "                 device. The first line on standard output is the path for\n"
    "                 the host to open.\n"
    "                   keypad-sim --virtual\n"
    "  --tcp [ADDR:]PORT\n"
    "                 Serve the line on TCP instead, as raw bytes, to one host at\n"
    "                 a time (pyserial's socket://, socat). PORT 0 picks a free\n"
    "                 port. The first line on standard output is the host's URL,\n"
    "                 e.g. socket://127.0.0.1:5000. ADDR is 127.0.0.1 unless\n"
    "                 given: any address other than a loopback one lets anyone\n"
    "                 who reaches it drive the panel (there is no authentication).\n"
    "                   keypad-sim --tcp 5000\n"
    "  --rfc2217 [ADDR:]PORT\n"
    "                 The same with Telnet's COM port control (RFC 2217): the host\n"
    "                 sets its speed, data bits, parity, stop bits, DTR and RTS,\n"
    "                 and sees the terminal's DSR, CD and CTS (pyserial's\n"
    "                 rfc2217://, a client that maps a COM port). The URL is\n"
    "                 rfc2217://127.0.0.1:PORT.\n"
    "                   keypad-sim --rfc2217 0\n"
    "  --link PATH    With --virtual: also make PATH a symbolic link to that path,\n"
    "                 removed at exit. An existing PATH is never replaced, except a\n"
    "                 dangling link into /dev/pts that an earlier run of the same\n"
    "                 user left.\n"
    "                   keypad-sim --virtual --link /tmp/keypad\n"
    "  --control PATH\n"
    "                 Listen on a Unix domain socket at PATH for a host's tests:\n"
    "                 one JSON request a line (press, state, wait, watch,\n"
    "                 dismiss, reset, fault), one JSON answer a line; see\n"
    "                 keypad-ctl.\n"
    "                 A relative PATH is in the current directory. PATH\n"
    "                 tcp://[ADDR:]PORT serves the same on TCP instead (ADDR\n"
    "                 127.0.0.1 unless given; PORT 0 picks a free one, printed\n"
    "                 as \"control tcp://ADDR:PORT\" on standard output).\n"
    "                   keypad-sim --virtual --control /tmp/keypad.sock\n"
    "                   keypad-sim --virtual --control tcp://0\n"
    "  --http [ADDR:]PORT\n"
    "                 Serve the panel to a browser at http://ADDR:PORT/ (ADDR\n"
    "                 127.0.0.1 unless given; PORT 0 picks a free one, printed\n"
    "                 as \"http http://ADDR:PORT/\" on standard output): the\n"
    "                 display, lamps and keys live, the line's status, faults,\n"
    "                 the events and a transcript viewer. Beside it, for\n"
    "                 scripts: /control (a WebSocket carrying the control\n"
    "                 protocol, a message each), GET /state, POST /control (one\n"
    "                 request, its answer), GET /panel.svg, GET /healthz.\n"
    "                   keypad-sim --headless --virtual --http 8080\n"
    "  --token-file FILE\n"
    "                 The secret that every client of --control tcp:// and\n"
    "                 --http must present: at least 16 bytes of visible ASCII\n"
    "                 in a file that only its user may read. Needed for any\n"
    "                 address other than a loopback one.\n"
    "                   keypad-sim --virtual --http 0.0.0.0:80 --token-file ~/.kp-token\n"
    "  --max-clients N\n"
    "                 With --control or --http: serve at most N clients at a\n"
    "                 time each (default 256); more are refused with an answer\n"
    "                 that says so.\n"
    "                   keypad-sim --virtual --control kp.sock --max-clients 16\n"
    "  --pace         Move bytes at the real line's speed, 240 bytes a second\n"
    "                 each way (2400 baud, 8N1), instead of as fast as the line\n"
    "                 allows: for the virtual or network line, or a device faster\n"
    "                 than the real line (a pseudo-terminal pair such as socat's).\n"
    "                   keypad-sim --virtual --pace\n"
    "  --strict-line  While the host's line settings are known to differ from\n"
    "                 2400 8N1 without flow control, lose the bytes both ways, as\n"
    "                 two mismatched serial ports would, and report each loss.\n"
    "                 Without it the bytes pass and the difference is only\n"
    "                 reported. A virtual line cannot tell the data bits, nor\n"
    "                 even parity from none; --rfc2217 tells every setting,\n"
    "                 --tcp none.\n"
    "                   keypad-sim --virtual --strict-line\n"
    "  --fault KIND[:FIELD=VALUE,...]\n"
    "                 Make the line or the keypad fail as a test asks; repeat it\n"
    "                 for more faults, which act together. KIND and its FIELDs:\n"
    "                   no_reply     count                the next count \"$NOP\" get no \"$OK\"\n"
    "                   reply_delay  ms [jitter_ms]       every \"$OK\" leaves that much later\n"
    "                   drop         direction, probability|every   bytes lost\n"
    "                   corrupt      direction, probability|every   one bit flipped\n"
    "                   duplicate    direction, probability|every   bytes arrive twice\n"
    "                   bounce       probability          a key press sends its code twice\n"
    "                   freeze       ms                   the terminal reads and sends nothing\n"
    "                   unplug       ms                   the line gone, as a pulled cable\n"
    "                 direction: rx (host to terminal), tx (terminal to host) or\n"
    "                 both; probability from 0 to 1, or every Nth byte; ms at most\n"
    "                 3600000. Every kind takes after=N (begin after N more bytes,\n"
    "                 or presses for bounce), all but freeze and unplug count=M\n"
    "                 (stop after M). Up to 64 faults.\n"
    "                   keypad-sim --virtual --fault no_reply:count=1,after=3\n"
    "                   keypad-sim --virtual --fault drop:direction=rx,probability=0.01\n"
    "  --seed N       Where the random faults strike, from 0 to 4294967295: the\n"
    "                 same seed and the same host give the same faults. Without\n"
    "                 it a fresh one, which state and the trace's first line show.\n"
    "                   keypad-sim --virtual --seed 42 --fault corrupt:direction=tx,probability=0.1\n"
    "  --trace        Write every event to standard error, one line each: the\n"
    "                 time in microseconds, the event (received, sent, display,\n"
    "                 lamp, fault, ...) and its fields; bytes as hex and as text.\n"
    "                 The first line gives the version and the seed. Lines that\n"
    "                 standard error cannot take at once are dropped, and the\n"
    "                 count is said.\n"
    "                   keypad-sim --trace /dev/ttyUSB0\n"
    "  --record FILE  Write every event to FILE as it happens, one JSON object a\n"
    "                 line with the names and fields of the control channel's\n"
    "                 watch, and t_us (microseconds since start) and seq. The\n"
    "                 first line gives the version and the options that shape\n"
    "                 the run; a line is at most 16 MiB. A regular file of your\n"
    "                 own at FILE is replaced once everything else has started;\n"
    "                 anything else there (a symbolic link, a device, a file of\n"
    "                 /proc or /sys, another user's file, one that another run\n"
    "                 is recording into) is refused.\n"
    "                   keypad-sim --virtual --record session.jsonl\n"
    "  --replay FILE  Play the key presses of a recorded FILE at their recorded\n"
    "                 times (counted from the host's first byte when the host\n"
    "                 spoke first) and compare what the host sends with what it\n"
    "                 sent then. At the recording's end, exit 0 if the host's\n"
    "                 bytes matched, else print the first difference (time,\n"
    "                 expected bytes, received bytes) and exit 1. A host still\n"
    "                 short of them has 5 s more. FILE must be a regular file\n"
    "                 whose lines are at most 16 MiB each.\n"
    "                   keypad-sim --virtual --replay session.jsonl\n"
    "  --replay-speed X\n"
    "                 With --replay: play X times as fast (0.5: half as fast);\n"
    "                 from 0.001 to 1000; default 1.\n"
    "                   keypad-sim --virtual --replay session.jsonl --replay-speed 2\n"
    "  --headless     Run without a window, needing no display or desktop: the\n"
    "                 line, --control, --trace and --record work and answer as\n"
    "                 with it; an error box's text goes to standard error and to\n"
    "                 the control channel (state, dismiss). For many simulators\n"
    "                 on one machine, and CI. It runs until told to stop.\n"
    "                   keypad-sim --headless --virtual --control /tmp/keypad.sock\n"
    "  --fail-fast    Exit with status 1, saying why, when the line cannot be\n"
    "                 opened at start (a device missing, busy or refused),\n"
    "                 instead of showing the error and trying again at each key\n"
    "                 click: for CI, where a wrong device path should fail the\n"
    "                 job at once.\n"
    "                   keypad-sim --headless --fail-fast --control kp.sock /dev/ttyUSB0\n"
    "  --exit-with-fd N\n"
    "                 End cleanly, as on SIGTERM, once file descriptor N reaches\n"
    "                 its end of file: a pipe whose other end the program that\n"
    "                 started the simulator holds, so that the simulator ends\n"
    "                 when that program does, even when it is killed (the\n"
    "                 Python client uses it). N is a whole number from 0.\n"
    "                   sleep 600 | keypad-sim --headless --virtual --exit-with-fd 0\n"
    "  --list-ports   List this machine's serial ports and exit.\n"
    "                   keypad-sim --list-ports\n"
    "  -h, --help     Show this help and exit.\n"
    "                   keypad-sim --help\n"
    "  -v, --version  Show the version and exit.\n"
    "                   keypad-sim --version\n"
    "\n"
    "Without a desktop, run it with --headless, or keep the window unseen with\n"
    "QT_QPA_PLATFORM=offscreen.\n";

namespace {

// The bytes as a C string literal would show them: "k\xFF".
QString escaped(QByteArrayView bytes)
{
    QString out;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F && b != '\\')
            out += QChar(b);
        else
            out += QStringLiteral("\\x") + hexBytes(QByteArrayView(&c, 1));
    }
    return out;
}

// It makes a new pseudo-terminal at every open: there is no line to serve.
bool isPtyMultiplexer(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 5
           && minor(st.st_rdev) == 2;
}

using Action = Options::Action;
using LineKind = Options::LineKind;

// What an option given on the command line does to the options, beyond
// setting a flag or taking a text: empty, or why its values are refused.
// values holds its one value (every value for a repeatable one).
using Apply = QString (*)(Options &options, const QStringList &values);

struct OptionRow {
    enum Kind {
        Action,  // does something else than run, checked before anything more
        Line,    // makes the line: at most one of these, and then no PORT
        Setting, // everything else, applied in the table's order
    };
    Kind kind = Setting;
    const char *name = nullptr;      // the long name, without "--"
    char shortName = 0;              // or none
    const char *valueName = nullptr; // none: a flag
    const char *goesWith = nullptr;  // the option it needs, or none
    // What it does: exactly one of these.
    Options::Action action = Options::Action::Run;
    bool Options::*flag = nullptr;
    QString Options::*text = nullptr;
    Apply apply = nullptr;
    bool repeatable = false;
};

constexpr OptionRow actionRow(const char *name, char shortName, Options::Action action)
{
    return {OptionRow::Action, name, shortName, nullptr, nullptr, action};
}
constexpr OptionRow flagRow(const char *name, bool Options::*flag)
{
    return {OptionRow::Setting, name, 0, nullptr, nullptr, Options::Action::Run, flag};
}
constexpr OptionRow textRow(const char *name, const char *valueName, QString Options::*text,
                            const char *goesWith = nullptr)
{
    return {OptionRow::Setting, name, 0, valueName, goesWith, Options::Action::Run, nullptr, text};
}
constexpr OptionRow valueRow(OptionRow::Kind kind, const char *name, const char *valueName, const char *goesWith,
                             Apply apply, bool repeatable = false)
{
    return {kind, name, 0, valueName, goesWith, Options::Action::Run, nullptr, nullptr, apply, repeatable};
}

// One rule for every number on the command line: digits as written, with
// no spaces or sign around them (a '.' and digits after it where a fraction
// is taken).
// Read by hand: a regular expression compiled here cost every run given a
// number (the Python client always gives --exit-with-fd) 28 KiB of memory and
// a tenth of a millisecond at start.
bool isPlainNumber(const QString &text, bool fraction)
{
    qsizetype at = 0;
    const auto digits = [&text, &at] {
        const qsizetype from = at;
        while (at < text.size() && text[at] >= u'0' && text[at] <= u'9')
            ++at;
        return at > from;
    };
    const auto take = [&text, &at](char16_t a, char16_t b) {
        const bool here = at < text.size() && (text[at] == a || text[at] == b);
        at += here ? 1 : 0;
        return here;
    };
    if (!digits())
        return false;
    if (fraction && take(u'.', u'.') && !digits())
        return false;
    if (fraction && take(u'e', u'E')) {
        take(u'+', u'-');
        if (!digits())
            return false;
    }
    return at == text.size();
}

// At most this much of what the user gave is quoted back in an error.
QString bounded(const QString &text, qsizetype most)
{
    return text.size() <= most ? text : text.left(most) + QStringLiteral("... (%1 characters)").arg(text.size());
}

// A value as the user gave it, for "--OPTION: expected WHAT, got VALUE".
QString quotedValue(const QString &value) { return u'"' + bounded(value, 60) + u'"'; }

QString applyListenAddress(Options &o, LineKind kind, const QString &value)
{
    o.line = kind;
    if (QString error; !parseListenAddress(value, &o.listen, &error))
        return o.lineName().prepend(QStringLiteral("--")) + QStringLiteral(": ") + error;
    return {};
}

// Seed before faults: the faults are checked against a plan of that seed.
const OptionRow kOptionRows[] = {
    actionRow("help", 'h', Action::ShowHelp),
    actionRow("version", 'v', Action::ShowVersion),
    actionRow("list-ports", 0, Action::ListPorts),
    valueRow(OptionRow::Line, "tcp", "address", nullptr,
             [](Options &o, const QStringList &v) { return applyListenAddress(o, LineKind::Tcp, v[0]); }),
    valueRow(OptionRow::Line, "rfc2217", "address", nullptr,
             [](Options &o, const QStringList &v) { return applyListenAddress(o, LineKind::Rfc2217, v[0]); }),
    valueRow(OptionRow::Line, "virtual", nullptr, nullptr,
             [](Options &o, const QStringList &) {
                 o.line = LineKind::Virtual;
                 return QString();
             }),
    textRow("link", "path", &Options::link, "virtual"),
    valueRow(OptionRow::Setting, "control", "path", nullptr,
             [](Options &o, const QStringList &v) {
                 o.control = v[0];
                 if (!o.control.startsWith(QLatin1String("tcp://")))
                     return QString();
                 ListenAddress address;
                 if (QString error; !parseListenAddress(o.control.mid(6), &address, &error))
                     return QStringLiteral("--control: ") + error;
                 o.controlTcp = address;
                 return QString();
             }),
    valueRow(OptionRow::Setting, "http", "address", nullptr,
             [](Options &o, const QStringList &v) {
                 ListenAddress address;
                 if (QString error; !parseListenAddress(v[0], &address, &error))
                     return QStringLiteral("--http: ") + error;
                 o.http = address;
                 return QString();
             }),
    // After the servers it guards: off loopback they need it, and it needs one of them.
    valueRow(OptionRow::Setting, "token-file", "file", nullptr,
             [](Options &o, const QStringList &v) {
                 if (!o.controlTcp && !o.http)
                     return QStringLiteral("--token-file: goes with --control tcp:// or --http");
                 QString error;
                 std::optional<AccessToken> token = AccessToken::load(v[0], &error);
                 if (!token)
                     return QStringLiteral("--token-file: ") + error;
                 o.token = std::make_shared<const AccessToken>(std::move(*token));
                 return QString();
             }),
    valueRow(OptionRow::Setting, "max-clients", "count", nullptr,
             [](Options &o, const QStringList &v) {
                 bool ok = false;
                 o.maxClients = v[0].toInt(&ok);
                 if (!ok || !isPlainNumber(v[0], false) || o.maxClients < 1 || o.maxClients > 65536)
                     return QStringLiteral("--max-clients: expected a whole number from 1 to 65536, got %1")
                         .arg(quotedValue(v[0]));
                 if (o.control.isEmpty() && !o.http)
                     return QStringLiteral("--max-clients: goes with --control or --http");
                 return QString();
             }),
    valueRow(OptionRow::Setting, "replay-speed", "speed", "replay",
             [](Options &o, const QStringList &v) {
                 bool ok = false;
                 o.replaySpeed = v[0].toDouble(&ok);
                 if (!ok || !isPlainNumber(v[0], true) || !(o.replaySpeed >= Replay::kSlowest)
                     || !(o.replaySpeed <= Replay::kFastest))
                     return QStringLiteral(
                                "--replay-speed: expected a number above 0 and at most 1000, from 0.001 on "
                                "(2: twice as fast), got %1")
                         .arg(quotedValue(v[0]));
                 return QString();
             }),
    valueRow(OptionRow::Setting, "exit-with-fd", "fd", nullptr,
             [](Options &o, const QStringList &v) {
                 bool ok = isPlainNumber(v[0], false);
                 o.exitWithFd = ok ? v[0].toInt(&ok) : -1;
                 if (!ok)
                     return QStringLiteral("--exit-with-fd: expected a file descriptor, a whole number from 0, got %1")
                         .arg(quotedValue(v[0]));
                 if (const QString error = ExitWithFd::check(o.exitWithFd); !error.isEmpty())
                     return QStringLiteral("--exit-with-fd: %1").arg(error);
                 return QString();
             }),
    valueRow(OptionRow::Setting, "seed", "seed", nullptr,
             [](Options &o, const QStringList &v) {
                 const Parsed<quint32> parsed = parseSeed(v[0]);
                 if (!parsed.value)
                     return QStringLiteral("--%1").arg(parsed.error); // the error begins "seed: "
                 o.seed = *parsed.value;
                 return QString();
             }),
    // Checked whole before anything starts: a test that asks for a fault it
    // does not get tests nothing.
    valueRow(
        OptionRow::Setting, "fault", "fault", nullptr,
        [](Options &o, const QStringList &v) {
            FaultPlan checkedPlan(o.seed);
            for (const QString &text : v) {
                const Parsed<Fault> parsed = parseFault(text);
                QString error = parsed.error;
                if (parsed.value)
                    error = checkedPlan.add(*parsed.value).error;
                if (!error.isEmpty())
                    return QStringLiteral("--fault %1: %2").arg(bounded(text, 60), bounded(error, 300));
                o.faults.append(*parsed.value);
            }
            o.faultTexts = v;
            return QString();
        },
        true),
    flagRow("pace", &Options::pace),
    flagRow("strict-line", &Options::strictLine),
    flagRow("trace", &Options::trace),
    textRow("record", "file", &Options::record),
    textRow("replay", "file", &Options::replay),
    flagRow("headless", &Options::headless),
    flagRow("fail-fast", &Options::failFast),
};

QCommandLineOption qtOption(const OptionRow &row)
{
    QStringList names;
    if (row.shortName)
        names.append(QString(QChar::fromLatin1(row.shortName)));
    names.append(QString::fromLatin1(row.name));
    return row.valueName ? QCommandLineOption(names, QString(), QString::fromLatin1(row.valueName))
                         : QCommandLineOption(names, QString());
}

QString dashed(const char *name) { return QStringLiteral("--") + QLatin1String(name); }

// The parser's refusal worded as the program's own errors are.
QString parserError(const QCommandLineParser &parser)
{
    if (const QStringList unknown = parser.unknownOptionNames(); !unknown.isEmpty()) {
        const QString &name = unknown.constFirst();
        return QStringLiteral("%1%2: unknown option").arg(name.size() == 1 ? "-" : "--", name);
    }
    static const QRegularExpression missingValue(QStringLiteral("^Missing value after '(.*)'\\.$"));
    if (const QRegularExpressionMatch m = missingValue.match(parser.errorText()); m.hasMatch())
        return QStringLiteral("%1: missing its value").arg(m.captured(1));
    return parser.errorText();
}

// Empty, or what is wrong with the values given to an option that takes one
// (a repeatable one judges its values itself).
QString checkValues(const OptionRow &row, const QStringList &values)
{
    if (!row.valueName || row.repeatable)
        return {};
    if (values.size() > 1)
        return QStringLiteral("%1: given more than once").arg(dashed(row.name));
    if (values.size() == 1 && values.constFirst().isEmpty())
        return QStringLiteral("%1: expected %2 %3, got an empty one")
            .arg(dashed(row.name), QLatin1String(std::strchr("aeiou", row.valueName[0]) ? "an" : "a"),
                 QLatin1String(row.valueName));
    return {};
}

} // namespace

QString Options::lineName() const
{
    switch (line) {
    case LineKind::Tcp: return QStringLiteral("tcp");
    case LineKind::Rfc2217: return QStringLiteral("rfc2217");
    case LineKind::Virtual: return QStringLiteral("virtual");
    case LineKind::Device: break;
    }
    return QStringLiteral("device");
}

ParsedOptions parseCommandLine(int argc, char *argv[])
{
    QStringList args;
    if (QString error; !decodeArguments(argc, argv, &args, &error))
        return {{}, error};
    return parseCommandLine(args);
}

ParsedOptions parseCommandLine(const QStringList &args)
{
    ParsedOptions result;
    Options &o = result.options;
    const auto refuse = [&result](const QString &error) {
        result.error = error;
        return result;
    };

    QCommandLineParser parser;
    QList<QCommandLineOption> qtOptions;
    for (const OptionRow &row : kOptionRows) {
        qtOptions.append(qtOption(row));
        parser.addOption(qtOptions.constLast());
    }
    parser.addPositionalArgument(QStringLiteral("port"), QString());
    if (!parser.parse(args))
        return refuse(parserError(parser));
    QList<QStringList> values;
    for (qsizetype i = 0; i < qtOptions.size(); ++i) {
        values.append(parser.values(qtOptions[i]));
        if (const QString error = checkValues(kOptionRows[i], values[i]); !error.isEmpty())
            return refuse(error);
    }
    const auto isSet = [&](qsizetype i) { return parser.isSet(qtOptions[i]); };

    for (qsizetype i = 0; i < qtOptions.size(); ++i) {
        if (kOptionRows[i].kind == OptionRow::Action && isSet(i)) {
            o.action = kOptionRows[i].action;
            return result;
        }
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1)
        return refuse(QStringLiteral("more than one port given"));
    const char *lineMaker = nullptr;
    for (qsizetype i = 0; i < qtOptions.size(); ++i) {
        if (kOptionRows[i].kind != OptionRow::Line || !isSet(i))
            continue;
        if (lineMaker)
            return refuse(QStringLiteral("%1 and %2 each make the line; give one of them")
                              .arg(dashed(lineMaker), dashed(kOptionRows[i].name)));
        lineMaker = kOptionRows[i].name;
    }
    if (lineMaker && !positional.isEmpty())
        return refuse(QStringLiteral("%1 makes its own line; give no PORT with it").arg(dashed(lineMaker)));
    if (!positional.isEmpty()) {
        if (const QString error = checkPortArgument(positional[0]); !error.isEmpty())
            return refuse(error);
        o.port = positional[0];
    }

    o.seed = FaultPlan::freshSeed();
    for (qsizetype i = 0; i < qtOptions.size(); ++i) {
        const OptionRow &row = kOptionRows[i];
        if (row.kind == OptionRow::Action || !isSet(i))
            continue;
        if (row.goesWith && !parser.isSet(QString::fromLatin1(row.goesWith)))
            return refuse(QStringLiteral("%1: goes with %2").arg(dashed(row.name), dashed(row.goesWith)));
        if (row.flag)
            o.*row.flag = true;
        else if (row.text)
            o.*row.text = values[i].constFirst();
        else if (const QString error = row.apply(o, values[i]); !error.isEmpty())
            return refuse(error);
    }
    // Anyone who reaches a port off loopback could drive the panel.
    QStringList offLoopback;
    if (o.controlTcp && !o.controlTcp->loopback)
        offLoopback << QStringLiteral("--control ") + o.control;
    if (o.http && !o.http->loopback)
        offLoopback << QStringLiteral("--http ") + o.http->host;
    if (!offLoopback.isEmpty() && !o.token)
        return refuse(QStringLiteral("%1 listens where other machines may reach it: give --token-file FILE, a secret "
                                     "of at least %2 bytes that only you may read, which every client must then "
                                     "present")
                          .arg(offLoopback.join(QStringLiteral(" and ")))
                          .arg(AccessToken::kMinBytes));
    return result;
}

bool decodeArguments(int argc, char *argv[], QStringList *args, QString *error)
{
    for (int i = 0; i < argc; ++i) {
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QByteArrayView bytes(argv[i]);
        const QString text = utf8(bytes);
        if (utf8.hasError()) {
            *error = QStringLiteral(
                         "\"%1\" is not valid UTF-8, so it cannot be used as given; "
                         "name the path by one that is (a symbolic link, say)")
                         .arg(escaped(bytes));
            return false;
        }
        args->append(text);
    }
    return true;
}

QString checkPortArgument(const QString &port)
{
    if (port.isEmpty())
        return QStringLiteral("PORT: expected a device (/dev/ttyUSB0), or none for /dev/ttyS0, got an empty one");
    const QString device = resolvePortName(port);
    if (device.isEmpty())
        return QStringLiteral("%1 names no port: COMn stands for /dev/ttyS(n-1), with n from 1 to %2")
            .arg(port)
            .arg(std::numeric_limits<int>::max());
    if (isPtyMultiplexer(device))
        return QStringLiteral(
                   "%1 is the pseudo-terminal multiplexer, which makes a new terminal at every "
                   "open; for a virtual line use --virtual")
            .arg(port);
    return {};
}

} // namespace keypad
