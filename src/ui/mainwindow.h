#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include "vexaconnector.h"

#include <QString>
#include <QWidget>

namespace Ui {
class MainWindow;
}

class MainWindow : public QWidget {
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

protected slots:
    // mainwindow.cpp
    void on_startButton_toggled(bool checked);
    void on_vexaAttenuation_currentIndexChanged(int index);
    void on_vexaRefLvl_currentIndexChanged(int index);
    void handleVexaStateReport(VexaConnector::ConnectorState state, QString text);
    void handleVexaDeviceInfo(QString productName, QString serial);
    void handleVexaStreamRate(int rate);
    void handleVexaReferenceLevelList(VexaConnector::ReferenceLevelList rlList);

private:
    void resetControls();
    void showConfigurationError(const QString &message);

    Ui::MainWindow *ui;
    VexaConnector *connector;
};

#endif // MAINWINDOW_H
