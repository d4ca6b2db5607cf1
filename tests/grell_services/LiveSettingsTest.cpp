// Settings and overrides the worker checks through its socket: kolv.ini edited while it runs, range
// overrides that cannot describe the target photo, and a repeated-key request sent many times.

#include "GrellFixture.h"
#include "HostileFiles.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSize>

#include <functional>

#include <sys/stat.h>

using namespace grelltest;

namespace {

// Resident memory of a process in kB; -1 when unknown.
long residentKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

} // namespace

TEST_F(GrellServices, KolvIniChangedWhileRunningIsReadBeforeTheNextRequest)
{
    setIni("Face/Pitch", "20,-20"); // reversed bounds: valid, read lowest first
    startWorker(false);
    const QString missing = tmpPath("missing.jpg");
    const QJsonObject tall{{"img", missing}, {"bodyTop", "700,750"}};

    // A body top below a 640-pixel target cannot describe it.
    EXPECT_EQ(call("OutputCompliancePhoto", "before", tall).value("code").toInt(), 139);
    QString text = log();
    EXPECT_TRUE(text.contains("\n  pitch: [-20,20]\n")) << text.right(3000).toStdString();
    EXPECT_FALSE(text.contains("Invalid Setting. Key:\"Face/Pitch\""));
    EXPECT_FALSE(text.contains("Setting file changed"));

    // Another program edits kolv.ini: a taller target, another pitch and a word for a number.
    {
        QSettings ini(binDir + "/kolv.ini", QSettings::IniFormat);
        ini.setValue("Review/ImageSize", "600,800");
        ini.setValue("Face/Pitch", "-5,5");
        ini.setValue("Face/Sharpness", "sharp");
    }
    EXPECT_EQ(call("OutputCompliancePhoto", "after", tall).value("code").toInt(), 122);
    text = log();
    EXPECT_TRUE(text.contains("Setting file changed"));
    EXPECT_TRUE(text.contains("\n  pitch: [-5,5]\n")) << text.right(3000).toStdString();
    EXPECT_TRUE(text.contains("\n  imageSize: QSize(600, 800)\n"));
    EXPECT_TRUE(text.contains("Invalid Setting. Key:\"Face/Sharpness\""));
    EXPECT_TRUE(text.contains("\n  sharpness: 90\n"));

    // An unchanged file is not read again per request.
    const int reads = text.count("Setting file changed");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(call("PhotoReview", QStringLiteral("same%1").arg(i), QJsonObject{{"img", missing}})
                      .value("code").toInt(), 122);
    EXPECT_EQ(log().count("Setting file changed"), reads);
}

// An edit that keeps kolv.ini's size and modification time; the output photo follows it.
TEST_F(GrellServices, KolvIniEditedBehindItsTimeStampIsAppliedToTheNextPhoto)
{
    REQUIRE_MODELS();
    setIni("Review/ImageSize", "480,640");
    setIni("Review/CheckFileSizeEnable", 0);
    startWorker(true);
    const QString img = photo("p011.jpg");
    // The face box ranges opened, as the smaller photo shows the face smaller.
    const QJsonObject data{{"img", img}, {"faceWidth", "0,1000"}, {"faceTop", "0,1000"}, {"xMidOffset", "-1000,1000"}};
    const auto outputSize = [&](const QString &key) {
        const QJsonObject r = call("OutputCompliancePhoto", key, data);
        EXPECT_EQ(r.value("code").toInt(), 0) << r.value("data").toObject().value("detail").toString().toStdString();
        const cv::Mat out = cv::imread((imgDir + "/" + key + ".jpg").toStdString());
        return QSize(out.cols, out.rows);
    };
    EXPECT_EQ(outputSize("before"), QSize(480, 640));

    const QString ini = binDir + "/kolv.ini";
    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray bytes = f.readAll();
    f.close();
    ASSERT_TRUE(bytes.contains("ImageSize=\"480,640\""));
    bytes.replace("ImageSize=\"480,640\"", "ImageSize=\"240,320\"");
    const QDateTime time = QFileInfo(ini).lastModified();
    ASSERT_TRUE(kolvtest::writeKeepingTime(ini, bytes));
    ASSERT_EQ(QFileInfo(ini).lastModified(), time);

    EXPECT_EQ(outputSize("after"), QSize(240, 320));
    EXPECT_TRUE(log().contains("Setting file changed"));
}

