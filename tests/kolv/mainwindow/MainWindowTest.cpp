// The main window over a stand-in worker: single review, filing, saving, message boxes, editions.
#include "WindowTestUtil.h"

#include "HistoryDB.h"
#include "InfoDialog.h"
#include "TaskCounter.h"
#include "kolv/Config/AppConfig.h"

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

namespace {

using KolvMainWindow = WindowTest;

// A null pixmap means the label shows only its text.
bool hasPixmap(QLabel *label)
{
    return !label->pixmap(Qt::ReturnByValue).isNull();
}

} // namespace

TEST_F(KolvMainWindow, PassedSingleReviewIsFiledShownAndSaved)
{
    const QString photo = photos + "/a.png";
    ASSERT_TRUE(makePhoto(photo, Qt::red));
    // An older img.jpg is placed in the image folder first, so the test can see it replaced.
    ASSERT_TRUE(writeText(imgDir + "/img.jpg", "an earlier result"));
    open();

    // The start controls stay disabled while the review is under way.
    QList<bool> enabledDuring;
    // Records the enabled states at the moment the request is emitted, that is, while the review
    // is under way.
    QObject::connect(win.get(), &MainWindow::requestPhotoReview, [this, &enabledDuring](const StReq_PhotoReview &) {
        enabledDuring << child<QPushButton>("btn_doOne")->isEnabled() << child<QPushButton>("btn_doMany")->isEnabled()
                      << child<QWidget>("switch_stack")->isEnabled();
    });
    EXPECT_FALSE(child<QPushButton>("btn_save")->isEnabled());
    // The answerer gives this path to the next file dialog.
    answerer.fileAnswers = QStringList{photo};
    child<QPushButton>("btn_doOne")->click();

    EXPECT_EQ(enabledDuring, QList<bool>({false, false, false}));
    EXPECT_EQ(answerer.dialogTitles, QStringList({"选择审核图片"}));
    EXPECT_EQ(answerer.dialogFilters, QStringList({"图片(*.png *.jpg *.jpeg)"}));
    // The worker's output moved to img.jpg over the earlier one; nothing else is left in the image folder.
    EXPECT_EQ(readAll(imgDir + "/img.jpg"), readAll(photo));
    EXPECT_EQ(names(imgDir), QStringList({"img.jpg"}));
    // The operator's photo itself stays where it was.
    EXPECT_TRUE(QFileInfo::exists(photo));
    EXPECT_TRUE(hasPixmap(child<QLabel>("pic_1")));
    EXPECT_TRUE(hasPixmap(child<QLabel>("pic_2")));
    EXPECT_TRUE(child<QPushButton>("btn_doOne")->isEnabled());
    EXPECT_TRUE(child<QPushButton>("btn_save")->isEnabled());
    EXPECT_FALSE(child<QPushButton>("btn_dir")->isEnabled());

    // Saving copies the shown result to the path the answerer gives the save dialog.
    const QString saved = root + "/saved.jpg";
    answerer.fileAnswers = QStringList{saved};
    child<QPushButton>("btn_save")->click();
    EXPECT_EQ(answerer.dialogTitles.value(1), "保存图片");
    EXPECT_EQ(answerer.dialogFilters.value(1), "图片(*.jpg)");
    EXPECT_EQ(readAll(saved), readAll(photo));

    // A failed review since: save has nothing to save and asks nothing.
    ASSERT_TRUE(makePhoto(photos + "/b.png"));
    ASSERT_TRUE(writeText(photos + "/b.png.detail", "闭眼"));
    win->doOne(photos + "/b.png");
    child<QPushButton>("btn_save")->click();
    // Still two dialogs in total: after a failed review, save opens no file dialog.
    EXPECT_EQ(answerer.dialogTitles.size(), 2);
}

