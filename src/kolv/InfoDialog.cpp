/*
 * Shows a frameless dialog holding a single resource picture, which closes on its close button or
 * a left double-click; when the picture loads, the dialog is sized to it.
 */
#include "InfoDialog.h"

#include "CFrameless.h"
#include "ui_InfoDialog.h"

#include <QMouseEvent>
#include <QPixmap>

InfoDialog::InfoDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::InfoDialog)
{
    (new CFrameless(this))->attach(this);
    ui->setupUi(this);
    connect(ui->btn_close, &QToolButton::released, this, &InfoDialog::onBtnCloseReleased);

    const QPixmap sheet(QStringLiteral(":/img/detail.png"));
    ui->label->setPixmap(sheet);
    if (!sheet.isNull()) {
        ui->label->resize(sheet.size());
        resize(sheet.size());
        // Places the close button 5 pixels in from the picture's top-right corner.
        ui->btn_close->move(sheet.width() - ui->btn_close->width() - 5, 5);
    }
}

InfoDialog::~InfoDialog()
{
    delete ui;
}

void InfoDialog::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        close();
}

void InfoDialog::onBtnCloseReleased()
{
    close();
}
