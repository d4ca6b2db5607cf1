/*
 * Builds a tab button from a generated form with an icon label and a text label, keeping two
 * pixmaps so the shown icon follows the base class's checked state.
 */
#include "CTabButtonHor.h"

#include "ui_CTabButtonHor.h"

CTabButtonHor::CTabButtonHor(QWidget *parent)
    : CTabButton(parent)
    , ui(new Ui::CTabButtonHor)
{
    ui->setupUi(this);
}

CTabButtonHor::~CTabButtonHor()
{
    delete ui;
}

void CTabButtonHor::setText(const QString &text)
{
    ui->lb_text->setText(text);
}

QString CTabButtonHor::text() const
{
    return ui->lb_text->text();
}

void CTabButtonHor::setIcons(const QPixmap &normal, const QPixmap &checked)
{
    normalPix = normal;
    checkedPix = checked;
    // Icons may be set after checking, so the current state picks the pixmap.
    ui->lb_icon->setPixmap(isChecked() ? checkedPix : normalPix);
}

void CTabButtonHor::setChecked(bool checked)
{
    CTabButton::setChecked(checked);
    ui->lb_icon->setPixmap(checked ? checkedPix : normalPix);
}