// A save that cannot copy says so, and writes nothing.
TEST_F(KolvMainWindow, SaveThatCannotCopySaysSo)
{
    struct Case {
        const char *what;
        bool resultGone;    // the result was removed since it was shown
        const char *target; // below the test's folder
    };
    const Case cases[] = {
        {"result removed since", true, "saved.jpg"},
        {"folder of the chosen path missing", false, "none/saved.jpg"},
    };
    const QString photo = photos + "/a.png";
    ASSERT_TRUE(makePhoto(photo, Qt::red));
    open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        answerer.boxes.clear();
        // doOne runs between setBusy(true) and setBusy(false); the second call re-enables the
        // controls, and the save click below needs the save button enabled.
        win->setBusy(true);
        win->doOne(photo);
        win->setBusy(false);
        ASSERT_TRUE(child<QPushButton>("btn_save")->isEnabled());
        if (c.resultGone) {
            ASSERT_TRUE(QFile::remove(imgDir + "/img.jpg"));
        }
        const QString target = root + "/" + c.target;
        answerer.fileAnswers = QStringList{target};
        child<QPushButton>("btn_save")->click();
        ASSERT_EQ(answerer.boxes.size(), 1);
        EXPECT_EQ(answerer.boxes[0].title, "错误");
        EXPECT_EQ(answerer.boxes[0].text, "照片保存失败：" + target);
        EXPECT_FALSE(QFileInfo::exists(target));
        // No file whose name contains ".save-" may be left in the test folder after the failed
        // copy.
        EXPECT_EQ(names(root).filter(".save-"), QStringList());
        // The failed save leaves the window open, whereas showError closes it (see
        // MessageBoxesAreModalParentlessAndAnswered).
        EXPECT_TRUE(win->isVisible());
    }
}

TEST_F(KolvMainWindow, RequestCarriesKeyAndSettings)
{
    struct Row {
        const char *color;
        int noGlass, stretch, skipVerify, saveTemp;
    };
    // The two rows set every flag once on and once off.
    const Row rows[] = {{"#FFFFFF", 1, 1, 0, 0}, {"#1478BE", 0, 0, 1, 1}};
    const QString photo = photos + "/a.jpg";
    ASSERT_TRUE(makePhoto(photo));
    open();
    QList<StReq_PhotoReview> sent;
    QObject::connect(win.get(), &MainWindow::requestPhotoReview, [&sent](const StReq_PhotoReview &r) { sent << r; });

    for (const Row &row : rows) {
        CAppConfig &cfg = CAppConfig::instance();
        cfg.set("Bg/Color", QString(row.color));
        cfg.set("Face/NoGlass", row.noGlass);
        cfg.set("Review/StretchEnable", row.stretch);
        cfg.set("Review/SkipVerifyEnable", row.skipVerify);
        cfg.set("Review/SaveTempImageEnable", row.saveTemp);
        // Key check: fixed-width yyyyMMddhhmmss strings sort like the times they stand for. Digits
        // taken after "kolv" must therefore lie between the timestamps taken before and after
        // doOne; for example "20240101120000" falls between "20240101115959" and "20240101120001".
        const QString before = QDateTime::currentDateTime().toString("yyyyMMddhhmmss");
        win->doOne(photo);
        const QString after = QDateTime::currentDateTime().toString("yyyyMMddhhmmss");
        ASSERT_FALSE(sent.isEmpty());
        const StReq_PhotoReview req = sent.takeLast();
        SCOPED_TRACE(row.color);
        EXPECT_EQ(req.type, "PhotoReview");
        ASSERT_TRUE(QRegularExpression("^kolv[0-9]{14}$").match(req.key).hasMatch()) << req.key.toStdString();
        EXPECT_GE(req.key.mid(4), before);
        EXPECT_LE(req.key.mid(4), after);
        EXPECT_EQ(req.data.img, photo);
        EXPECT_TRUE(req.data.detail);
        EXPECT_EQ(req.data.bgColor, row.color);
        // glasses follows Face/NoGlass directly: NoGlass 1 gives true.
        EXPECT_EQ(req.data.glasses, row.noGlass != 0);
        EXPECT_EQ(req.data.stretch, row.stretch != 0);
        EXPECT_EQ(req.data.skipValidate, row.skipVerify != 0);
        EXPECT_EQ(req.data.bBoxTmp, row.saveTemp != 0);
        EXPECT_FALSE(req.data.bSkipSegForce);
    }
    // What went over the socket is the same request.
    EXPECT_EQ(stubRequests(), QStringList({photo, photo}));
}

