#ifndef METATYPES_H
#define METATYPES_H

// Registers the connector's signal types under the names its signals use.
void registerMetaTypes();

#endif // METATYPES_H
