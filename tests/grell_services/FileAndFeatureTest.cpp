// "FileValidate", "GetFeature" and "CompFeature" through the worker's socket.

#include "GrellFixture.h"
#include "HostileFiles.h"

#include <opencv2/imgproc.hpp>

using namespace grelltest;

namespace {

// A photo of p011's sitter changed as a second shot would be: turned, scaled, lit differently.
cv::Mat variant(const cv::Mat &src, double angle, double scale, double brightness)
{
    // Rotates about the image centre by angle degrees (positive turns counter-clockwise in OpenCV)
    // and scales by scale in the same matrix, so 0.9 shrinks the sitter to nine tenths around the
    // middle.
    const cv::Mat rot = cv::getRotationMatrix2D(cv::Point2f(src.cols / 2.0f, src.rows / 2.0f), angle, scale);
    cv::Mat out;
    // The output keeps the source size, and BORDER_REPLICATE fills the corners that the turn or
    // the shrink uncovers with edge pixels instead of black.
    cv::warpAffine(src, out, rot, src.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    // A depth of -1 keeps the 8-bit type, and brightness is added to every channel with
    // saturation: with 25, a value of 240 becomes 255 and 10 becomes 35.
    out.convertTo(out, -1, 1.0, brightness);
    return out;
}

// The kit's score arrives as a string inside data; a missing or non-numeric score reads as 0.
double scoreOf(const QJsonObject &r)
{
    return r.value("data").toObject().value("score").toString().toDouble();
}

} // namespace

TEST_F(GrellServices, FileValidateRefusesMissingAndNonRegularPathsAndAnswersFalseForUnsigned)
{
    startWorker(false);
    // A directory whose name ends in .jpg, for the case of a path that exists but is no regular
    // file.
    QDir().mkpath(tmpPath("folder.jpg"));
    // 300LL << 20 is 314572800 bytes, for the case of a file too large to read.
    ASSERT_TRUE(kolvtest::sparseFile(tmpPath("huge.jpg"), 300LL << 20));
    struct Case {
        const char *what;
        QString img;
        int code;
    } cases[] = {
        {"missing", tmpPath("missing.jpg"), 122},
        {"empty path", QString(), 122},
        // Something that is no regular file is there but unreadable, like a file without read access.
        {"folder", tmpPath("folder.jpg"), 0},
        {"fifo", makeFifo("pipe.jpg"), 0},
        {"device", QString("/dev/null"), 0},
        {"unsigned jpeg", photo("p011.jpg"), 0},
        {"png", photo("p002.png"), 0},
        {"text named jpg", writeFile("text.jpg", "not a photo at all"), 0},
        {"empty file", writeFile("empty.jpg", QByteArray()), 0},
        {"too large to read", tmpPath("huge.jpg"), 0},
    };
    // Every case expects valid to be false: only missing or empty paths give 122, and every other
    // case answers 0.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QJsonObject r = call("FileValidate", "fv", QJsonObject{{"img", c.img}});
        ASSERT_FALSE(r.isEmpty()) << "no reply";
        EXPECT_EQ(r.value("type").toString(), QString("FileValidate"));
        EXPECT_EQ(r.value("key").toString(), QString("fv"));
        EXPECT_EQ(r.value("code").toInt(), c.code);
        EXPECT_EQ(r.value("msg").toString(), errorText(c.code));
        // "valid" is always written, false included.
        ASSERT_TRUE(r.value("data").toObject().value("valid").isBool());
        EXPECT_FALSE(r.value("data").toObject().value("valid").toBool());
    }
    // At least one of the two 122 cases must have left this message in the worker's log.
    EXPECT_TRUE(log().contains(QString::fromUtf8("文件不存在")));
}

TEST_F(GrellServices, RequestsWithoutKeyOrWithUndecodableDataOfTheSmallServices)
{
    startWorker(false);
    // No key: a generated one, 32 hex digits.
    client.send(QByteArray("{\"type\":\"FileValidate\",\"data\":{\"img\":\"/nonexistent.jpg\"}}"));
    QJsonObject r = client.reply();
    EXPECT_TRUE(isHexKey(r.value("key").toString())) << r.value("key").toString().toStdString();
    EXPECT_EQ(r.value("code").toInt(), 122);

    const struct {
        const char *type;
        QJsonObject data;
    } bad[] = {
        {"FileValidate", QJsonObject{{"img", 5}}},
        {"GetFeature", QJsonObject{{"img", true}}},
        {"CompFeature", QJsonObject{{"feature1", 1}}},
    };
    // Each value has the wrong JSON type for its field, so the reply is 139, echoes type and key,
    // and carries no data object at all.
    for (const auto &b : bad) {
        SCOPED_TRACE(b.type);
        r = call(b.type, "bad", b.data);
        EXPECT_EQ(r.value("type").toString(), QString(b.type));
        EXPECT_EQ(r.value("key").toString(), QString("bad"));
        EXPECT_EQ(r.value("code").toInt(), 139);
        EXPECT_FALSE(r.contains("data"));
    }
}

