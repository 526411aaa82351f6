#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include "vexaconnector.h"
#include "windowsettings.h"

#include <QString>
#include <QWidget>

class QLineEdit;
class QPushButton;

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
    // The analyzer's bandwidths, and the automatic choice in the resampled
    // mode; the connector keeps the choice itself.
    void fillBandwidthChoice();
    // The automatic reference level: the connector chooses, and the list
    // shows the level in force.
    void chooseAutomaticReferenceLevel(bool on);
    void showReferenceLevelInForce();
    void chooseBandwidth(int index);
    // Remembered settings: shown at construction, stored when a run is
    // accepted and when the window closes.
    static WindowSettings defaultSettings();
    void applySettings(const WindowSettings &settings);
    void rememberSettings();
    void restoreDefaults();

    bool bandwidthListKnown = false;
    bool referenceLevelListKnown = false;
    // The addresses and ports of the last run accepted, and the reference
    // level last chosen, as they are remembered.
    WindowSettings accepted;
    QPushButton *restoreButton = nullptr;
    // Beside the listen address: who may connect and who may tune.
    QLineEdit *allowedClients = nullptr;
    QLineEdit *controllingClients = nullptr;

    Ui::MainWindow *ui;
    VexaConnector *connector;
};

#endif // MAINWINDOW_H
