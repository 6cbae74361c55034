// keypad-sim: the program entry. Reads the command line, then runs the window
// until it is closed.
#include "QuitOnSignal.h"
#include "TForm1.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTextStream>

#include <cstdio>

using namespace keypad;

namespace {

constexpr int kUsageError = 2;

QString usage()
{
    return QStringLiteral(
        "Usage: keypad-sim [PORT]\n"
        "Simulates a serial keypad terminal on PORT (default: port number 1, /dev/ttyS0).\n"
        "\n"
        "PORT is a device path, a bare device name or COMn (COMn is /dev/ttyS(n-1)):\n"
        "  keypad-sim /dev/ttyUSB0\n"
        "  keypad-sim ttyUSB0\n"
        "  keypad-sim COM2\n"
        "\n"
        "Options:\n"
        "  -h, --help     Show this help and exit.  Example: keypad-sim --help\n"
        "  -v, --version  Show the version and exit. Example: keypad-sim --version\n");
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("keypad-sim"));
    QApplication::setApplicationVersion(QStringLiteral(KEYPAD_VERSION));

    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QString());
    parser.addOption(help);
    parser.addOption(version);
    parser.addPositionalArgument(QStringLiteral("port"), QString());

    QTextStream out(stdout), err(stderr);
    if (!parser.parse(QApplication::arguments()) || parser.positionalArguments().size() > 1) {
        err << "keypad-sim: " << (parser.errorText().isEmpty() ? QStringLiteral("too many arguments")
                                                               : parser.errorText())
            << "\n\n" << usage();
        return kUsageError;
    }
    if (parser.isSet(help)) {
        out << usage();
        return 0;
    }
    if (parser.isSet(version)) {
        out << "keypad-sim " << KEYPAD_VERSION << "\n";
        return 0;
    }

    // The window decides when the program ends; an error box closing while the
    // window is still hidden must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    TForm1 form(parser.positionalArguments().value(0));
    QObject::connect(&form, &TForm1::closed, &app, &QApplication::quit);
    QuitOnSignal quitOnSignal;
    QObject::connect(&quitOnSignal, &QuitOnSignal::signalled, &app, &QApplication::quit);
    // An error at start-up is shown before the window, which opens once the
    // box is dismissed.
    if (form.errorBox().isOpen())
        QObject::connect(&form.errorBox(), &ErrorBox::closed, &form, &QWidget::show, Qt::SingleShotConnection);
    else
        form.show();
    return QApplication::exec();
}
