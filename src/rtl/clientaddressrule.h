// Which RTL-TCP clients a list of addresses and prefixes admits, such as
// "192.168.10.0/24, 2001:db8::/48, 127.0.0.1". An empty list admits anyone.

#ifndef CLIENTADDRESSRULE_H
#define CLIENTADDRESSRULE_H

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

class ClientAddressRule {
public:
    // Entries are separated by commas or white space. On a malformed entry
    // the rule stays empty, false is returned and badEntry (when given)
    // names the entry, for each front end to word its own error.
    bool parse(const QString &text, QString *badEntry = nullptr);

    bool isEmpty() const { return subnets.isEmpty(); }
    // An IPv4 peer reached through an IPv6 socket (::ffff:a.b.c.d) matches
    // the IPv4 entries as well.
    bool allows(const QHostAddress &peer) const;
    // The entries in canonical form, "192.168.10.0/24, 127.0.0.1/32".
    QString text() const;

private:
    QList<QPair<QHostAddress, int>> subnets;
};

#endif // CLIENTADDRESSRULE_H
