// Ends the event loop cleanly on SIGINT and SIGTERM (Ctrl+C in the terminal
// that started the simulator, or a test harness stopping it), so that the port
// is closed and everything made at start-up is removed as on a window close.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace keypad {

class QuitOnSignal : public QObject {
    Q_OBJECT
public:
    explicit QuitOnSignal(QObject *parent = nullptr);
    ~QuitOnSignal() override;

signals:
    void signalled(int signalNumber);

private:
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace keypad
