#pragma once

#include <QObject>
#include <QPoint>

class QWidget;

// Makes a top-level widget frameless and translucent and lets the user drag it with the left button.
class CFrameless : public QObject
{
    Q_OBJECT
public:
    explicit CFrameless(QObject *parent = nullptr);

    void attach(QWidget *widget);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *target = nullptr;
    bool dragging = false;
    QPoint offset;
};
