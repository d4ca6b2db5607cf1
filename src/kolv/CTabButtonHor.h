#pragma once

#include "CTabButton.h"

#include <QPixmap>

namespace Ui {
class CTabButtonHor;
}

// A tab button with an icon and a caption side by side; the icon follows the checked state.
class CTabButtonHor : public CTabButton
{
    Q_OBJECT
public:
    explicit CTabButtonHor(QWidget *parent = nullptr);
    ~CTabButtonHor() override;

    void setText(const QString &text);
    QString text() const;
    void setIcons(const QPixmap &normal, const QPixmap &checked);

    void setChecked(bool checked) override;

private:
    Ui::CTabButtonHor *ui;
    QPixmap normalPix;
    QPixmap checkedPix;
};
