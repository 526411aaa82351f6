// The analyzer's signal in the window: its input levels over the last
// second with a hint when the reference level or attenuation is wrong for
// the 8-bit output, and its spectrum.

#ifndef SIGNALPANEL_H
#define SIGNALPANEL_H

#include "signalmonitor.h"

#include <QGroupBox>
#include <QString>
#include <QTimer>

class QLabel;
class BandPlot;

class SignalPanel : public QGroupBox {
    Q_OBJECT

public:
    static constexpr int LevelRefreshMs = 500;

    explicit SignalPanel(SignalMonitor *source, QWidget *parent = nullptr);

    // "Peak -12.3 dBFS, RMS -15.0 dBFS, clipped 0.00 %", or "No signal".
    static QString levelsText(const SignalLevels &levels);
    // What the user should change, empty when nothing.
    static QString hintText(const SignalLevels &levels);

    // Reads the monitor's levels again.
    void refreshLevels();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    SignalMonitor *monitor;
    QLabel *levelsLabel;
    QLabel *hintLabel;
    BandPlot *plot;
    QTimer levelTimer;
};

#endif // SIGNALPANEL_H
