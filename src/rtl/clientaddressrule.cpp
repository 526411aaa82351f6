/*
 * Turns a typed list of addresses and prefixes into subnets and tests peers against them. parse()
 * splits the text and has parseEntry() reduce each entry, bare address or prefix, to the same pair
 * of address and length, so allows() and text() deal with one form. Callers have to heed a false
 * result of parse(), because the rule it leaves is empty and so admits every peer.
 */
#include "clientaddressrule.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

constexpr int IPv4Bits = 32;
constexpr int IPv6Bits = 128;

// QHostAddress also reads "10" as 0.0.0.10; a list reads only the forms
// people mean.
bool isPlainAddress(const QString &text)
{
    static const QRegularExpression dottedQuad(
        QStringLiteral("^[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}$"));
    return text.contains(QLatin1Char(':'))
        ? !QHostAddress(text).isNull()
        : dottedQuad.match(text).hasMatch() && !QHostAddress(text).isNull();
}

// A bare address is a prefix of its full length.
bool parseEntry(const QString &entry, QPair<QHostAddress, int> *subnet)
{
    if (entry.contains(QLatin1Char('/'))) {
        // Takes everything after the first slash, so an entry ending in "/8/8" yields "8/8" and
        // fails the digits test.
        const QString length = entry.section(QLatin1Char('/'), 1);
        // parseSubnet also takes a netmask or an abbreviated IPv4 address;
        // only a plain prefix length is accepted, so the list reads one way.
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,3}$"));
        if (!digits.match(length).hasMatch())
            return false;
        if (!isPlainAddress(entry.section(QLatin1Char('/'), 0, 0)))
            return false;
        *subnet = QHostAddress::parseSubnet(entry);
        // The digits test lets lengths up to 999 through; one too long for the address family,
        // such as /33 for IPv4, shows up here as a failed parse.
        return !subnet->first.isNull() && subnet->second >= 0;
    }
    QHostAddress address;
    if (!isPlainAddress(entry) || !address.setAddress(entry))
        return false;
    // allows() drops the peer's scope as well, so link-local addresses compare by their bits and
    // not by interface.
    address.setScopeId(QString());
    const int bits = address.protocol() == QAbstractSocket::IPv4Protocol ? IPv4Bits : IPv6Bits;
    *subnet = qMakePair(address, bits);
    return true;
}

} // namespace

bool ClientAddressRule::parse(const QString &text, QString *badEntry)
{
    subnets.clear();
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    // Collected aside, so that a bad third entry does not leave the first two in force.
    QList<QPair<QHostAddress, int>> parsed;
    for (const QString &entry : text.split(separators, Qt::SkipEmptyParts)) {
        QPair<QHostAddress, int> subnet;
        if (!parseEntry(entry, &subnet)) {
            if (badEntry)
                *badEntry = entry;
            return false;
        }
        parsed << subnet;
    }
    subnets = parsed;
    return true;
}

bool ClientAddressRule::allows(const QHostAddress &peer) const
{
    if (subnets.isEmpty())
        return true;
    QHostAddress address = peer;
    address.setScopeId(QString());
    bool mapped = false;
    const QHostAddress ipv4(address.toIPv4Address(&mapped));
    for (const QPair<QHostAddress, int> &subnet : subnets) {
        if (address.isInSubnet(subnet))
            return true;
        // mapped is also true for a plain IPv4 peer, which the test above has already covered; the
        // protocol check limits this one to IPv6 peers.
        if (mapped && address.protocol() == QAbstractSocket::IPv6Protocol
            && subnet.first.protocol() == QAbstractSocket::IPv4Protocol && ipv4.isInSubnet(subnet))
            return true;
    }
    return false;
}

QString ClientAddressRule::text() const
{
    QStringList entries;
    for (const QPair<QHostAddress, int> &subnet : subnets)
        entries << QStringLiteral("%1/%2").arg(subnet.first.toString()).arg(subnet.second);
    return entries.join(QStringLiteral(", "));
}
