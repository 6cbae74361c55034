// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// keypad-host-demo: plays the host for a person trying the simulator. It
// checks that the terminal is there, greets on the display, shows every lamp
// command once, then answers the keys: digits appear on the display, "<"
// removes the last one, "OK" shows a word and flashes the green lamp for a
// moment. Every byte in either direction is printed, so it also teaches the
// protocol.
#include "line/SerialFraming.h"
#include "link/TraceFormat.h"
#include "platform/QuitOnSignal.h"

#include <QCoreApplication>
#include <QSerialPort>
#include <QTime>
#include <QTimer>

#include <cstdio>
#include <functional>

using namespace keypad;

namespace {

constexpr int kPresenceTimeoutMs = 3000;

// "12:00:01.250 host -> 24 4E 4F 50 |$NOP|": time of day, direction, bytes.
QString transcriptLine(const char *direction, QByteArrayView bytes)
{
    return QStringLiteral("%1 %2 %3")
        .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")), QLatin1String(direction),
             traceBytes(bytes));
}

class DemoHost : public QObject {
public:
    explicit DemoHost(const QString &path) : m_path(path) { m_port.setPortName(path); }

    bool start()
    {
        setTerminalFraming(m_port);
        if (!m_port.open(QIODevice::ReadWrite)) {
            std::fprintf(stderr, "keypad-host-demo: cannot open %s: %s\n", qPrintable(m_path),
                         qPrintable(m_port.errorString()));
            return false;
        }
        connect(&m_port, &QSerialPort::readyRead, this, [this] { received(); });
        connect(&m_port, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError e) {
            if (e == QSerialPort::ResourceError) {
                std::fprintf(stderr, "keypad-host-demo: lost the line: %s\n", qPrintable(m_port.errorString()));
                QCoreApplication::exit(1);
            }
        });

        say("presence check: is the terminal there?");
        send("$NOP", "presence check");
        QTimer::singleShot(kPresenceTimeoutMs, this, [this] {
            if (m_present)
                return;
            std::fprintf(stderr,
                         "keypad-host-demo: no \"$OK\" from %s within %d s: is keypad-sim running on "
                         "the other end of this line?\n",
                         qPrintable(m_port.portName()), kPresenceTimeoutMs / 1000);
            QCoreApplication::exit(1);
        });
        return true;
    }

private:
    void say(const char *what) { std::printf("host: %s\n", what), std::fflush(stdout); }

    void send(const QByteArray &bytes, const char *meaning)
    {
        std::printf("%s   %s\n", qPrintable(transcriptLine("host ->", bytes)), meaning);
        std::fflush(stdout);
        m_port.write(bytes);
        m_port.flush();
    }

    void later(int ms, std::function<void()> step) { QTimer::singleShot(ms, this, std::move(step)); }

    void received()
    {
        const QByteArray bytes = m_port.readAll();
        for (char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            if (!m_present) {
                m_reply += c;
                if (m_reply.endsWith("$OK")) {
                    std::printf("%s   the terminal answers\n", qPrintable(transcriptLine("host <-", "$OK")));
                    m_present = true;
                    greet();
                }
                continue;
            }
            key(b);
        }
    }

    void greet()
    {
        send("HELLO FROM HOST", "text: it scrolls in from the right");
        // A tour of the six lamp commands, one step at a time.
        int t = 600;
        for (const auto &step : {std::pair{"$L21", "upper (green) lamp on"}, std::pair{"$L11", "lower (red) lamp on"},
                                 std::pair{"$L20", "upper lamp off"}, std::pair{"$L10", "lower lamp off"},
                                 std::pair{"$L2F", "upper lamp flashing"}, std::pair{"$L1F", "lower lamp flashing"}}) {
            later(t, [this, step] { send(step.first, step.second); });
            t += 600;
        }
        later(t + 1400, [this] {
            send("$L20$L10", "both lamps off");
            send("\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b", "sixteen backspaces: a blank display");
            send("PRESS A KEY", "text");
            say("press the keys: digits show, < removes one, OK flashes the green lamp");
        });
    }

    void key(unsigned char b)
    {
        const char code = char(b);
        if (b <= 0x09) {
            std::printf("%s   key %d\n", qPrintable(transcriptLine("host <-", QByteArrayView(&code, 1))), b);
            send(QByteArray(1, char('0' + b)), "text: the digit");
        } else if (b == 0x0A) {
            std::printf("%s   key <\n", qPrintable(transcriptLine("host <-", QByteArrayView(&code, 1))));
            send("\b", "backspace");
        } else if (b == 0x0B) {
            std::printf("%s   key OK\n", qPrintable(transcriptLine("host <-", QByteArrayView(&code, 1))));
            send(" OK", "text");
            send("$L2F", "upper lamp flashing");
            later(2000, [this] { send("$L20", "upper lamp off"); });
        } else {
            std::printf("%s   not a key code\n", qPrintable(transcriptLine("host <-", QByteArrayView(&code, 1))));
        }
        std::fflush(stdout);
    }

    const QString m_path; // as the user gave it, for messages
    QSerialPort m_port;
    QByteArray m_reply;
    bool m_present = false;
};

const char kUsage[] =
    "Usage: keypad-host-demo PORT\n"
    "Plays the host for keypad-sim on PORT, e.g. the path that\n"
    "'keypad-sim --virtual' prints:\n"
    "  keypad-host-demo /dev/pts/3\n"
    "\n"
    "Options:\n"
    "  -h, --help     Show this help and exit.\n"
    "  -v, --version  Show the version and exit.\n";

// Empty, or what is wrong with the arguments (the program's name first).
QString usageProblem(const QStringList &args)
{
    if (args.size() < 2)
        return QStringLiteral("PORT missing");
    const QString &first = args[1];
    const bool option = first.startsWith(u'-') && first.size() > 1;
    if (option && first != "-h" && first != "--help" && first != "-v" && first != "--version")
        return QStringLiteral("%1: unknown option; expected --help or --version").arg(first);
    if (args.size() > 2)
        return QStringLiteral("expected nothing after %1, got \"%2\"")
            .arg(option ? first : QStringLiteral("PORT"), args[2]);
    if (first.isEmpty())
        return QStringLiteral("PORT: expected a path, got an empty one");
    return {};
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString only = args.size() == 2 ? args[1] : QString();
    if (only == "-h" || only == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (only == "-v" || only == "--version") {
        std::puts("keypad-host-demo " KEYPAD_VERSION);
        return 0;
    }
    if (const QString why = usageProblem(args); !why.isEmpty()) {
        std::fprintf(stderr, "keypad-host-demo: %s\nTry 'keypad-host-demo --help' for more information.\n",
                     qPrintable(why));
        return 2;
    }
    DemoHost host(only);
    if (!host.start())
        return 1;
    QuitOnSignal quit;
    QObject::connect(&quit, &QuitOnSignal::signalled, &app, &QCoreApplication::quit);
    return QCoreApplication::exec();
}
