// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// --pace: bytes a second through the paced virtual line, each way, against
// the real line's 240.
#include "Groups.h"

#include <QLocalSocket>
#include <QTemporaryDir>

namespace bench {

void paceRows(const Plan &plan)
{
    QTemporaryDir dir;
    const QString sock = dir.filePath("kp.sock");
    Responder r("paced", KEYPAD_SIM_BINARY, {"--virtual", "--pace", "--control", sock}, Responder::Virtual);
    double in = 0, out = 0;
    if (r.start()) {
        QByteArray asks;
        for (int i = 0; i < plan.pacedAsks; ++i)
            asks += "$NOP";
        qint64 t0 = nowNs();
        r.host().send(asks);
        QByteArray replies;
        while (replies.count("$OK") < plan.pacedAsks && r.host().receiveSome(replies, 20000)) {
        }
        // The last reply's own three bytes out come after the last byte in.
        const double inSeconds = double(nowNs() - t0) / 1e9 - 3.0 / 240.0;
        in = double(asks.size()) / inSeconds;

        QLocalSocket control;
        control.connectToServer(sock);
        control.waitForConnected(5000);
        QByteArray presses;
        for (int i = 0; i < plan.pacedKeys; ++i)
            presses += "{\"cmd\":\"press\",\"key\":\"5\"}\n";
        t0 = nowNs();
        control.write(presses);
        control.flush();
        QByteArray received;
        while (received.size() < plan.pacedKeys) {
            control.waitForReadyRead(0);
            control.readAll(); // the answers: not what is measured
            if (!r.host().receiveSome(received, 20000))
                break;
        }
        out = double(received.size()) / (double(nowNs() - t0) / 1e9);
    }
    row("--pace: host to panel", in, "2400 baud 8N1", 240.0, "bytes/s", "1.00 ± a few %");
    row("--pace: panel to host", out, "2400 baud 8N1", 240.0, "bytes/s", "1.00 ± a few %");
}

} // namespace bench
