/*
 * Counts a batch task's results: add tallies a pass or a fail, done sums both, and text shows done
 * against total.
 */
#include "TaskCounter.h"

TaskCounter::TaskCounter(int total, QObject *parent)
    : QObject(parent)
    , total(total)
{
}

void TaskCounter::init(int n)
{
    total = n;
    pass = 0;
    fail = 0;
}

void TaskCounter::add(bool ok)
{
    if (ok)
        ++pass;
    else
        ++fail;
}

void TaskCounter::setPass(int n)
{
    pass = n;
}

int TaskCounter::done() const
{
    return pass + fail;
}

QString TaskCounter::text() const
{
    return QStringLiteral("%1 / %2").arg(done()).arg(total);
}
