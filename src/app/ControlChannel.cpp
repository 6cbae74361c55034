#include "ControlChannel.h"

#include "TForm1.h"

#include "link/KeyCodeTable.h"
#include "platform/TApdComPort.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <sys/stat.h>

namespace keypad {
namespace {

constexpr qint64 kMaxUnreadAnswers = 1024 * 1024; // a client that stops reading is let go
constexpr int kDefaultWaitMs = 5000;
constexpr int kLongestWaitMs = 3600 * 1000;

QJsonObject failure(const QString &error) { return {{"ok", false}, {"error", error}}; }

const char *lampName(Lamp lamp) { return lamp == Lamp::Upper ? "upper" : "lower"; }

QJsonObject lampState(const Lamps &lamps, Lamp lamp)
{
    return {{"lit", lamps.lit(lamp)}, {"flashing", lamps.flashing(lamp)}};
}

// Key captions as a user reads them, to button numbers 1 to 12.
int buttonForKey(const QString &key)
{
    for (std::size_t i = 0; i < KeyCodeTable.size(); ++i) {
        if (key == QLatin1String(KeyCodeTable[i].caption.data(), qsizetype(KeyCodeTable[i].caption.size())))
            return int(i) + 1;
    }
    return 0;
}

} // namespace

ControlChannel::ControlChannel(TForm1 &form, QObject *parent) : QObject(parent), m_form(form)
{
    connect(&m_form, &TForm1::displayChanged, this, [this](const QString &text) {
        broadcast({{"event", "display"}, {"text", text}});
        checkWaits();
    });
    connect(&m_form, &TForm1::lampChanged, this, [this](Lamp lamp, bool lit, bool flashing) {
        broadcast({{"event", "lamp"}, {"lamp", lampName(lamp)}, {"lit", lit}, {"flashing", flashing}});
        checkWaits();
    });
    connect(&m_form.errorBox(), &ErrorBox::shown, this,
            [this](const QString &text) { broadcast({{"event", "error_box"}, {"text", text}}); });
}

ControlChannel::~ControlChannel()
{
    if (m_server)
        m_server->close(); // removes the socket file
}

bool ControlChannel::listen(const QString &path, QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = QStringLiteral("%1 exists and is not a socket; not replacing it").arg(path);
            return false;
        }
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(500)) {
            *error = QStringLiteral("%1 is in use: another simulator answers on it").arg(path);
            return false;
        }
        QLocalServer::removeServer(path); // a socket left by a run that was killed
    }

    m_server = new QLocalServer(this);
    // Made with the right mode from the start, not changed after the fact.
    const mode_t old = ::umask(0177);
    const bool ok = m_server->listen(path);
    ::umask(old);
    if (!ok) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(path, m_server->errorString());
        delete m_server;
        m_server = nullptr;
        return false;
    }
    m_path = path;
    connect(m_server, &QLocalServer::newConnection, this, &ControlChannel::accept);
    return true;
}

void ControlChannel::accept()
{
    while (QLocalSocket *client = m_server->nextPendingConnection()) {
        connect(client, &QLocalSocket::readyRead, this, [this, client] { readLines(client); });
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
    }
}

void ControlChannel::readLines(QLocalSocket *client)
{
    while (client->state() == QLocalSocket::ConnectedState && client->canReadLine()) {
        const QByteArray line = client->readLine(kMaxLine + 2);
        if (!line.endsWith('\n') || line.size() > kMaxLine + 1) {
            send(client, failure(QStringLiteral("request longer than %1 bytes; closing").arg(kMaxLine)));
            client->disconnectFromServer();
            return;
        }
        handle(client, line.trimmed());
    }
    if (client->bytesAvailable() > kMaxLine) {
        send(client, failure(QStringLiteral("request longer than %1 bytes; closing").arg(kMaxLine)));
        client->disconnectFromServer();
    }
}

void ControlChannel::send(QLocalSocket *client, const QJsonObject &answer)
{
    if (!client || client->state() != QLocalSocket::ConnectedState)
        return;
    if (client->bytesToWrite() > kMaxUnreadAnswers) {
        client->abort();
        return;
    }
    client->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
}

void ControlChannel::broadcast(const QJsonObject &event)
{
    m_watchers.removeIf([](const QPointer<QLocalSocket> &c) { return c.isNull(); });
    for (const auto &client : std::as_const(m_watchers))
        send(client, event);
}

QJsonObject ControlChannel::state() const
{
    const PanelEngine &engine = m_form.engine();
    QStringList cells;
    for (std::uint8_t b : engine.display().DisplayBuffer())
        cells << QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    const ErrorBox &box = m_form.errorBox();
    const TApdComPort *port = m_form.ApdComPort1();
    return {
        {"display", m_form.displayText()},
        {"cells", cells.join(u' ')},
        {"lamps", QJsonObject{{"upper", lampState(engine.lamps(), Lamp::Upper)},
                              {"lower", lampState(engine.lamps(), Lamp::Lower)}}},
        {"port", QJsonObject{{"name", port->portName()}, {"open", port->Open()}, {"reopening", port->reopening()}}},
        {"error_box", box.isOpen() ? QJsonValue(box.text()) : QJsonValue()},
    };
}