TEST_F(GrellServices, CompFeatureRefusesEmptyAndUnequalFeaturesWithoutTheKit)
{
    startWorker(false);
    const struct {
        const char *what;
        QString f1, f2;
    } cases[] = {
        {"both missing", QString(), QString()},
        {"first empty", QString(), QString("00ff")},
        {"second empty", QString("00ff"), QString()},
        {"lengths differ", QString("00ff00ff"), QString("00ff")},
        {"no hex digits at all", QString("zz"), QString("xy")},
    };
    // A null QString leaves its field out of the request, while an empty one would send "".
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QJsonObject data;
        if (!c.f1.isNull())
            data.insert("feature1", c.f1);
        if (!c.f2.isNull())
            data.insert("feature2", c.f2);
        const QJsonObject r = call("CompFeature", "cf", data);
        // 111 comes before any use of the kit, which this worker does not have: "zz" and "xy" hold
        // no hex digit, so like the empty strings they decode to nothing.
        EXPECT_EQ(r.value("code").toInt(), 111);
        EXPECT_EQ(r.value("msg").toString(), QString::fromUtf8("无效特征值"));
        EXPECT_EQ(r.value("data").toObject().value("score").toString(), QString("0"));
    }
    // After hex decoding, "00ff00ff" is 4 bytes and "00ff" is 2; both forms of the line are
    // accepted, with qDebug's quoted strings or as plain text.
    EXPECT_TRUE(log().contains("\"ft1.size is\" 4 \"and ft2.size is\" 2") || log().contains("ft1.size is 4 and ft2.size is 2"))
        << log().toStdString();
}

TEST_F(GrellServices, KitServicesWithoutModelsAnswer130)
{
    startWorker(false);
    QJsonObject r = call("GetFeature", "gf", QJsonObject{{"img", photo("p011.jpg")}});
    EXPECT_EQ(r.value("code").toInt(), 130);
    EXPECT_EQ(r.value("data").toObject().value("featureStr").toString(), QString());
    // 1024 hex zeros decode to 512 bytes on each side, so the pair passes the length check and
    // reaches the missing kit, which answers 130.
    const QString f(1024, QLatin1Char('0'));
    r = call("CompFeature", "cf", QJsonObject{{"feature1", f}, {"feature2", f}});
    EXPECT_EQ(r.value("code").toInt(), 130);
    EXPECT_EQ(r.value("data").toObject().value("score").toString(), QString("0"));
    // FileValidate needs no kit.
    r = call("FileValidate", "fv", QJsonObject{{"img", photo("p011.jpg")}});
    EXPECT_EQ(r.value("code").toInt(), 0);
}

