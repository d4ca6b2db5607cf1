#pragma once

#include <QDialog>

namespace Ui {
class InfoDialog;
}

// The guidance sheet: an example portrait, notes for taking the photo and the failure texts.
class InfoDialog : public QDialog
{
    Q_OBJECT
public:
    explicit InfoDialog(QWidget *parent = nullptr);
    ~InfoDialog() override;

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private slots:
    void onBtnCloseReleased();

private:
    Ui::InfoDialog *ui;
};
