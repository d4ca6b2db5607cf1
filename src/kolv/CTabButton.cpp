#include "CTabButton.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>
#include <QVariant>

CTabButton::CTabButton(QWidget *parent)
    : QFrame(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setProperty("check", false);
}

void CTabButton::setChecked(bool checked)
{
    setProperty("check", checked);
    // A property selector is only evaluated on polish.
    style()->unpolish(this);
    style()->polish(this);
    update();
}

bool CTabButton::isChecked() const
{
    return property("check").toBool();
}

void CTabButton::mousePressEvent(QMouseEvent *event)
{
    // Taken here so the press neither reaches the parent nor starts a window drag.
    event->accept();
}

void CTabButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        emit clicked();
    event->accept();
}

void CTabButton::mouseMoveEvent(QMouseEvent *event)
{
    event->accept();
}

void CTabButton::keyReleaseEvent(QKeyEvent *event)
{
    // Only the keypad Enter key; Return is left alone.
    if (event->key() == Qt::Key_Enter)
        emit clicked();
    event->accept();
}