TEST_F(GrellServices, GetFeatureSeparatesPeopleAndCompFeatureChecksItsInput)
{
    REQUIRE_MODELS();
    startWorker(true);

    const cv::Mat base = cv::imread(photo("p011.jpg").toStdString());
    ASSERT_FALSE(base.empty());
    // The same sitter four times: turned 4°, shrunk to 0.9, brightened by 25, and all three
    // changes at once.
    const QString same[] = {
        writeImage("rot.png", variant(base, 4.0, 1.0, 0.0)),
        writeImage("scale.png", variant(base, 0.0, 0.9, 0.0)),
        writeImage("bright.png", variant(base, 0.0, 1.0, 25.0)),
        writeImage("all.jpg", variant(base, -3.0, 1.05, -20.0)),
    };
    auto feature = [this](const QString &img) {
        const QJsonObject r = call("GetFeature", "gf", QJsonObject{{"img", img}});
        EXPECT_EQ(r.value("code").toInt(), 0) << img.toStdString() << " " << r.value("msg").toString().toStdString();
        return r.value("data").toObject().value("featureStr").toString();
    };
    const QString f0 = feature(photo("p011.jpg"));
    ASSERT_FALSE(f0.isEmpty());
    // Two hex digits per byte, lower case only.
    EXPECT_EQ(f0.size() % 2, 0);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]+$").match(f0).hasMatch());

    auto compare = [this](const QString &a, const QString &b) {
        const QJsonObject r = call("CompFeature", "cf", QJsonObject{{"feature1", a}, {"feature2", b}});
        EXPECT_EQ(r.value("code").toInt(), 0) << r.value("msg").toString().toStdString();
        return scoreOf(r);
    };
    // Identical features give the kit's top score; upper-case digits decode to the same bytes.
    const double self = compare(f0, f0);
    EXPECT_DOUBLE_EQ(compare(f0.toUpper(), f0), self);

    // Starting at the self score bounds the minimum; the check on the last line asserts that no
    // variant scores above self.
    double lowestSame = self;
    for (const QString &img : same)
        lowestSame = std::min(lowestSame, compare(f0, feature(img)));
    // Starts below any score, so the first other person always replaces it.
    double highestOther = -1e9;
    for (const char *other : {"p023.jpg", "p028.jpg", "p033.jpg", "p001.jpg"})
        highestOther = std::max(highestOther, compare(f0, feature(photo(other))));
    // Every variant of the sitter must score above every other person, not only on average.
    EXPECT_GT(lowestSame, highestOther) << "same person " << lowestSame << ", others " << highestOther;
    EXPECT_LE(lowestSame, self);

    // A photo above the pixel cap is reduced before the kit sees it, and still gives its sitter's feature.
    cv::Mat large;
    // p011 is 450 x 550, so five times gives 2250 x 2750; the cap shrinks it by 1080/2750, about
    // 0.393, which gives 884 x 1080.
    cv::resize(base, large, cv::Size(), 5.0, 5.0, cv::INTER_CUBIC); // 2250 x 2750
    const QString fLarge = feature(writeImage("large.jpg", large));
    EXPECT_TRUE(log().contains("Image(2250x2750) resize to (884x1080)")) << log().right(2000).toStdString();
    EXPECT_GT(compare(f0, fLarge), highestOther);

    // Features of the wrong size (equal lengths) or with non-finite values are refused by the kit.
    const QByteArray nan = QByteArray(f0.size() / 2, char(0xff)).toHex();
    // Each pair has equal sides, so the 111 length check passes and the kit must refuse it with
    // 133: "0011" is 2 bytes, nan is non-finite, and f0 + "00" is one byte longer than a feature.
    for (const QString &badPair : {QString("0011"), QString::fromLatin1(nan), f0 + "00"}) {
        const QJsonObject r = call("CompFeature", "cf", QJsonObject{{"feature1", badPair}, {"feature2", badPair}});
        EXPECT_EQ(r.value("code").toInt(), 133) << badPair.left(16).toStdString();
        EXPECT_EQ(r.value("msg").toString(), errorText(r.value("code").toInt()));
    }

    // Failures of GetFeature keep featureStr empty. Every labelled photo without a person is 107: the
    // kit reports no candidate there (the cat of p002 once gave a feature from a 0.56 candidate).
    struct Failure {
        std::string what;
        QString img;
        int code;
    };
    std::vector<Failure> failures{
        {"missing", tmpPath("missing.jpg"), 122},
        {"fifo", makeFifo("pipe.jpg"), 132},
        {"folder", dir.path(), 132},
        {"unreadable", photo("p022.jpg"), 132},
    };
    // Photos from the manifest whose only accepted code is 107 count as having no face.
    for (const kolvtest::Photo &p : kolvtest::manifest())
        if (p.accept == QList<int>{107})
            failures.push_back({"no face " + p.file.toStdString(), photo(p.file), 107});
    // The four fixed failures plus at least three photos without a face.
    ASSERT_GE(failures.size(), 7u);
    for (const auto &c : failures) {
        SCOPED_TRACE(c.what);
        const QJsonObject r = call("GetFeature", "gf", QJsonObject{{"img", c.img}});
        EXPECT_EQ(r.value("code").toInt(), c.code);
        EXPECT_EQ(r.value("data").toObject().value("featureStr").toString(), QString());
    }
}

TEST_F(GrellServices, FileValidateKnowsTheWorkersOwnOutput)
{
    REQUIRE_MODELS();
    startWorker(true);
    const QJsonObject r = call("OutputCompliancePhoto", "own", QJsonObject{{"img", photo("p011.jpg")}});
    ASSERT_EQ(r.value("code").toInt(), 0) << r.value("data").toObject().value("detail").toString().toStdString();
    const QString out = r.value("data").toObject().value("imgFile").toString();
    // The output is named after the request's key inside imgDir.
    EXPECT_EQ(out, imgDir + "/own.jpg");
    QJsonObject v = call("FileValidate", "v1", QJsonObject{{"img", out}});
    EXPECT_EQ(v.value("code").toInt(), 0);
    EXPECT_TRUE(v.value("data").toObject().value("valid").toBool());
    // The same pixels written anew carry no signature.
    const QString plain = writeImage("plain.jpg", cv::imread(out.toStdString()));
    v = call("FileValidate", "v2", QJsonObject{{"img", plain}});
    EXPECT_EQ(v.value("code").toInt(), 0);
    EXPECT_FALSE(v.value("data").toObject().value("valid").toBool());
}
