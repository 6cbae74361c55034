// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A host and a real panel engine with a fault plan between them, for tests
// of the plan's decisions: every byte goes through the plan as a line would
// pass it, and what arrives, what the host sees and every event are kept.
#pragma once

#include "FakePort.h"

#include "link/FaultParser.h"
#include "link/FaultPlan.h"
#include "link/PanelEngine.h"

#include <QDebug>
#include <QStringList>

#include <utility>

// One event as a short line: "kind#index direction byte@offset", with the
// corrupt's bit and the delay or outage's length where there are any.
inline QString describe(const keypad::Event &event)
{
    const QJsonObject &f = event.fields;
    const auto text = [](const QJsonValue &v) {
        return v.isNull() ? QStringLiteral("-") : v.isString() ? v.toString() : QString::number(v.toInteger());
    };
    QString line = QStringLiteral("%1#%2 %3 %4@%5")
                       .arg(f["kind"].toString())
                       .arg(f["index"].toInt())
                       .arg(f["direction"].toString(), text(f["byte"]),
                            f.contains("press") ? "p" + text(f["press"]) : text(f["offset"]));
    if (f.contains("bit"))
        line += QStringLiteral(" bit%1").arg(f["bit"].toInt());
    if (f.contains("ms"))
        line += QStringLiteral(" %1ms").arg(f["ms"].toInt());
    return line;
}

// A host and a panel engine with the plan between them, applying each
// verdict as a line would: nothing, one or two copies of the byte, a bit
// flipped; the delays are kept per byte that reaches the host.
struct PlanWire {
    explicit PlanWire(quint32 seed = 1) : plan(seed) { engine.resetPanelState(); }

    keypad::FaultPlan plan;
    keypad::PanelEngine engine;
    FakePort port;
    QByteArray toPanel;
    QByteArray toHost;
    QList<int> hostDelays;
    QList<keypad::Event> events;
    QList<keypad::Outage> outages;

    bool add(const QStringList &faults)
    {
        for (const QString &text : faults) {
            const auto fault = keypad::parseFault(text);
            if (!fault.value) {
                qWarning() << fault.error;
                return false;
            }
            const keypad::AddResult added = plan.add(*fault.value);
            if (!added.error.isEmpty())
                return false;
            events += added.events;
            outages += added.outages;
        }
        return true;
    }

    void hostSends(const QByteArray &bytes)
    {
        for (char c : bytes) {
            const keypad::ByteVerdict v = plan.judgeHostByte(std::uint8_t(c));
            absorb(v);
            for (int i = 0; i < v.copies(); ++i) {
                const char arrived = char(v.arriving(std::uint8_t(c)));
                toPanel += arrived;
                port.unread += arrived;
            }
            engine.ApdComPort1TriggerAvail(port, std::uint16_t(v.copies()));
            panelSends();
        }
    }

    void press(std::uint8_t code)
    {
        const keypad::PressVerdict v = plan.judgePress(code);
        events += v.events;
        for (int i = 0; i < (v.bounced ? 2 : 1); ++i)
            port.write(&code, 1);
        panelSends();
    }

    void panelSends()
    {
        const QByteArray out = std::exchange(port.written, {});
        for (char c : out) {
            const keypad::ByteVerdict v = plan.judgePanelByte(std::uint8_t(c));
            absorb(v);
            for (int i = 0; i < v.copies(); ++i) {
                toHost += char(v.arriving(std::uint8_t(c)));
                hostDelays << v.delayMs;
            }
        }
    }

    void absorb(const keypad::ByteVerdict &v)
    {
        events += v.events;
        outages += v.outages;
    }

    QStringList eventLines() const
    {
        QStringList lines;
        for (const keypad::Event &e : events)
            lines << describe(e);
        return lines;
    }
};
