#ifndef TESTHELPERS_H
#define TESTHELPERS_H

#include "vexaconnector.h"

#include <QMetaType>
#include <QVariant>

// The connector's types are registered by name only (no compile-time
// declaration), so a spied value is read back through its registered id.
inline VexaConnector::ConnectorState reportedState(const QVariant &value)
{
    Q_ASSERT(value.userType() == QMetaType::type("ConnectorState"));
    return *static_cast<const VexaConnector::ConnectorState *>(value.constData());
}

template <typename List>
List reportedList(const QVariant &value, const char *typeName)
{
    Q_ASSERT(value.userType() == QMetaType::type(typeName));
    return *static_cast<const List *>(value.constData());
}

#endif // TESTHELPERS_H
