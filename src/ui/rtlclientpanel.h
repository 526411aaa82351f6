// The RTL-TCP side in the window: the output mode, how many clients may
// connect at once, and each connected client with what it asked for and
// what it receives.

#ifndef RTLCLIENTPANEL_H
#define RTLCLIENTPANEL_H

#include "rtloutputmode.h"
#include "rtlclientinfo.h"

#include <QGroupBox>
#include <QList>
#include <QString>

class QComboBox;
class QLabel;
class VexaConnector;

class RtlClientPanel : public QGroupBox {
    Q_OBJECT

public:
    explicit RtlClientPanel(VexaConnector *source, QWidget *parent = nullptr);

    // What the client list shows for these clients in this mode.
    static QString clientsText(const QList<RtlClientInfo> &clients, RtlOutputMode mode);
    // "433.920 MHz", "2.048 MS/s", "250 kS/s".
    static QString frequencyText(quint32 hertz);
    static QString rateText(quint32 samplesPerSecond);

    // Reads the connector's clients again.
    void refresh();

private:
    static QString clientText(const RtlClientInfo &client, RtlOutputMode mode);
    void chooseMode(int index);

    VexaConnector *connector;
    QComboBox *modeBox;
    QComboBox *limitBox;
    QLabel *clientsLabel;
};

#endif // RTLCLIENTPANEL_H
