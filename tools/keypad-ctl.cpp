// keypad-ctl: a command-line client of the simulator's control channel, for
// shell scripts. Sends one request, prints the answer, exits 0 when the
// answer is ok, 1 when not (or the simulator cannot be reached), 2 on a usage
// error. "watch" prints events until the simulator goes or it is stopped.
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>

#include <cstdio>

namespace {

constexpr int kUsageError = 2;

const char kUsage[] =
    "Usage: keypad-ctl SOCKET REQUEST...\n"
    "Requests:\n"
    "  press KEY                       click a key: 0-9, <, OK\n"
    "  state                           the display, the lamps, the port, the error box\n"
    "  wait display TEXT [TIMEOUT_MS]  until the display ends with TEXT\n"
    "  wait lamp LAMP STATE [TIMEOUT_MS]\n"
    "                                  until LAMP (upper, lower) is STATE (on, off, flashing)\n"
    "  watch                           print events as they happen\n"
    "  dismiss                         close the error box as its OK button does\n"
    "  '{\"cmd\": ...}'                  any request as JSON\n"
    "Examples:\n"
    "  keypad-ctl /tmp/kp.sock press OK\n"
    "\n"
    "  keypad-ctl /tmp/kp.sock wait display \"READY\" 2000\n";

bool parseTimeout(const QStringList &args, int at, QJsonObject &request)
{
    if (args.size() <= at)
        return true;
    bool ok = false;
    const int ms = args[at].toInt(&ok);
    if (!ok || ms < 0 || args.size() > at + 1)
        return false;
    request.insert("timeout_ms", ms);
    return true;
}

// The request the words stand for, or an empty object when they make none.
QJsonObject requestFrom(const QStringList &w)
{
    if (w.size() == 1 && w[0].startsWith(u'{')) {
        const QJsonDocument doc = QJsonDocument::fromJson(w[0].toUtf8());
        return doc.isObject() ? doc.object() : QJsonObject();
    }
    const QString cmd = w.value(0);
    if (cmd == "press" && w.size() == 2)
        return {{"cmd", "press"}, {"key", w[1]}};
    if ((cmd == "state" || cmd == "watch" || cmd == "dismiss") && w.size() == 1)
        return {{"cmd", cmd}};
    if (cmd == "wait" && w.value(1) == "display" && w.size() >= 3) {
        QJsonObject r{{"cmd", "wait"}, {"display", w[2]}};
        return parseTimeout(w, 3, r) ? r : QJsonObject();
    }
    if (cmd == "wait" && w.value(1) == "lamp" && w.size() >= 4) {
        QJsonObject r{{"cmd", "wait"}, {"lamp", w[2]}, {"state", w[3]}};
        return parseTimeout(w, 4, r) ? r : QJsonObject();
    }
    return {};
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.value(0) == "-h" || args.value(0) == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const QJsonObject request = requestFrom(args.mid(1));
    if (args.size() < 2 || request.isEmpty()) {
        std::fputs(kUsage, stderr);
        return kUsageError;
    }

    QLocalSocket socket;
    socket.connectToServer(args[0]);
    if (!socket.waitForConnected(5000)) {
        std::fprintf(stderr, "keypad-ctl: cannot reach %s: %s\n", qPrintable(args[0]), qPrintable(socket.errorString()));
        return 1;
    }
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    socket.flush();

    const bool watching = request.value("cmd") == "watch";
    const int waitMs = request.value("timeout_ms").toInt(5000) + 5000;
    while (true) {
        while (!socket.canReadLine()) {
            if (socket.state() != QLocalSocket::ConnectedState || !socket.waitForReadyRead(watching ? -1 : waitMs)) {
                if (watching && socket.state() != QLocalSocket::ConnectedState)
                    return 0; // the simulator went away
                std::fprintf(stderr, "keypad-ctl: no answer from %s\n", qPrintable(args[0]));
                return 1;
            }
        }
        const QByteArray line = socket.readLine();
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fflush(stdout);
        if (!watching)
            return QJsonDocument::fromJson(line).object().value("ok").toBool() ? 0 : 1;
    }
}
