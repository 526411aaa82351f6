/*
 * Turns typed port text into a 16-bit port, checking the range before the narrowing cast, which
 * would make 65536 into 0.
 */
#include "frontendrules.h"

namespace VexaControl {

PortCheck checkPort(const QString &text, int lowest, quint16 *port)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    if (!ok)
        return PortCheck::NotANumber;
    if (value < lowest || value > HighestPort)
        return PortCheck::OutOfRange;
    *port = quint16(value);
    return PortCheck::Valid;
}

} // namespace VexaControl
