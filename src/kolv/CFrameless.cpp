/*
 * Turns one widget into a frameless, translucent window that can be dragged. attach sets the flags
 * and installs this object as the widget's event filter. Press, move and release events then drive
 * dragging and offset. Events of any other object are ignored.
 */
#include "CFrameless.h"

#include <QMouseEvent>
#include <QWidget>

CFrameless::CFrameless(QObject *parent)
    : QObject(parent)
{
}

void CFrameless::attach(QWidget *widget)
{
    // Stored even when null; a previously attached widget keeps the filter, but its events no
    // longer match target.
    target = widget;
    if (!target)
        return;
    target->setWindowFlag(Qt::FramelessWindowHint, true);
    target->setAttribute(Qt::WA_TranslucentBackground, true);
    target->installEventFilter(this);
}

bool CFrameless::eventFilter(QObject *watched, QEvent *event)
{
    if (target && watched == target) {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto *me = static_cast<QMouseEvent *>(event);
            // A maximized window is never dragged.
            if (me->button() == Qt::LeftButton && !target->isMaximized()) {
                dragging = true;
                // E.g. window at (100,100) and press at (130,110): offset is (30,10), so the
                // cursor moving to (200,150) puts the window at (170,140).
                offset = me->globalPos() - target->pos();
            }
            break;
        }
        case QEvent::MouseButtonRelease:
            // The release of any button ends the drag.
            dragging = false;
            break;
        case QEvent::MouseMove:
            if (dragging)
                target->move(static_cast<QMouseEvent *>(event)->globalPos() - offset);
            break;
        default:
            break;
        }
    }
    // Never consume: children and the window itself still see every event.
    return QObject::eventFilter(watched, event);
}
