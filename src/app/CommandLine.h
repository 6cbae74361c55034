// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Checks of the command line that QCommandLineParser does not make, so that
// every argument is used exactly as given or refused with a clear reason
// (a usage error): arguments that are not UTF-8 (they could not reach
// open(2) unchanged), options that take one value given twice or empty,
// and a PORT that can name no serial line.
#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <QStringList>

namespace keypad {

// The arguments as text; false with *error set when one is not valid UTF-8.
bool decodeArguments(int argc, char *argv[], QStringList *args, QString *error);

// Empty, or what is wrong with the values given to these options.
QString checkValueOptions(const QCommandLineParser &parser, const QList<QCommandLineOption> &options);

// Empty, or why port (as the user typed it) can name no serial line.
QString checkPortArgument(const QString &port);

} // namespace keypad
