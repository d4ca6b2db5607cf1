// The main window over the real worker, when the worker and its models are built.
#include "CiSkip.h"
#include "WindowTestUtil.h"

#include <QApplication>
#include <QLabel>
#include <QStandardPaths>

namespace {

// Runs the window over the real worker binary; SetUp checks that the worker and both model files
// exist before anything starts.
class KolvMainWindowReal : public WindowTest
{
protected:
    void SetUp() override
    {
        // The base SetUp runs first, so root, photos and outRoot exist before ImgDir is replaced.
        WindowTest::SetUp();
        const QString bin = QStringLiteral(KOLV_TEST_BIN_DIR);
        worker = bin + "/grell";
        // If any piece is missing, KOLV_SKIP_OUTSIDE_CI gets a message naming the folder.
        if (!QFileInfo(worker).isExecutable() || !QFileInfo::exists(bin + "/model/facekit/facekit-model.bin")
            || !QFileInfo::exists(bin + "/model/fkseg/model.cpu"))
            KOLV_SKIP_OUTSIDE_CI() << "no worker or models in " << bin.toStdString();
        // The worker writes its output into the image folder of the work root that it names itself.
        imgDir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/SELK/kolv/img";
        ASSERT_TRUE(QDir().mkpath(imgDir));
        // Replaces the per-test ImgDir set by the base fixture, so the window looks where the real
        // worker writes.
        qApp->setProperty("ImgDir", imgDir);
    }

    QString worker;
};

} // namespace

// One photo at a time: a photo without a face must fail, and the portrait may pass or fail
// depending on the configured standard.
TEST_F(KolvMainWindowReal, ReviewsRealPhotos)
{
    const QString photoDir = QStringLiteral(KOLV_TEST_PHOTOS_DIR);
    // p002 holds no face at all; p011 is a frontal portrait, passed or failed by the configured standard.
    const QString noFace = photos + "/p002.png";
    const QString portrait = photos + "/p011.jpg";
    // The photos are copied into the test's own folder, so the originals under
    // KOLV_TEST_PHOTOS_DIR are never touched.
    ASSERT_TRUE(QFile::copy(photoDir + "/p002.png", noFace));
    ASSERT_TRUE(QFile::copy(photoDir + "/p011.jpg", portrait));
    open(worker);

    QList<StRep_PhotoReview> replies;
    win->doOne(noFace);
    const QString shown = win->findChild<QLabel *>("pic_2")->text();
    // A failed review shows the file name and the failure banner as text; the source photo stays,
    // and no output picture is written.
    EXPECT_TRUE(shown.startsWith("p002.png\n-- 审核失败 --\n-- ")) << shown.toStdString();
    EXPECT_TRUE(QFileInfo::exists(noFace));
    EXPECT_FALSE(QFileInfo::exists(imgDir + "/img.png"));

    win->doOne(portrait);
    QLabel *pic2 = win->findChild<QLabel *>("pic_2");
    // A pixmap in the label means the review passed, so the worker's output img.jpg must exist;
    // otherwise the text must be the failure banner.
    if (!pic2->pixmap(Qt::ReturnByValue).isNull()) {
        EXPECT_TRUE(QFileInfo::exists(imgDir + "/img.jpg"));
    } else {
        EXPECT_TRUE(pic2->text().startsWith("p011.jpg\n-- 审核失败 --\n-- ")) << pic2->text().toStdString();
    }
    EXPECT_TRUE(QFileInfo::exists(portrait));
}

TEST_F(KolvMainWindowReal, BatchOverRealPhotos)
{
    const QString photoDir = QStringLiteral(KOLV_TEST_PHOTOS_DIR);
    for (const char *name : {"p002.png", "p011.jpg", "p019.jpg"})
        ASSERT_TRUE(QFile::copy(photoDir + "/" + name, photos + "/" + name));
    // Batch mode is set before the window is opened.
    qApp->setProperty("IsMulti", true);
    open(worker);
    win->setBusy(true);
    win->doMany(photos, QString());
    win->setBusy(false);
    // The status line must report all 3 photos done.
    EXPECT_EQ(win->findChild<QLabel *>("lb_msg")->text(), "任务已完成，3 / 3");

    const QStringList tasks = QDir(outRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // outRoot is new for each test, so the batch must have made exactly one task folder.
    ASSERT_EQ(tasks.size(), 1);
    const QString task = outRoot + "/" + tasks[0];
    const QStringList success = names(task + "/Success");
    const QStringList failure = names(task + "/Failure");
    // Each photo ends up in exactly one of Success or Failure, so the two counts add up to 3.
    EXPECT_EQ(success.size() + failure.size(), 3) << success.join(' ').toStdString() << " | "
                                                  << failure.join(' ').toStdString();
    // No face: never a pass.
    EXPECT_TRUE(failure.contains("p002.png"));
    for (const QString &name : success)
        EXPECT_TRUE(name.endsWith(".jpg"));
    EXPECT_TRUE(QFileInfo::exists(task + "/Result.xlsx"));
    // The batch leaves all 3 source photos in place.
    EXPECT_EQ(names(photos).size(), 3);
}
