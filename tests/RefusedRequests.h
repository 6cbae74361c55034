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
    row("no command", R"({"key":"5"})", "cmd", R"(cmd: missing; expected one of press, state, wait)");
    row("command not a text", R"({"cmd":5})", "cmd",
        R"(cmd: expected one of press, state, wait, watch, dismiss, reset, fault, got 5)");
    row("unknown command", R"({"cmd":"fly"})", "cmd",
        R"(cmd: expected one of press, state, wait, watch, dismiss, reset, fault, got "fly")");
    row("no key", R"({"cmd":"press"})", "key", R"(key: missing; expected one of "1", "2")");
    row("key as a number", R"({"cmd":"press","key":5})", "key",
        R"(key: expected one of "1", "2", "3", "4", "5", "6", "7", "8", "9", "<", "0", "OK", got 5)");
    row("key not on the keypad", R"({"cmd":"press","key":"A"})", "key", R"(got "A")");
    row("key in lower case", R"({"cmd":"press","key":"ok"})", "key", R"(got "ok")");
    row("unknown field of press", R"({"cmd":"press","key":"5","force":true})", "force",
        R"(force: not a field of press; it takes key)");
    row("unknown field of state", R"({"cmd":"state","verbose":1})", "verbose",
        R"(verbose: not a field of state; it takes none)");
    row("unknown field of reset", R"({"cmd":"reset","all":true})", "all",
        R"(all: not a field of reset; it takes none)");
    row("wait for nothing", R"({"cmd":"wait"})", "display", R"(display or lamp: missing; a wait needs one of them)");
    row("wait for both", R"({"cmd":"wait","display":"A","lamp":"upper","state":"on"})", "lamp",
        "display, lamp: a wait takes one of the two, not both");
    row("display not a text", R"({"cmd":"wait","display":5})", "display", R"(display: expected a text, got 5)");
    row("display longer than the field", R"({"cmd":"wait","display":"ABCDEFGHIJKLMNOPQ"})", "display",
        "display: 17 characters can never show");
    row("display character it cannot show", R"({"cmd":"wait","display":"5 €"})", "display", "U+20AC can never show");
    row("unknown match", R"({"cmd":"wait","display":"A","match":"start"})", "match",
        R"(match: expected one of "end", "exact", "contains", got "start")");
    row("match with a lamp", R"({"cmd":"wait","lamp":"upper","state":"on","match":"end"})", "match",
        R"(match: goes with display, not lamp)");
    row("lamp state with the display", R"({"cmd":"wait","display":"A","state":"on"})", "state",
        R"(state: goes with lamp, not display)");
    row("a third lamp", R"({"cmd":"wait","lamp":"middle","state":"on"})", "lamp",
        R"(lamp: expected one of "upper", "lower", got "middle")");
    row("lamp without state", R"({"cmd":"wait","lamp":"upper"})", "state",
        R"(state: missing; expected one of "on", "off", "flashing")");
    row("lamp state unknown", R"({"cmd":"wait","lamp":"upper","state":"dim"})", "state",
        R"(state: expected one of "on", "off", "flashing", got "dim")");
    row("timeout as a text", R"({"cmd":"wait","display":"A","timeout_ms":"fast"})", "timeout_ms",
        R"(timeout_ms: expected a whole number from 0 to 3600000, got "fast")");
    row("timeout with a fraction", R"({"cmd":"wait","display":"A","timeout_ms":2.5})", "timeout_ms", "got 2.5");
    row("timeout below zero", R"({"cmd":"wait","display":"A","timeout_ms":-1})", "timeout_ms", "got -1");
    row("timeout over an hour", R"({"cmd":"wait","display":"A","timeout_ms":3600001})", "timeout_ms", "got 3600001");
    row("since below zero", R"({"cmd":"wait","display":"A","since":-1})", "since",
        R"(since: expected a whole number from 0)");
    row("since as a text", R"({"cmd":"wait","display":"A","since":"3"})", "since", R"(got "3")");
}
