// On Windows the program is a GUI-subsystem executable; Qt's WinMain builds
// argc/argv from the process command line and calls main.

#include "mainwindow.h"
#include "metatypes.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    registerMetaTypes();
    MainWindow window;
    window.show();
    return application.exec();
}