// kolv.ini swapped while the worker runs for what no reader may wait on or take in whole: each
// counts as a missing file (the defaults, with a warning), the worker answers at once every time,
// reads the real file again once it is back, and Quit ends it even with a FIFO in place.
TEST_F(GrellServices, KolvIniThatIsNoRegularFileNeverHoldsTheWorker)
{
    setIni("Face/Pitch", "-7,7");
    startWorker(false);
    const QString ini = binDir + "/kolv.ini";
    const QString kept = tmpPath("kolv.ini.kept");
    const QJsonObject data{{"img", tmpPath("missing.jpg")}};
    ASSERT_EQ(call("OutputCompliancePhoto", "first", data).value("code").toInt(), 122);
    ASSERT_TRUE(log().contains("\n  pitch: [-7,7]\n"));

    using Plant = std::function<bool(const QString &)>;
    const struct {
        const char *name;
        Plant plant;
    } cases[] = {
        {"fifo", [](const QString &p) { return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0; }},
        {"link to /dev/zero", [](const QString &p) { return QFile::link("/dev/zero", p); }},
        {"oversized", [](const QString &p) { return kolvtest::sparseFile(p, 64 << 20); }},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QFile::rename(ini, kept));
        ASSERT_TRUE(c.plant(ini));
        const int ignored = log().count("Setting file ignored, defaults in use.");
        const int defaults = log().count("\n  pitch: [-15,15]\n");
        // Far longer than an answer takes; only a worker held by the file misses it.
        const QJsonObject r = client.call(request("OutputCompliancePhoto", QStringLiteral("odd%1").arg(n++), data), kolvtest::kNeverMs);
        EXPECT_EQ(r.value("code").toInt(), 122) << "no answer";
        const QString text = log();
        EXPECT_EQ(text.count("Setting file ignored, defaults in use."), ignored + 1) << text.right(3000).toStdString();
        EXPECT_GT(text.count("\n  pitch: [-15,15]\n"), defaults);

        // The file back: read again.
        ASSERT_TRUE(QFile::remove(ini));
        ASSERT_TRUE(QFile::rename(kept, ini));
        const int pitch = log().count("\n  pitch: [-7,7]\n");
        EXPECT_EQ(call("OutputCompliancePhoto", QStringLiteral("back%1").arg(n), data).value("code").toInt(), 122);
        EXPECT_GT(log().count("\n  pitch: [-7,7]\n"), pitch);
    }

    // Quit ends the worker while a FIFO stands there.
    ASSERT_TRUE(QFile::rename(ini, kept));
    ASSERT_TRUE(cases[0].plant(ini));
    EXPECT_EQ(client.call(request("OutputCompliancePhoto", "last", data), kolvtest::kNeverMs).value("code").toInt(), 122);
    client.send(request("Quit", "quit", QJsonObject()));
    EXPECT_TRUE(proc->waitForFinished(kolvtest::kNeverMs));
    EXPECT_EQ(proc->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(proc->exitCode(), 0);
    QFileInfo fifo(ini);
    EXPECT_FALSE(fifo.isFile()) << "written over";
}

TEST_F(GrellServices, ComplianceRangesOutsideTheTargetAreRefused)
{
    startWorker(false); // refused before any photo is read; sane ones reach the missing photo
    const QString missing = tmpPath("missing.jpg");
    const struct {
        const char *field;
        QJsonValue value;
        int code;
    } cases[] = {
        {"bodyTop", "-1000000,-500000", 139}, // no framed image can hold a body 500640 rows tall
        {"bodyTop", "-100000,-50000", 122},   // a loose top is the review's to judge
        {"xMidOffset", "240,400", 139},       // no face centre on a 480-wide target gives 240
        {"bodyTop", "700,750", 139},      // below the 640-pixel target
        {"bodyTop", "-5,80", 122},
        {"bodyTop", QJsonValue(), 122},   // null: -100..100
        {"faceTop", 15, 122},             // one part: -100..100
        {"bodyTop", "110,50", 122},       // reversed: read lowest first
        {"bodyTop", "640,640", 139},      // no row of body left below the top
        {"bodyTop", "700,640", 139},
        {"bodyTop", "639,700", 122},
        {"faceTop", "641,900", 139},
        {"faceTop", "640,640", 139},
        {"faceTop", "0,640", 122},
        {"faceWidth", "-20,300", 122},
        {"faceWidth", QJsonValue(), 122},
        {"faceWidth", "0,0", 139},        // no face is 0 pixels wide
        {"faceWidth", "480,480", 122},
        {"faceWidth", "500,600", 122},    // a face box may reach past the photo's sides
        {"faceWidth", "100,5000", 122},
        {"xMidOffset", "300,400", 139},
        {"xMidOffset", "-400,-300", 139},
        {"xMidOffset", "-30,30", 122},
        {"fileSizeKB", "-10,-5", 139},
        {"fileSizeKB", "-10,30", 122},
        {"fileSizeKB", "0,0", 139},
        {"fileSizeKB", "2000,3000", 139}, // above any JPEG of 480 x 640
        {"fileSizeKB", "10,30", 122},
        {"pitch", "-170,170", 122},       // angles are not sizes
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.value.toString().toStdString());
        const QJsonObject r = call("OutputCompliancePhoto", "rng", QJsonObject{{"img", missing}, {c.field, c.value}});
        EXPECT_EQ(r.value("code").toInt(), c.code);
        EXPECT_EQ(r.value("data").toObject().value("imgFile").toString(), missing);
    }
    // Checked against the target size the request ends with.
    const QJsonObject r = call("OutputCompliancePhoto", "rng",
                               QJsonObject{{"img", missing}, {"bodyTop", "700,750"}, {"imageHeight", 900}});
    EXPECT_EQ(r.value("code").toInt(), 122);
}

TEST_F(GrellServices, RepeatedKeysLeakNothingOverManyRequests)
{
    startWorker(false);
    const QByteArray big(1 << 20, 'x');
    const QByteArray frame = "{\"type\":\"OutputCompliancePhoto\",\"key\":\"rep\",\"data\":{\"img\":\""
                             + tmpPath("missing.jpg").toUtf8() + "\",\"\":{\"\":\"" + big + "\"},\"\":\"\"}}";
    const auto round = [&](int n) {
        for (int i = 0; i < n; ++i) {
            client.send(frame);
            const QJsonObject r = client.reply();
            ASSERT_EQ(r.value("key").toString(), QString("rep"));
            ASSERT_EQ(r.value("code").toInt(), 122);
        }
    };
    round(20);
    const long before = residentKb(proc->processId());
    ASSERT_GT(before, 0);
    std::vector<long> samples;
    for (int k = 0; k < 4; ++k) {
        round(50);
        samples.push_back(residentKb(proc->processId()));
    }
    // A leak of the replaced value would add about 200 MiB here.
    for (long s : samples)
        EXPECT_LT(s - before, 48 * 1024) << "before " << before << " kB";
}
