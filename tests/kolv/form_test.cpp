// The main-window form, the style sheet over it, the information dialog's form and the resources.
#include "CFrameless.h"
#include "CTabBar.h"
#include "CTabButton.h"
#include "ui_InfoDialog.h"
#include "ui_MainWindow.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QImage>
#include <QMainWindow>
#include <QResource>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTest>
#include <QTextStream>

#include <gtest/gtest.h>

namespace {

// Stands in for the console's window: the style sheet addresses the type by the name MainWindow.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    // frameless is initialized as a member before this body runs, so attach() is called before
    // setupUi builds the form.
    MainWindow()
    {
        frameless->attach(this);
        ui.setupUi(this);
    }
    Ui::MainWindow ui;
    // Parented to the window, which deletes it with the window.
    CFrameless *frameless = new CFrameless(this);
};

// img is a grab of the whole window, so the point is mapped from w's coordinates to the window's.
// Point (0,5) in pic_1, for example, becomes pic_1's offset in the window plus (0,5).
QColor at(const QImage &img, QWidget *w, QPoint local)
{
    return img.pixelColor(w->mapTo(w->window(), local));
}

} // namespace

TEST(KolvForm, NamedWidgetsHaveTheirClassesAndSizes)
{
    MainWindow win;
    struct Row {
        const char *name;
        const char *cls;
        QSize fixed; // empty: not fixed
    };
    // className() gives the most derived class, so a widget built as a plain base class instead of
    // CTabBar or CTabButton fails the check.
    const Row rows[] = {
        {"centralwidget", "QWidget", {}},      {"titleBar", "QFrame", {}},
        {"icon", "QLabel", {}},                {"lb_conn", "QLabel", {}},
        {"btn_close", "QToolButton", {}},      {"frame_1", "QFrame", {}},
        {"pic_1", "QLabel", {180, 240}},       {"title_1", "QLabel", {}},
        {"frame_2", "QFrame", {}},             {"pic_2", "QLabel", {180, 240}},
        {"title_2", "QLabel", {}},             {"lb_switch", "QLabel", {}},
        {"switch_stack", "CTabBar", {48, 20}}, {"switch_left", "CTabButton", {}},
        {"switch_right", "CTabButton", {}},    {"stack", "QStackedWidget", {}},
        {"Page1", "QWidget", {}},              {"Page2", "QWidget", {}},
        {"btn_doOne", "QPushButton", {193, 60}}, {"btn_save", "QPushButton", {193, 60}},
        {"btn_quit", "QPushButton", {193, 60}},  {"btn_doMany", "QPushButton", {193, 60}},
        {"btn_dir", "QPushButton", {193, 60}},   {"btn_quit_2", "QPushButton", {193, 60}},
        {"lb_msg", "QLabel", {}},              {"frame_info", "QFrame", {}},
        {"lb_info", "QLabel", {}},             {"btn_info", "QPushButton", {}},
        {"lb_version", "QLabel", {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        auto *w = win.findChild<QWidget *>(QString::fromLatin1(r.name));
        ASSERT_NE(w, nullptr);
        EXPECT_STREQ(w->metaObject()->className(), r.cls);
        // A default QSize is (-1,-1), which is invalid, so rows whose size is left free skip the
        // size check.
        if (r.fixed.isValid()) {
            EXPECT_EQ(w->minimumSize(), r.fixed);
            EXPECT_EQ(w->maximumSize(), r.fixed);
        }
    }
    EXPECT_EQ(win.objectName(), QStringLiteral("MainWindow"));
    EXPECT_EQ(win.size(), QSize(700, 462));
    // The switch buttons sit inside the tab bar, and the batch buttons live on the second stack
    // page.
    EXPECT_EQ(win.ui.switch_left->parentWidget(), win.ui.switch_stack);
    EXPECT_EQ(win.ui.btn_doMany->parentWidget(), win.ui.stack->widget(1));
}

TEST(KolvForm, TextsAndIcons)
{
    MainWindow win;
    const auto &ui = win.ui;
    EXPECT_EQ(win.windowTitle(), QStringLiteral("MainWindow"));
    EXPECT_EQ(ui.lb_conn->text(), QStringLiteral("正在连接网络..."));
    EXPECT_EQ(ui.btn_close->toolTip(), QStringLiteral("退出"));
    EXPECT_EQ(ui.pic_1->text(), QStringLiteral("原照片\n显示区域"));
    EXPECT_EQ(ui.title_1->text(), QStringLiteral("原照片"));
    EXPECT_EQ(ui.pic_2->text(), QStringLiteral("审核通过照片\n显示区域"));
    EXPECT_EQ(ui.title_2->text(), QStringLiteral("输出照片"));
    EXPECT_EQ(ui.lb_switch->text(), QStringLiteral("文件夹批量处理"));
    EXPECT_TRUE(ui.lb_msg->text().isEmpty());
    EXPECT_TRUE(ui.lb_info->text().isEmpty());
    EXPECT_EQ(ui.btn_info->toolTip(), QStringLiteral("详细信息"));
    EXPECT_EQ(ui.lb_version->text(), QStringLiteral("V 1.0.0"));
    // These buttons show only an icon; a null icon means the form names an image that the
    // resources lack.
    for (QAbstractButton *b : {static_cast<QAbstractButton *>(ui.btn_doOne), static_cast<QAbstractButton *>(ui.btn_info),
                               static_cast<QAbstractButton *>(ui.btn_close)}) {
        SCOPED_TRACE(b->objectName().toStdString());
        EXPECT_TRUE(b->text().isEmpty());
        EXPECT_FALSE(b->icon().isNull()) << "icon resource missing";
    }
    // The icon fills the button's fixed 193x60 size.
    EXPECT_EQ(ui.btn_doOne->iconSize(), QSize(193, 60));
    EXPECT_EQ(ui.btn_info->iconSize(), QSize(94, 19));
    EXPECT_TRUE(ui.btn_info->isFlat());
    EXPECT_TRUE(ui.btn_close->autoRaise());
}

TEST(KolvForm, GeometryHoldsWhenTheWindowGrows)
{
    MainWindow win;
    win.show();
    // The window grows well beyond the form's 700x462, and the fixed-height parts must keep their
    // heights.
    win.resize(1200, 700);
    QCoreApplication::processEvents();
    EXPECT_EQ(win.ui.titleBar->height(), 60);
    EXPECT_LE(win.ui.icon->width(), 360);
    EXPECT_LE(win.ui.icon->height(), 60);
    EXPECT_EQ(win.ui.lb_version->height(), 30);
    // A picture of any aspect is stretched over the fixed slot.
    win.ui.pic_1->setPixmap(QPixmap(600, 100));
    QCoreApplication::processEvents();
    // The slot keeps its fixed 180x240 and scales the 600x100 pixmap into it rather than resizing
    // to it.
    EXPECT_EQ(win.ui.pic_1->size(), QSize(180, 240));
    EXPECT_TRUE(win.ui.pic_1->hasScaledContents());
}

TEST(KolvForm, StackPagesAndSwitch)
{
    MainWindow win;
    win.show();
    QCoreApplication::processEvents();
    const auto &ui = win.ui;
    // The first page shows at start, and widgets on the hidden page report isVisible() false.
    EXPECT_EQ(ui.stack->currentIndex(), 0);
    EXPECT_TRUE(ui.btn_doOne->isVisible());
    EXPECT_FALSE(ui.btn_doMany->isVisible());
    // The bar found both buttons of its layout and selected the left one.
    EXPECT_EQ(ui.switch_stack->count(), 2);
    EXPECT_EQ(ui.switch_stack->currentIndex(), 0);
    EXPECT_TRUE(ui.switch_left->isChecked());
    // clicked carries the button's index, so clicking switch_right (index 1) turns the stack to
    // page 1.
    QObject::connect(ui.switch_stack, &CTabBar::clicked, ui.stack, &QStackedWidget::setCurrentIndex);
    QTest::mouseClick(ui.switch_right, Qt::LeftButton);
    EXPECT_EQ(ui.stack->currentIndex(), 1);
    // Only the buttons of the current page are visible.
    for (QWidget *w : {ui.btn_doMany, ui.btn_dir, ui.btn_quit_2})
        EXPECT_TRUE(w->isVisible());
    for (QWidget *w : {ui.btn_doOne, ui.btn_save, ui.btn_quit})
        EXPECT_FALSE(w->isVisible());
}

TEST(KolvForm, StyleSheetColoursTheGrabbedWindow)
{
    qApp->setStyleSheet(QStringLiteral("file:///:/qss/kolv.qss"));
    MainWindow win;
    // A widget of the same name outside the main window stays unstyled.
    QFrame outside;
    outside.setObjectName(QStringLiteral("titleBar"));
    outside.resize(40, 40);
    // A pixmap is set so the icon area is drawn.
    win.ui.icon->setPixmap(QPixmap(QStringLiteral(":/img/logo2.png")));
    win.show();
    outside.show();
    QCoreApplication::processEvents();
    const auto &ui = win.ui;

    // grab() renders the window into a pixmap. When KOLV_TEST_SCREENSHOT is set, it names a file
    // the image is also saved to.
    QImage img = win.grab().toImage();
    if (!qEnvironmentVariableIsEmpty("KOLV_TEST_SCREENSHOT"))
        img.save(qEnvironmentVariable("KOLV_TEST_SCREENSHOT"));
    const QColor blue(0x00, 0x7a, 0xcc), grey(0xdf, 0xdf, 0xdf);
    struct Probe {
        const char *what;
        QWidget *w;
        QPoint p;
        QColor want;
    };
    // Each border is probed both on itself and one pixel inside, so border and fill colours are
    // told apart; on frame_1, for example, x=0 is the border and x=1 the fill.
    const QList<Probe> probes = {
        {"window edge", &win, {0, 200}, blue},
        {"central fill", ui.lb_msg, {5, 15}, Qt::white},
        {"title bar", ui.titleBar, {ui.titleBar->width() / 2, 55}, blue},
        {"photo frame", ui.frame_1, {1, 120}, QColor(0xab, 0xbe, 0xdc)},
        {"photo frame border", ui.frame_1, {0, 120}, QColor(0x3d, 0x9b, 0xf5)},
        {"photo slot", ui.pic_1, {5, 5}, Qt::white},
        {"photo slot border", ui.pic_1, {0, 5}, QColor(0x3d, 0x9b, 0xf5)},
        {"hint strip", ui.frame_info, {3, 3}, QColor(0x7c, 0x99, 0xc3)},
        {"version line", ui.lb_version, {3, 15}, blue},
        {"switch bar border", ui.switch_stack, {0, 10}, QColor(0x3d, 0x9b, 0xf5)},
        {"switch bar", ui.switch_stack, {1, 10}, grey},
        {"selected switch", ui.switch_left, {4, 6}, blue},
        {"other switch", ui.switch_right, {4, 6}, grey},
    };
    for (const Probe &pr : probes)
        EXPECT_EQ(at(img, pr.w, pr.p), pr.want) << pr.what;
    EXPECT_NE(outside.grab().toImage().pixelColor(20, 20), blue) << "the sheet styles the main window only";

    // Selecting the other switch button re-polishes both: the blue moves across.
    QTest::mouseClick(ui.switch_right, Qt::LeftButton);
    // The window is grabbed again after the click, since the earlier image shows the old
    // selection.
    img = win.grab().toImage();
    EXPECT_EQ(at(img, ui.switch_right, {4, 6}), blue);
    EXPECT_EQ(at(img, ui.switch_left, {4, 6}), grey);

    // Chinese texts render with a CJK font (the label shows ink, not empty boxes only).
    EXPECT_TRUE(QFontMetrics(ui.lb_switch->font()).inFont(QChar(0x6587))) << "no CJK font for 文";
    qApp->setStyleSheet(QString());
}

TEST(KolvForm, InfoDialogForm)
{
    // The generated form is set up on a plain QDialog, so only the form's own settings are checked
    // here.
    QDialog dlg;
    Ui::InfoDialog ui;
    ui.setupUi(&dlg);
    EXPECT_EQ(dlg.objectName(), QStringLiteral("InfoDialog"));
    EXPECT_EQ(dlg.size(), QSize(400, 300));
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("详细信息"));
    EXPECT_EQ(dlg.toolTip(), QStringLiteral("双击关闭"));
    EXPECT_EQ(ui.label->geometry(), QRect(0, 0, 400, 300));
    // The close button has a fixed 24x24 size, with its minimum and maximum both pinned below.
    EXPECT_EQ(ui.btn_close->geometry(), QRect(370, 5, 24, 24));
    EXPECT_EQ(ui.btn_close->minimumSize(), QSize(24, 24));
    EXPECT_EQ(ui.btn_close->maximumSize(), QSize(24, 24));
    EXPECT_EQ(ui.btn_close->toolTip(), QStringLiteral("关闭"));
    EXPECT_TRUE(ui.btn_close->autoRaise());
    EXPECT_FALSE(ui.btn_close->icon().isNull());
}

TEST(KolvResources, PicturesAndStyleSheet)
{
    struct Row {
        const char *path;
        QSize pixels;
        bool palette;
    };
    // Expected pixel size of each picture, and whether it must be palette-indexed (detail.png
    // only) or carry an alpha channel.
    const Row rows[] = {
        {":/img/logo.png", {511, 85}, false},   {":/img/logo2.png", {511, 85}, false},
        {":/img/open.png", {193, 60}, false},   {":/img/save.png", {193, 60}, false},
        {":/img/quit.png", {193, 60}, false},   {":/img/result.png", {193, 60}, false},
        {":/img/info.png", {94, 19}, false},    {":/img/close.png", {10, 10}, false},
        {":/img/detail.png", {1016, 649}, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        QResource res(QString::fromLatin1(r.path));
        ASSERT_TRUE(res.isValid());
        EXPECT_EQ(res.compressionAlgorithm(), QResource::NoCompression);
        QImage img(QString::fromLatin1(r.path));
        ASSERT_FALSE(img.isNull());
        EXPECT_EQ(img.size(), r.pixels);
        if (r.palette)
            EXPECT_EQ(img.format(), QImage::Format_Indexed8);
        else
            EXPECT_TRUE(img.hasAlphaChannel());
    }
    // The style sheet and the three SQL scripts must carry a byte-order mark and CR LF line ends.
    for (const char *path : {":/qss/kolv.qss", ":/sql/c0.sql", ":/sql/c1.sql", ":/sql/u1.sql"}) {
        SCOPED_TRACE(path);
        QResource res(QString::fromLatin1(path));
        ASSERT_TRUE(res.isValid());
        EXPECT_EQ(res.compressionAlgorithm(), QResource::NoCompression);
        QFile f(QString::fromLatin1(path));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF")) << "UTF-8 byte-order mark";
        // Every LF must belong to a CR LF pair; equal counts mean no bare LF remains.
        EXPECT_EQ(bytes.count("\n"), bytes.count("\r\n")) << "CR LF line ends";
    }
}

namespace {

// Runs a script as the task history does: split at ';', empty parts skipped.
QStringList runScript(QSqlDatabase &db, const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {QStringLiteral("cannot open ") + path};
    QTextStream in(&f);
    // The scripts are decoded as UTF-8.
    in.setCodec("UTF-8");
    QStringList errors;
    // Every ';' ends a part, including one inside a quoted literal. A script run this way must
    // therefore keep semicolons out of its literals.
    for (const QString &part : in.readAll().split(QLatin1Char(';'))) {
        if (part.trimmed().isEmpty())
            continue;
        QSqlQuery q(db);
        // Errors are collected rather than stopping the run, so one failure does not hide the
        // next. An empty list means every part ran.
        if (!q.exec(part))
            errors << q.lastError().text();
    }
    return errors;
}

QStringList columns(QSqlDatabase &db, const QString &table)
{
    QStringList out;
    // record() lists the columns in table order and returns an empty record for a missing table,
    // which gives an empty list.
    const QSqlRecord rec = db.record(table);
    for (int i = 0; i < rec.count(); ++i)
        out << rec.fieldName(i);
    return out;
}

} // namespace

TEST(KolvResources, SqlScriptsBuildAndUpgradeTheHistory)
{
    // Columns of the current History table, in order.
    const QStringList v1 = {"id", "name", "workpath", "createtime", "startcount", "listfile", "sourcetype"};
    {
        // Each block uses its own in-memory database under its own connection name, so each script
        // starts from an empty database.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("c1"));
        db.setDatabaseName(QStringLiteral(":memory:"));
        ASSERT_TRUE(db.open());
        EXPECT_EQ(runScript(db, QStringLiteral(":/sql/c1.sql")), QStringList());
        EXPECT_EQ(columns(db, QStringLiteral("History")), v1);
        QSqlQuery q(QStringLiteral("SELECT name,val FROM `Base` ORDER BY name"), db);
        QStringList rows;
        while (q.next())
            rows << q.value(0).toString() + "=" + q.value(1).toString();
        // c1 seeds Base with an empty focus and version 1.
        EXPECT_EQ(rows, (QStringList{"focus=", "version=1"}));
        db.close();
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("u1"));
        db.setDatabaseName(QStringLiteral(":memory:"));
        ASSERT_TRUE(db.open());
        EXPECT_EQ(runScript(db, QStringLiteral(":/sql/c0.sql")), QStringList());
        // c0 builds the older schema: the first five History columns and a separate Focus table.
        EXPECT_EQ(columns(db, QStringLiteral("History")), v1.mid(0, 5));
        EXPECT_EQ(columns(db, QStringLiteral("Focus")), (QStringList{"id", "taskid"}));
        // A task and its Focus row are inserted first, so u1 upgrades existing data and not just
        // empty tables.
        QSqlQuery(QStringLiteral("INSERT INTO `History`(id,name) VALUES('a','1')"), db);
        QSqlQuery(QStringLiteral("INSERT INTO `Focus`(taskid) VALUES('a')"), db);
        EXPECT_EQ(runScript(db, QStringLiteral(":/sql/u1.sql")), QStringList());
        EXPECT_EQ(columns(db, QStringLiteral("History")), v1);
        EXPECT_FALSE(db.tables().contains(QStringLiteral("Focus")));
        // After the upgrade the existing row has an empty listfile and sourcetype 0, Focus is
        // gone, and the focus value in Base is empty.
        QSqlQuery q(QStringLiteral("SELECT listfile,sourcetype FROM `History` WHERE id='a'"), db);
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toString(), QString());
        EXPECT_EQ(q.value(1).toInt(), 0);
        QSqlQuery v(QStringLiteral("SELECT val FROM `Base` WHERE name='focus'"), db);
        ASSERT_TRUE(v.next());
        EXPECT_EQ(v.value(0).toString(), QString());
        db.close();
    }
}

#include "form_test.moc"
