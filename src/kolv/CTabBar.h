#pragma once

#include <QFrame>
#include <QList>

class CTabButton;

// A frame that keeps exactly one of the CTabButtons in its layout selected.
class CTabBar : public QFrame
{
    Q_OBJECT
public:
    explicit CTabBar(QWidget *parent = nullptr);

    void addButton(CTabButton *btn);
    CTabButton *button(int index) const;
    int count() const { return buttons.size(); }
    int currentIndex() const { return current; }

    void setCurrentIndex(int index);
    void select(int index);

signals:
    void clicked(int idx);

public slots:
    void onBtnClicked();
    void loadUI();

private:
    void take(CTabButton *btn);

    int current = -1;
    QList<CTabButton *> buttons;
};
