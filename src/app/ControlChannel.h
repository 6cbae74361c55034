// A control channel for a host's automated tests: a Unix domain socket on
// which any number of clients send one JSON request a line and get one JSON
// answer a line. It presses keys through the window's own handlers and reads
// the same panel state that the window shows; nothing here blocks the event
// loop, waits included.
//
//   client line -> parse -> press | state | wait | watch | dismiss -> answer line
#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>

class QLocalServer;
class QLocalSocket;
class QTimer;

namespace keypad {

class TForm1;

class ControlChannel : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxLine = 64 * 1024;

    ControlChannel(TForm1 &form, QObject *parent = nullptr);
    ~ControlChannel() override; // stops listening and removes the socket

    // Listens at path, readable and writable by this user only. An existing
    // path is replaced only when it is a socket that nobody answers on.
    // Returns false with *error set otherwise.
    bool listen(const QString &path, QString *error);

private:
    struct Wait {
        QPointer<QLocalSocket> client;
        QJsonObject request;
        QTimer *timer;
    };

    void accept();
    void readLines(QLocalSocket *client);
    void handle(QLocalSocket *client, const QByteArray &line);
    void send(QLocalSocket *client, const QJsonObject &answer);
    void broadcast(const QJsonObject &event);
    QJsonObject state() const;
    // Empty when the request's condition is well formed; *met tells whether it holds.
    QString evaluate(const QJsonObject &request, bool *met) const;
    void checkWaits();
    void finishWait(int index, bool met);

    TForm1 &m_form;
    QLocalServer *m_server = nullptr;
    QString m_path;
    QList<QPointer<QLocalSocket>> m_watchers;
    QList<Wait> m_waits;
};

} // namespace keypad