TEST_F(KolvMainWindow, FailedSingleReviewShowsReasonsAndWritesNothing)
{
    struct Row {
        const char *file;
        const char *detail; // nullptr: the photo is missing
        const char *shown;
        bool bare = false; // the worker failed inside: its reply names no photo and no reason
    };
    // Shown reasons come from the .detail text split at commas, with empty parts dropped, so
    // ",闭眼," shows a single reason line. A missing photo, and a worker that fails inside
    // (".crash"), each show a fixed reason.
    const Row rows[] = {
        {"x.y.png", "闭眼,嘴巴张开", "x.y.png\n-- 审核失败 --\n-- 闭眼 --\n-- 嘴巴张开 --"},
        {"c.png", ",闭眼,", "c.png\n-- 审核失败 --\n-- 闭眼 --"},
        {"gone.png", nullptr, "gone.png\n-- 审核失败 --\n-- 文件不存在 --"},
        {"boom.png", "", "boom.png\n-- 审核失败 --\n-- 内部错误：图片生成失败 --", true},
    };
    open();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file);
        const QString photo = photos + "/" + row.file;
        if (row.detail) {
            ASSERT_TRUE(makePhoto(photo));
            ASSERT_TRUE(writeText(photo + (row.bare ? ".crash" : ".detail"), row.detail));
        }
        // An earlier img.png is written every round. After a failed review the image folder must
        // be empty, so that earlier result is removed each time.
        ASSERT_TRUE(writeText(imgDir + "/img.png", "an earlier result"));
        win->doOne(photo);
        EXPECT_EQ(child<QLabel>("pic_2")->text(), QString::fromUtf8(row.shown));
        EXPECT_TRUE(names(imgDir).isEmpty()) << names(imgDir).join(' ').toStdString();
        // The photo survives the review exactly when it existed before.
        EXPECT_EQ(QFileInfo::exists(photo), row.detail != nullptr);
    }
    EXPECT_FALSE(child<QPushButton>("btn_save")->isEnabled());
}

TEST_F(KolvMainWindow, OperatorsPhotoInTheTargetPlaceIsKept)
{
    open();
    // Fails, and is itself img.png: it must not be removed as an earlier result.
    const QString failing = imgDir + "/img.png";
    ASSERT_TRUE(makePhoto(failing));
    ASSERT_TRUE(writeText(failing + ".detail", "闭眼"));
    const QByteArray failingBytes = readAll(failing);
    win->doOne(failing);
    EXPECT_EQ(readAll(failing), failingBytes);

    // Passes, and is itself img.jpg: it stays, the result keeps its own name and can be saved.
    const QString passing = imgDir + "/img.jpg";
    ASSERT_TRUE(makePhoto(passing, Qt::blue));
    const QByteArray passingBytes = readAll(passing);
    QString key;
    // Captures the request key. When the photo already occupies img.jpg, the result is stored as
    // "<key>.jpg" instead.
    QObject::connect(win.get(), &MainWindow::requestPhotoReview, [&key](const StReq_PhotoReview &r) { key = r.key; });
    win->doOne(passing);
    EXPECT_EQ(readAll(passing), passingBytes);
    EXPECT_TRUE(QFileInfo::exists(imgDir + "/" + key + ".jpg"));
    EXPECT_TRUE(hasPixmap(child<QLabel>("pic_2")));
    win->setBusy(false);
    EXPECT_TRUE(child<QPushButton>("btn_save")->isEnabled());
}