void ControlChannel::handle(QLocalSocket *client, const QByteArray &line)
{
    if (line.isEmpty())
        return;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
    if (!doc.isObject()) {
        send(client, failure(parseError.error != QJsonParseError::NoError
                                 ? QStringLiteral("not JSON: %1").arg(parseError.errorString())
                                 : QStringLiteral("a request is a JSON object")));
        return;
    }
    const QJsonObject request = doc.object();
    const QString cmd = request.value("cmd").toString();

    if (cmd == "press") {
        const QString key = request.value("key").toString();
        const int button = buttonForKey(key);
        if (!button) {
            send(client, failure(QStringLiteral("unknown key \"%1\": one of 0-9, <, OK").arg(key)));
            return;
        }
        const QString error = m_form.pressKey(button);
        if (!error.isEmpty()) {
            send(client, failure(ErrorBox::boxText(error)));
            return;
        }
        send(client, {{"ok", true}, {"key", key}});
    } else if (cmd == "state") {
        QJsonObject answer = state();
        answer.insert("ok", true);
        send(client, answer);
    } else if (cmd == "wait") {
        bool met = false;
        const QString error = evaluate(request, &met);
        if (!error.isEmpty()) {
            send(client, failure(error));
            return;
        }
        if (met) {
            send(client, {{"ok", true}, {"met", true}, {"state", state()}});
            return;
        }
        const int timeout = std::clamp(request.value("timeout_ms").toInt(kDefaultWaitMs), 0, kLongestWaitMs);
        auto *timer = new QTimer(this);
        timer->setSingleShot(true);
        m_waits.append({client, request, timer});
        connect(timer, &QTimer::timeout, this, [this, timer] {
            for (int i = 0; i < m_waits.size(); ++i) {
                if (m_waits[i].timer == timer)
                    return finishWait(i, false);
            }
        });
        timer->start(timeout);
    } else if (cmd == "watch") {
        if (!m_watchers.contains(client)) {
            m_watchers.append(client);
            connect(m_form.ApdComPort1(), &TApdComPort::traffic, client,
                    [this, client](TApdComPort::Direction d, QByteArrayView bytes) {
                        if (d == TApdComPort::Direction::Sent)
                            send(client, {{"event", "sent"}, {"bytes", QString::fromLatin1(bytes.toByteArray().toHex(' ')).toUpper()}});
                    });
        }
        send(client, {{"ok", true}, {"watching", true}});
    } else if (cmd == "dismiss") {
        if (!m_form.errorBox().isOpen()) {
            send(client, failure(QStringLiteral("no error box is open")));
            return;
        }
        m_form.errorBox().dismiss();
        send(client, {{"ok", true}, {"dismissed", true}});
    } else {
        send(client, failure(cmd.isEmpty() ? QStringLiteral("no \"cmd\" in the request")
                                           : QStringLiteral("unknown command \"%1\"").arg(cmd)));
    }
}

QString ControlChannel::evaluate(const QJsonObject &request, bool *met) const
{
    const PanelEngine &engine = m_form.engine();
    if (request.contains("display")) {
        if (!request.value("display").isString())
            return QStringLiteral("\"display\" is the text to wait for");
        // Text enters at the right: the newest text is at the end.
        *met = m_form.displayText().endsWith(request.value("display").toString());
        return {};
    }
    if (request.contains("lamp")) {
        const QString name = request.value("lamp").toString();
        const QString want = request.value("state").toString();
        if (name != "upper" && name != "lower")
            return QStringLiteral("\"lamp\" is \"upper\" or \"lower\"");
        if (want != "on" && want != "off" && want != "flashing")
            return QStringLiteral("\"state\" is \"on\", \"off\" or \"flashing\"");
        const Lamp lamp = name == "upper" ? Lamp::Upper : Lamp::Lower;
        const bool flashing = engine.lamps().flashing(lamp), lit = engine.lamps().lit(lamp);
        *met = want == "flashing" ? flashing : (!flashing && lit == (want == "on"));
        return {};
    }
    return QStringLiteral("wait for \"display\" or \"lamp\"");
}

void ControlChannel::checkWaits()
{
    for (int i = m_waits.size() - 1; i >= 0; --i) {
        bool met = false;
        if (m_waits[i].client.isNull())
            finishWait(i, false);
        else if (evaluate(m_waits[i].request, &met).isEmpty() && met)
            finishWait(i, true);
    }
}

void ControlChannel::finishWait(int index, bool met)
{
    const Wait wait = m_waits.takeAt(index);
    wait.timer->deleteLater();
    if (met) {
        send(wait.client, {{"ok", true}, {"met", true}, {"state", state()}});
    } else {
        QJsonObject answer = failure(QStringLiteral("timed out after %1 ms").arg(wait.timer->interval()));
        answer.insert("met", false);
        answer.insert("state", state());
        send(wait.client, answer);
    }
}

} // namespace keypad
