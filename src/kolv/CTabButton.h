#pragma once

#include <QFrame>

// A clickable frame whose checked state lives in the dynamic property "check", which the style sheet reads.
class CTabButton : public QFrame
{
    Q_OBJECT
public:
    explicit CTabButton(QWidget *parent = nullptr);

    virtual void setChecked(bool checked);
    bool isChecked() const;

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
};
