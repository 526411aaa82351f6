// Who may use the bridge: the addresses whose connections are accepted and
// those whose tuning commands reach the analyzer. Free of sockets; the hub
// asks it about each peer.

#ifndef RTLCLIENTACCESS_H
#define RTLCLIENTACCESS_H

#include "clientaddressrule.h"

#include <QHash>
#include <QHostAddress>

class RtlClientAccess {
public:
    // A refused address is logged at most once per interval, and at most
    // this many addresses are remembered at once, so a scan can flood
    // neither the log nor memory.
    static constexpr qint64 RefusalLogIntervalMs = 60 * 1000;
    static constexpr int MaxRememberedRefusals = 256;

    void setAllowed(const ClientAddressRule &rule) { allowedRule = rule; }
    void setControlling(const ClientAddressRule &rule) { controllingRule = rule; }
    const ClientAddressRule &allowed() const { return allowedRule; }
    const ClientAddressRule &controlling() const { return controllingRule; }

    bool mayConnect(const QHostAddress &peer) const { return allowedRule.allows(peer); }
    bool mayControl(const QHostAddress &peer) const { return controllingRule.allows(peer); }

    // Counts a refused connection; true when it is to be logged: the
    // address's first refusal in the interval ending at nowMs.
    bool recordRefusal(const QHostAddress &peer, qint64 nowMs);
    qint64 refusedCount() const { return refused; }

private:
    ClientAddressRule allowedRule;
    ClientAddressRule controllingRule;
    qint64 refused = 0;
    // When each recently refused address was last logged.
    QHash<QHostAddress, qint64> lastLogged;
};

#endif // RTLCLIENTACCESS_H
