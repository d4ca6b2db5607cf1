/*
 * Keeps a row of CTabButtons in which one is checked at a time and reports the chosen index. The
 * buttons come from the bar's box layout, collected by a queued loadUI, or from addButton; both
 * register them through take. A user click and setCurrentIndex both go through select and then
 * emit clicked.
 */
#include "CTabBar.h"

#include "CTabButton.h"

#include <QBoxLayout>

CTabBar::CTabBar(QWidget *parent)
    : QFrame(parent)
{
    // The form fills the layout only after the bar exists, so collect on the next turn of the loop.
    QMetaObject::invokeMethod(this, "loadUI", Qt::QueuedConnection);
}

void CTabBar::take(CTabButton *btn)
{
    // A button added by hand before the queued collection must not be counted twice.
    if (!btn || buttons.contains(btn))
        return;
    buttons.append(btn);
    // UniqueConnection keeps a button from being connected to onBtnClicked twice.
    connect(btn, &CTabButton::clicked, this, &CTabBar::onBtnClicked, Qt::UniqueConnection);
}

void CTabBar::addButton(CTabButton *btn)
{
    if (!btn || buttons.contains(btn))
        return;
    take(btn);
    // Without a box layout the button is still tracked and clickable but is not placed.
    if (auto *box = qobject_cast<QBoxLayout *>(layout()))
        box->addWidget(btn);
}

CTabButton *CTabBar::button(int index) const
{
    if (index < 0 || index >= buttons.size())
        return nullptr;
    return buttons.at(index);
}

void CTabBar::setCurrentIndex(int index)
{
    if (index < 0 || index >= buttons.size())
        return;
    select(index);
    emit clicked(index);
}

void CTabBar::select(int index)
{
    // Choosing the current tab changes nothing here, though setCurrentIndex still emits clicked.
    if (index < 0 || index >= buttons.size() || index == current)
        return;
    buttons.at(index)->setChecked(true);
    if (current >= 0 && current < buttons.size())
        buttons.at(current)->setChecked(false);
    current = index;
}

void CTabBar::onBtnClicked()
{
    auto *btn = qobject_cast<CTabButton *>(sender());
    if (!btn)
        return;
    // A button unknown to the list is ignored.
    const int i = buttons.indexOf(btn);
    if (i < 0)
        return;
    select(i);
    emit clicked(i);
}

void CTabBar::loadUI()
{
    auto *box = qobject_cast<QBoxLayout *>(layout());
    if (!box)
        return;
    // Non-button items in the layout are skipped; order in the layout becomes index order.
    for (int i = 0; i < box->count(); ++i) {
        if (auto *btn = qobject_cast<CTabButton *>(box->itemAt(i)->widget()))
            take(btn);
    }
    // Does nothing when no button was found; otherwise the first tab becomes checked.
    select(0);
}
