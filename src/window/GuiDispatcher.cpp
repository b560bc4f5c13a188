/*
 * Wakes the queue by posting a ProcessPending run to the main thread.
 */
#include "window/GuiDispatcher.h"

#include <QMetaObject>

void GuiDispatcher::Wake() {
    QMetaObject::invokeMethod(
        &context_, [this] { ProcessPending(); }, Qt::QueuedConnection);
}
