/*
 * Polls the condition, running pending events for up to 20 ms and sleeping 5 ms between checks,
 * until it holds or time runs out.
 */
#include "Wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace kolvtest {

bool waitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

} // namespace kolvtest
