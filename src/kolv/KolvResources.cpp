/*
 * Registers the resource bundle named kolv with Qt's resource system.
 */
#include "KolvResources.h"

#include <QtCore/qglobal.h>

void kolvInitResources()
{
    Q_INIT_RESOURCE(kolv);
}
