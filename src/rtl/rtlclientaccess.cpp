#include "rtlclientaccess.h"

bool RtlClientAccess::recordRefusal(const QHostAddress &peer, qint64 nowMs)
{
    ++refused;
    const auto it = lastLogged.find(peer);
    if (it != lastLogged.end()) {
        if (nowMs - *it < RefusalLogIntervalMs)
            return false;
        *it = nowMs;
        return true;
    }
    if (lastLogged.size() >= MaxRememberedRefusals) {
        for (auto old = lastLogged.begin(); old != lastLogged.end();) {
            if (nowMs - *old >= RefusalLogIntervalMs)
                old = lastLogged.erase(old);
            else
                ++old;
        }
        // Still full: this many addresses within a minute is a scan, and
        // the stats line counts the rest.
        if (lastLogged.size() >= MaxRememberedRefusals)
            return false;
    }
    lastLogged.insert(peer, nowMs);
    return true;
}
