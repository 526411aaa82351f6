// On Windows the program is a GUI-subsystem executable; Qt's WinMain builds
// argc/argv from the process command line and calls main.

#include "mainwindow.h"
#include "metatypes.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // Where the window remembers its settings: ~/.config/Belmor/ on Linux.
    QApplication::setOrganizationName(QStringLiteral("Belmor"));
    QApplication::setOrganizationDomain(QStringLiteral("belmor.org"));
    QApplication::setApplicationName(QStringLiteral("vexa-rtltcp-connector"));
    registerMetaTypes();
    MainWindow window;
    window.show();
    return application.exec();
}
