// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The protocol's table of refused requests: each request, the field its
// answer names and a part of its error. The protocol test runs it
// in-process; the transport test runs it over the Unix socket, TCP, the
// WebSocket and POST /control against the built program.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTest>

// Columns "request" (QByteArray), "field" and "error" (QString).
inline void addRefusedRequestRows()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("error");
    const auto row = [](const char *name, const char *request, const char *field, const char *error) {
        QTest::newRow(name) << QByteArray(request) << QString(field) << QString(error);
    };
    row("no command", R"({"key":"5"})", "cmd", R"(no "cmd" in the request)");
    row("command not a text", R"({"cmd":5})", "cmd", R"("cmd": unknown command 5)");
    row("unknown command", R"({"cmd":"fly"})", "cmd", R"(unknown command "fly"; one of press, state, wait)");
    row("no key", R"({"cmd":"press"})", "key", R"("key" is missing: expected one of "1", "2")");
    row("key as a number", R"({"cmd":"press","key":5})", "key",
        R"("key": expected one of "1", "2", "3", "4", "5", "6", "7", "8", "9", "<", "0", "OK"; got 5)");
    row("key not on the keypad", R"({"cmd":"press","key":"A"})", "key", R"(got "A")");
    row("key in lower case", R"({"cmd":"press","key":"ok"})", "key", R"(got "ok")");
    row("unknown field of press", R"({"cmd":"press","key":"5","force":true})", "force",
        R"(unknown field "force" for "press")");
    row("unknown field of state", R"({"cmd":"state","verbose":1})", "verbose",
        R"(unknown field "verbose" for "state")");
    row("unknown field of reset", R"({"cmd":"reset","all":true})", "all", R"(unknown field "all" for "reset")");
    row("wait for nothing", R"({"cmd":"wait"})", "display", R"(wait for "display" (a text) or "lamp")");
    row("wait for both", R"({"cmd":"wait","display":"A","lamp":"upper","state":"on"})", "lamp", "not both");
    row("display not a text", R"({"cmd":"wait","display":5})", "display", R"("display": expected a text; got 5)");
    row("display longer than the field", R"({"cmd":"wait","display":"ABCDEFGHIJKLMNOPQ"})", "display",
        "17 characters can never show");
    row("display character it cannot show", R"({"cmd":"wait","display":"5 €"})", "display", "U+20AC can never show");
    row("unknown match", R"({"cmd":"wait","display":"A","match":"start"})", "match",
        R"(expected one of "end", "exact", "contains"; got "start")");
    row("match with a lamp", R"({"cmd":"wait","lamp":"upper","state":"on","match":"end"})", "match",
        R"("match" goes with "display")");
    row("lamp state with the display", R"({"cmd":"wait","display":"A","state":"on"})", "state",
        R"("state" goes with "lamp")");
    row("a third lamp", R"({"cmd":"wait","lamp":"middle","state":"on"})", "lamp",
        R"(expected one of "upper", "lower"; got "middle")");
    row("lamp without state", R"({"cmd":"wait","lamp":"upper"})", "state", R"("state" is missing)");
    row("lamp state unknown", R"({"cmd":"wait","lamp":"upper","state":"dim"})", "state",
        R"(expected one of "on", "off", "flashing"; got "dim")");
    row("timeout as a text", R"({"cmd":"wait","display":"A","timeout_ms":"fast"})", "timeout_ms",
        R"("timeout_ms": expected an integer from 0 to 3600000; got "fast")");
    row("timeout with a fraction", R"({"cmd":"wait","display":"A","timeout_ms":2.5})", "timeout_ms", "got 2.5");
    row("timeout below zero", R"({"cmd":"wait","display":"A","timeout_ms":-1})", "timeout_ms", "got -1");
    row("timeout over an hour", R"({"cmd":"wait","display":"A","timeout_ms":3600001})", "timeout_ms", "got 3600001");
    row("since below zero", R"({"cmd":"wait","display":"A","since":-1})", "since",
        R"("since": expected an integer from 0)");
    row("since as a text", R"({"cmd":"wait","display":"A","since":"3"})", "since", R"(got "3")");
}
