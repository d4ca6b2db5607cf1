// Every file the worker writes replaces a link planted at its path; the link's target is never
// written through.

#include "GrellFixture.h"

#include <QDate>
#include <QFileInfo>

using namespace grelltest;

namespace {

const QByteArray kPrecious("a file of the user's that no output may touch");

QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Files of the folder whose names start with a dot: the writers' temporary files.
QStringList hiddenFiles(const QString &folder)
{
    return QDir(folder).entryList(QStringList{".*"}, QDir::Files | QDir::Hidden | QDir::System);
}

} // namespace

TEST_F(GrellServices, OutputsReplaceLinksPlantedAtTheirPaths)
{
    REQUIRE_MODELS();
    setIni("Review/CheckFileSizeEnable", 0);
    setIni("Review/RoiEnable", 1);
    setIni("Review/SaveTempImageEnable", 1); // the attribute service's diagnostic images
    startWorker(true);
    const QString cache = root + "/cache/" + QDate::currentDate().toString("yyyyMMdd");
    const QString img = photo("p011.jpg");

    // A photo this system signed, for the review's copy of an already signed photo.
    QJsonObject r = call("PhotoReview", "pre", QJsonObject{{"img", img}, {"bgColor", "#65899A"}, {"stretch", true}});
    ASSERT_EQ(r.value("code").toInt(), 0) << r.value("msg").toString().toStdString();
    const QString signedPhoto = tmpPath("signed.jpg");
    ASSERT_TRUE(QFile::copy(imgDir + "/pre.jpg", signedPhoto));

    const QString outside = tmpPath("outside");
    ASSERT_TRUE(QDir().mkpath(outside));
    struct Output {
        QString path;
        bool written; // false: removed on failure, or not written on this road
    };
    const struct {
        const char *what;
        const char *type;
        QString key;
        QJsonObject data;
        int code;
        QList<Output> outputs;
    } cases[] = {
        {"review with diagnostic images", "PhotoReview", "rev",
         {{"img", img}, {"bgColor", "#65899A"}, {"stretch", true}, {"bBoxTmp", true}}, 0,
         {{imgDir + "/rev.jpg", true}, {cache + "/rev_bgc.png", true}, {cache + "/rev_box1.jpg", true},
          {cache + "/rev_box2.jpg", true}}},
        {"copy of a signed photo", "PhotoReview", "copy", {{"img", signedPhoto}}, 0, {{imgDir + "/copy.jpg", true}}},
        {"compliance output", "OutputCompliancePhoto", "ocp", {{"img", img}}, 0, {{imgDir + "/ocp.jpg", true}}},
        {"segmentation", "Seg", "seg", {{"img", img}}, 0, {{imgDir + "/seg.jpg", true}}},
        {"attribute diagnostics", "PhotoAttributeDetection", "attr", {{"img", img}}, 0,
         {{cache + "/attr_box1.jpg", true}, {cache + "/attr_bgc.png", false}}},
        {"failed review", "PhotoReview", "gone", {{"img", tmpPath("missing.jpg")}}, 122, {{imgDir + "/gone.jpg", false}}},
        {"failed segmentation", "Seg", "segno", {{"img", tmpPath("missing.jpg")}}, 132,
         {{imgDir + "/segno.jpg", false}}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QStringList targets;
        for (const Output &o : c.outputs) {
            const QString target = QStringLiteral("%1/%2").arg(outside).arg(++n);
            QFile f(target);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(kPrecious);
            f.close();
            QFile::remove(o.path);
            ASSERT_TRUE(QFile::link(target, o.path)) << o.path.toStdString();
            targets << target;
        }
        r = call(c.type, c.key, c.data);
        EXPECT_EQ(r.value("code").toInt(), c.code) << r.value("msg").toString().toStdString();
        for (int i = 0; i < c.outputs.size(); ++i) {
            const Output &o = c.outputs[i];
            SCOPED_TRACE(o.path.toStdString());
            EXPECT_TRUE(contentOf(targets[i]) == kPrecious) << "written through the link";
            const QFileInfo at(o.path);
            if (o.written) {
                EXPECT_FALSE(at.isSymLink());
                EXPECT_TRUE(at.isFile());
                EXPECT_FALSE(cv::imread(o.path.toStdString()).empty());
            } else if (c.code != 0) {
                EXPECT_FALSE(at.exists() || at.isSymLink()); // the failure removed the link, not its target
            }
        }
    }
    // The copy holds the signed photo's bytes; the new outputs carry a valid signature of their own.
    EXPECT_TRUE(contentOf(imgDir + "/copy.jpg") == contentOf(signedPhoto));
    for (const char *out : {"rev.jpg", "ocp.jpg"}) {
        r = call("FileValidate", "valid", QJsonObject{{"img", imgDir + "/" + out}});
        EXPECT_TRUE(r.value("data").toObject().value("valid").toBool()) << out;
    }
    EXPECT_EQ(hiddenFiles(imgDir), QStringList());
    EXPECT_EQ(hiddenFiles(cache), QStringList());
}
