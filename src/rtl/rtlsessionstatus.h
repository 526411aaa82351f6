// What the RTL-TCP side looks like now, for the window and the console
// program: the connected clients, what they asked for and what they get.

#ifndef RTLSESSIONSTATUS_H
#define RTLSESSIONSTATUS_H

#include <QList>
#include <QObject>
#include <QString>

class QHostAddress;

// "address:port", an IPv6 address in brackets.
QString formatEndpoint(const QHostAddress &address, quint16 port);

struct RtlClientInfo {
    // "address:port", an IPv6 address in brackets.
    QString peer;
    // Its set-frequency commands retune the analyzer.
    bool controlling = false;
    bool frequencyRequested = false;
    quint32 frequency = 0;
    // 0 while the client has not asked for a rate.
    quint32 requestedRate = 0;
    // Samples per second it receives; 0 while no stream runs.
    int outputRate = 0;
    qint64 droppedBlocks = 0;
};

// Signals about the clients; the connector owns it and fills it.
class RtlSessionStatus : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void clientArrived(QString peer);
    void clientLeft(QString peer);
    // A connection beyond the client limit, closed at once.
    void clientRefused(QString peer);
    // The client whose set-frequency commands now retune the analyzer.
    void controlTaken(QString peer);
    // A client asked for something or its output changed.
    void changed();
};

#endif // RTLSESSIONSTATUS_H