TEST_F(KolvMainWindow, MessageBoxesAreModalParentlessAndAnswered)
{
    open();
    win->showTip("tip text");
    ASSERT_EQ(answerer.boxes.size(), 1);
    EXPECT_EQ(answerer.boxes[0].icon, QMessageBox::Information);
    EXPECT_EQ(answerer.boxes[0].title, "提示");
    EXPECT_EQ(answerer.boxes[0].text, "tip text");
    EXPECT_EQ(answerer.boxes[0].buttons, QStringList({"确定"}));

    // The answerer clicks the first answer on the first question and the second answer on the
    // second; showQuestion returns true only for the first.
    answerer.boxAnswers = QStringList{"是", "否"};
    EXPECT_TRUE(win->showQuestion("q1"));
    EXPECT_FALSE(win->showQuestion("q2"));
    ASSERT_EQ(answerer.boxes.size(), 3);
    EXPECT_EQ(answerer.boxes[1].icon, QMessageBox::Question);
    EXPECT_EQ(answerer.boxes[1].title, "提示");
    QStringList buttons = answerer.boxes[1].buttons;
    // Sorted because QMessageBox lays its buttons out in an order that depends on the platform.
    buttons.sort();
    EXPECT_EQ(buttons, QStringList({"否", "是"}));

    EXPECT_TRUE(win->isVisible());
    win->showError("error text");
    ASSERT_EQ(answerer.boxes.size(), 4);
    EXPECT_EQ(answerer.boxes[3].icon, QMessageBox::Critical);
    EXPECT_EQ(answerer.boxes[3].title, "错误");
    EXPECT_EQ(answerer.boxes[3].buttons, QStringList({"确定"}));
    // After an error box the window closes.
    EXPECT_FALSE(win->isVisible());

    // Each of the four boxes must have had no parent and been modal.
    for (const Answerer::Box &box : answerer.boxes) {
        EXPECT_TRUE(box.parentless);
        EXPECT_TRUE(box.modal);
    }
}

TEST_F(KolvMainWindow, PicturesOpenTheGuidanceDialog)
{
    open();
    auto *info = win->findChild<InfoDialog *>();
    ASSERT_NE(info, nullptr);
    // The dialog takes the size of the guidance picture, and the close button sits 5 pixels from
    // the top-right corner. For the 1016-pixel-wide picture and a 24-pixel button, x = 1016 - 24 -
    // 5 = 987.
    const QSize sheet = QPixmap(":/img/detail.png").size();
    ASSERT_FALSE(sheet.isEmpty());
    EXPECT_EQ(info->size(), sheet);
    auto *close = info->findChild<QToolButton *>("btn_close");
    EXPECT_EQ(close->pos(), QPoint(sheet.width() - close->width() - 5, 5));
    EXPECT_FALSE(info->isVisible());

    // Any button's release on either picture opens it; the picture still sees the event.
    int released = 0;
    struct Spy : QObject {
        int *count;
        // Counts releases and returns false, so every event still reaches the label.
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::MouseButtonRelease)
                ++*count;
            return false;
        }
    } spy;
    spy.count = &released;
    QLabel *pic1 = child<QLabel>("pic_1");
    pic1->installEventFilter(&spy);
    QTest::mouseRelease(pic1, Qt::RightButton);
    EXPECT_TRUE(info->isVisible());
    EXPECT_EQ(released, 1);

    // A right double-click leaves the dialog open; only a left double-click closes it.
    QTest::mouseDClick(info, Qt::RightButton);
    EXPECT_TRUE(info->isVisible());
    QTest::mouseDClick(info, Qt::LeftButton);
    EXPECT_FALSE(info->isVisible());

    // A left release on the second picture opens it as well. The close button and btn_info then
    // close and reopen it.
    QTest::mouseRelease(child<QLabel>("pic_2"), Qt::LeftButton);
    EXPECT_TRUE(info->isVisible());
    close->click();
    EXPECT_FALSE(info->isVisible());
    child<QPushButton>("btn_info")->click();
    EXPECT_TRUE(info->isVisible());
}

