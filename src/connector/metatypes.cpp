/*
 * Makes the connector's types known to Qt by name, so that queued signals can carry them.
 */
#include "metatypes.h"

#include "vexaconnector.h"

#include <QMetaType>

void registerMetaTypes()
{
    qRegisterMetaType<VexaConnector::ConnectorState>("ConnectorState");
    qRegisterMetaType<VexaConnector::RBWList>("RBWList");
    qRegisterMetaType<VexaConnector::ReferenceLevelList>("ReferenceLevelList");
}
