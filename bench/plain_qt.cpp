// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The plain toolkit build: what a straightforward Qt program does with the
// same job. A QSerialPort, one line edit refreshed on every byte, the
// four-byte window and the "$OK" reply. Usage: plain_qt DEVICE
#include <QApplication>
#include <QLineEdit>
#include <QSerialPort>

#include <cstdio>
#include <cstring>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: plain_qt DEVICE\n");
        return 2;
    }
    QLineEdit display;
    display.show();
    QSerialPort port(QString::fromLocal8Bit(argv[1]));
    port.setBaudRate(2400);
    if (!port.open(QIODevice::ReadWrite)) {
        std::fprintf(stderr, "%s\n", qPrintable(port.errorString()));
        return 1;
    }
    char window[4] = {};
    QString text(16, u' ');
    QObject::connect(&port, &QSerialPort::readyRead, [&] {
        for (char c : port.readAll()) {
            std::memmove(window, window + 1, 3);
            window[3] = c;
            if (std::memchr(window, '$', 4) == nullptr) {
                text.remove(0, 1);
                text.append(QChar(uchar(c)));
            }
            display.setText(text);
            if (std::memcmp(window, "$NOP", 4) == 0) {
                port.write("$OK", 3);
                port.flush();
            }
        }
    });
    return app.exec();
}
