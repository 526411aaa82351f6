/*
 * Formats a client's endpoint and gain as short display texts; the brackets keep the colons of an
 * IPv6 address apart from the one before the port.
 */
#include "rtlclientinfo.h"

#include <QHostAddress>

QString formatEndpoint(const QHostAddress &address, quint16 port)
{
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
        : address.toString();
    return host + QLatin1Char(':') + QString::number(port);
}

QString formatGain(bool automatic, float db)
{
    return automatic ? QStringLiteral("auto, %1 dB").arg(qRound(db))
                     : QStringLiteral("%1 dB").arg(double(db), 0, 'f', 1);
}
