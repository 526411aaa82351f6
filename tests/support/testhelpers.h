#ifndef TESTHELPERS_H
#define TESTHELPERS_H

#include "rtlprotocol.h"
#include "vexaconnector.h"

#include <QByteArray>
#include <QMetaType>
#include <QVariant>
#include <QtEndian>
#include <QtGlobal>

// The type id registered under a name, or QMetaType::UnknownType; Qt 6
// deprecates QMetaType::type in favour of QMetaType::fromName.
inline int registeredTypeId(const char *typeName)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QMetaType::fromName(typeName).id();
#else
    return QMetaType::type(typeName);
#endif
}

// An RTL-TCP client's 5-byte command.
inline QByteArray rtlCommandBytes(quint8 code, quint32 parameter)
{
    uchar command[RtlCommandSize] = { code };
    qToBigEndian<quint32>(parameter, command + 1);
    return QByteArray(reinterpret_cast<const char *>(command), RtlCommandSize);
}

// The connector's types are registered by name only (no compile-time
// declaration), so a spied value is read back through its registered id.
inline VexaConnector::ConnectorState reportedState(const QVariant &value)
{
    Q_ASSERT(value.userType() == registeredTypeId("ConnectorState"));
    return *static_cast<const VexaConnector::ConnectorState *>(value.constData());
}

template <typename List> List reportedList(const QVariant &value, const char *typeName)
{
    Q_ASSERT(value.userType() == registeredTypeId(typeName));
    return *static_cast<const List *>(value.constData());
}

#endif // TESTHELPERS_H
