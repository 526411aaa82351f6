// On Windows the program is a GUI-subsystem executable; Qt's WinMain builds
// argc/argv from the process command line and calls main.

#include "mainwindow.h"
#include "metatypes.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QStringList>

#include <cstdio>
#include <optional>

namespace {

// As the console bridge: 2 for a command line that cannot run.
constexpr int ExitUsage = 2;

QString tr(const char *text) { return QCoreApplication::translate("Main", text); }

void print(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

struct WindowOptions {
    QCommandLineOption help { { QStringLiteral("h"), QStringLiteral("help") },
        tr("Displays help on commandline options.") };
    QCommandLineOption version { { QStringLiteral("V"), QStringLiteral("version") },
        tr("Displays version information.") };
};

void setUp(QCommandLineParser &parser, const WindowOptions &options)
{
    parser.setApplicationDescription(
        tr("Serves RTL-TCP clients from a Vexa spectrum analyzer, set up and watched in a "
           "window. The window keeps its settings in ~/.config/Belmor/"
           "vexa-rtltcp-connector.conf. Qt's own options, such as -platform and -style, are "
           "accepted as well."));
    parser.addOptions({ options.help, options.version });
}

void describeProgram()
{
    // Where the window remembers its settings: ~/.config/Belmor/ on Linux.
    QCoreApplication::setOrganizationName(QStringLiteral("Belmor"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("belmor.org"));
    QCoreApplication::setApplicationName(QStringLiteral("vexa-rtltcp-connector"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VEXA_VERSION));
}

// Prints the help or the version and gives the exit code; none when the
// window is to run.
std::optional<int> answer(const QCommandLineParser &parser, const WindowOptions &options)
{
    if (parser.isSet(options.help)) {
        print(stdout, parser.helpText());
        return 0;
    }
    if (parser.isSet(options.version)) {
        print(stdout,
            QCoreApplication::applicationName() + QLatin1Char(' ')
                + QCoreApplication::applicationVersion() + QLatin1Char('\n'));
        return 0;
    }
    return std::nullopt;
}

// Help and version are answered before the application object exists, so
// that they need no display.
std::optional<int> answerWithoutDisplay(int &argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    const WindowOptions options;
    setUp(parser, options);
    // What fails here may be one of Qt's options, which the application
    // object takes out before the second reading.
    if (!parser.parse(arguments) || !(parser.isSet(options.help) || parser.isSet(options.version)))
        return std::nullopt;
    // The help names the program from the arguments of an application
    // object, which a console one gives without a display.
    QCoreApplication console(argc, argv);
    return answer(parser, options);
}

} // namespace

int main(int argc, char *argv[])
{
    describeProgram();
    if (const std::optional<int> exitCode = answerWithoutDisplay(argc, argv))
        return *exitCode;

    QApplication application(argc, argv);
    QCommandLineParser parser;
    const WindowOptions options;
    setUp(parser, options);
    if (!parser.parse(QCoreApplication::arguments()) || !parser.positionalArguments().isEmpty()) {
        const QString error = parser.positionalArguments().isEmpty()
            ? parser.errorText()
            : tr("Unexpected argument \"%1\".").arg(parser.positionalArguments().constFirst());
        print(stderr,
            QCoreApplication::applicationName() + QStringLiteral(": ") + error
                + QStringLiteral("\n") + tr("Try --help for the options.") + QStringLiteral("\n"));
        return ExitUsage;
    }
    // Reached when Qt's own options came with them.
    if (const std::optional<int> exitCode = answer(parser, options))
        return *exitCode;
    registerMetaTypes();
    MainWindow window;
    window.show();
    return application.exec();
}
