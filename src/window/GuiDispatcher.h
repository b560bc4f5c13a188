#pragma once
// The main-thread dispatcher of the launcher window: the queue of QueueDispatcher, run by the
// Qt event loop. A call queued while the queue was empty posts one event to the main thread,
// which runs every call queued by then; so thousands of progress calls a second cost one event
// each run of the loop, not one each.
//
// Construct and install it on the main thread, after the application object.

#include <QObject>

#include "platform/Dispatcher.h"

class GuiDispatcher : public QueueDispatcher {
public:
    GuiDispatcher() = default;

protected:
    void Wake() override;

private:
    // Posted runs belong to this object, so that none outlives the dispatcher.
    QObject context_;
};