TEST_F(KolvMainWindow, EditionsFollowTheSwitches)
{
    struct Row {
        bool multi;
        int switchLabel;
        int switchDefault;
        const char *title;
        bool switchShown;
        bool labelShown;
        int page;
    };
    // IsMulti chooses the title. In the single edition the switch and its label are hidden and
    // page 0 shows. In the multi edition the switch shows, SwitchLabelEnable=1 also shows the
    // label, and SwitchDefault picks the page: 1 gives page 1 and 0 gives page 0.
    const Row rows[] = {
        {false, 1, 1, "照片合规处理客户端", false, false, 0},
        {true, 0, 1, "照片合规批量处理客户端", true, false, 1},
        {true, 1, 0, "照片合规批量处理客户端", true, true, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.title + std::to_string(row.switchDefault));
        qApp->setProperty("IsMulti", row.multi);
        CAppConfig::instance().set("Ui/SwitchLabelEnable", row.switchLabel);
        CAppConfig::instance().set("Ui/SwitchDefault", row.switchDefault);
        open();
        EXPECT_EQ(win->windowTitle(), row.title);
        EXPECT_EQ(child<QWidget>("switch_stack")->isVisible(), row.switchShown);
        EXPECT_EQ(child<QWidget>("lb_switch")->isVisible(), row.labelShown);
        EXPECT_EQ(child<QStackedWidget>("stack")->currentIndex(), row.page);
        EXPECT_FALSE(child<QWidget>("lb_conn")->isVisible());
        // The version line ends with two spaces, "V " and the application's version.
        EXPECT_TRUE(child<QLabel>("lb_version")->text().endsWith("  V " + QCoreApplication::applicationVersion()));
        EXPECT_TRUE(child<QLabel>("lb_info")->text().startsWith("<p style='line-height:120%'>原照片建议"));
        EXPECT_TRUE(child<QLabel>("lb_info")->text().contains("照片清晰。<br/>通过审核"));
        EXPECT_TRUE(hasPixmap(child<QLabel>("icon")));
        EXPECT_TRUE(answerer.boxes.isEmpty());
        // The window is closed, so each row opens a fresh one under its own settings.
        closeWindow();
    }
}

TEST_F(KolvMainWindow, AreaOneWithoutNetworkStaysBusyAndAsksNothing)
{
    // An unfinished task waits in the history: the failed check comes first and ends the start.
    {
        // A focused task is placed in the history before the window opens. It still asks nothing,
        // because the network check fails first.
        HistoryDB history;
        ASSERT_TRUE(history.isOpen());
        HistoryDB::TaskInfo task;
        task.id = HistoryDB::newId();
        task.name = "1700000000";
        task.workpath = photos;
        history.add(task);
        history.focus(task.id);
    }
    qApp->setProperty("IsMulti", true);
    CAppConfig::instance().set("App/Area", 1);
    // Points the check at loopback port 1, where the test expects no server to answer.
    CAppConfig::instance().set("App/VerifyHost", QString("127.0.0.1:1"));
    open();
    EXPECT_EQ(child<QLabel>("lb_conn")->text(), "网络未连接");
    EXPECT_TRUE(child<QLabel>("lb_conn")->isVisible());
    for (const char *name : {"btn_doOne", "btn_doMany", "btn_save", "btn_dir", "switch_stack"})
        EXPECT_FALSE(child<QWidget>(name)->isEnabled()) << name;
    // The condition never holds, so this waits the full 300 ms, giving any late message box time
    // to appear.
    waitFor([] { return false; }, 300);
    EXPECT_TRUE(answerer.boxes.isEmpty());
    EXPECT_TRUE(child<QLabel>("lb_version")->text().contains("地区版"));
}

TEST_F(KolvMainWindow, UnreachableWorkerEndsWithTheErrorBox)
{
    // The worker path does not exist, so starting the worker fails.
    open(root + "/no-such-worker");
    // Bounded by kNeverMs, so a missing error box fails the check instead of hanging the test.
    ASSERT_TRUE(waitFor([this] { return !answerer.boxes.isEmpty(); }, kolvtest::kNeverMs));
    EXPECT_EQ(answerer.boxes[0].title, "错误");
    EXPECT_EQ(answerer.boxes[0].text, "计算核心初始化失败，请联系管理员");
    EXPECT_FALSE(win->isVisible());
}

TEST_F(KolvMainWindow, ShownWindowHasTheFormsSize)
{
    // The style sheet's fonts ask for more height than the form gives on this platform.
    qApp->setStyleSheet(QStringLiteral("file:///:/qss/kolv.qss"));
    open();
    QCoreApplication::processEvents();
    // Even with the sheet's fonts applied, the shown window keeps the form's 700x462.
    EXPECT_EQ(win->size(), QSize(700, 462));
    qApp->setStyleSheet(QString());
}
