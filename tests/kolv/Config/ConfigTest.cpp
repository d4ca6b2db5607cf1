/*
 * Tests CAppConfig and CUserConfig against ini files in a per-test temporary folder: a fresh file,
 * numbered presets, overlays from a file or a map, hand-edited values, an unwritable path, the
 * singletons and the default paths. Each test calls init(path, preset), then compares the whole
 * file, read back through a separate QSettings, with the defaults table overlaid by the changes
 * the case expects. The captured log shows whether a key was reported invalid and whether a preset
 * line was written. main sets the application version to the table's IniVersion before any test,
 * and the one test that changes it sets it back.
 */
#include "kolv/Config/AppConfig.h"
#include "kolv/Config/UserConfig.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <utility>
#include <vector>

namespace {

// Every key of kolv.ini with the text a fresh file holds, in table order.
const std::vector<std::pair<QString, QString>>& defaults()
{
    // Built once, on the first call. Its order must match CAppConfig::keys(), and its IniVersion
    // must match the version main sets.
    static const std::vector<std::pair<QString, QString>> table = {
        {"App/IniVersion", "1.2.2-220331140230"},
        {"App/Preset", "Default"},
        {"App/Area", "0"},
        {"App/MSourceType", "0"},
        {"App/SegGpuEnable", "0"},
        {"App/VerifyHost", ""},
        {"Ui/SwitchLabelEnable", "0"},
        {"Ui/SwitchDefault", "1"},
        {"Face/EyeOpen", "1"},
        {"Face/MouthClose", "0"},
        {"Face/NoMask", "1"},
        {"Face/Pitch", "-15,15"},
        {"Face/Yaw", "-10,10"},
        {"Face/Roll", "-10,10"},
        {"Face/FaceWidth", "180,300"},
        {"Face/FaceTop", "160,270"},
        {"Face/RateX", "10,40"},
        {"Face/RateY", "25,45"},
        {"Face/Sharpness", "90"},
        {"Face/NoGlass", "1"},
        {"Face/XMidOffset", "-20,20"},
        {"Face/BodyTop", "50,110"},
        {"Face/HumanConfidence", "0.999700"},
        {"Face/EyeConfidence", "0.800000"},
        {"Face/MouthConfidence", "0.999000"},
        {"Bg/Color", "#FFFFFF"},
        {"Bg/CPos", "15"},
        {"Bg/CRate", "3"},
        {"Bg/CType", "2"},
        {"Bg/ODis", "3"},
        {"Bg/NRangeB", "0,255"},
        {"Bg/NRangeG", "0,255"},
        {"Bg/NRangeR", "0,255"},
        {"Bg/NrFlag", "0"},
        {"Bg/CiedeDelta", "10.000000"},
        {"Review/ImageSize", "480,640"},
        {"Review/FileSize", "20,40"},
        {"Review/StretchEnable", "1"},
        {"Review/SkipSegEnable", "1"},
        {"Review/SkipSegForce", "0"},
        {"Review/SegTwiceEnable", "0"},
        {"Review/SkipVerifyEnable", "0"},
        {"Review/SaveTempImageEnable", "0"},
        {"Review/CheckFileSizeEnable", "1"},
        {"Review/RoiEnable", "1"},
        {"Review/SignKey", CAppConfig::kDefaultSignKey},
    };
    return table;
}

// Each test gets its own temporary folder, so no test sees another's kolv.ini, and the log capture
// starts anew for each test.
class ConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("kolv.ini");
    }
    // WriteOnly truncates the file, and the QFile destructor closes it at scope end, so the bytes
    // are on disk before a config reads them.
    void write(const QString& file, const QByteArray& bytes)
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // A missing or unopenable file reads as an empty array, so comparing it with a written file
    // fails rather than throws.
    QByteArray read(const QString& file) const
    {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Every key the file holds, as text, read by a separate reader.
    QMap<QString, QString> onDisk() const
    {
        QMap<QString, QString> out;
        // A reader of its own with a utf-8 codec, so the check sees what was written to disk, not
        // what the config holds in memory. Each value passes through CSetting::normalized before
        // it becomes text.
        QSettings s(path, QSettings::IniFormat);
        s.setIniCodec("utf-8");
        for (const QString& key : s.allKeys())
            out.insert(key, CSetting::normalized(s.value(key)).toString());
        return out;
    }
    // The defaults, with each change replacing or adding its key; a change to a key that is not in
    // the table adds an entry the file lacks, so the comparison fails.
    QMap<QString, QString> expected(const QMap<QString, QString>& changes = {}) const
    {
        QMap<QString, QString> out;
        for (const auto& kv : defaults())
            out.insert(kv.first, kv.second);
        for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
            out.insert(it.key(), it.value());
        return out;
    }

    QTemporaryDir dir;
    QString path;
    LogCapture log;
};

TEST_F(ConfigTest, FreshFileHoldsEveryKeyWithItsDefault)
{
    CAppConfig c;
    // Preset 0 on a missing file writes every key with its default.
    c.init(path, 0);
    QStringList keys;
    for (const auto& kv : defaults())
        keys << kv.first;
    EXPECT_EQ(c.keys(), keys);
    EXPECT_EQ(onDisk(), expected());
    // The raw text shows a float is written with six decimals, not as 0.9997.
    EXPECT_TRUE(read(path).contains("HumanConfidence=0.999700"));
    EXPECT_EQ(c.presetName(), "Default");
    EXPECT_FALSE(log.contains("Invalid Setting"));

    EXPECT_FLOAT_EQ(c.getFloat("Face/HumanConfidence"), 0.9997f);
    EXPECT_EQ(c.getString("Face/Pitch"), "-15,15");
    EXPECT_EQ(c.getInt("Face/Sharpness"), 90);
    EXPECT_TRUE(c.getBool("Review/RoiEnable"));
    EXPECT_EQ(c.signKey(), QByteArray(CAppConfig::kDefaultSignKey));
    EXPECT_EQ(c.signKey().size(), 16);
}

TEST_F(ConfigTest, LaterStartsChangeNothing)
{
    {
        CAppConfig c;
        c.init(path, 0);
    }
    const QByteArray before = read(path);
    // A later application version at the second start must neither rewrite the file nor raise
    // App/IniVersion.
    qApp->setApplicationVersion("9.9.9-later");
    log.clear();
    CAppConfig c;
    c.init(path, 0);
    // Set back at once so that later tests compare against the table's version.
    qApp->setApplicationVersion("1.2.2-220331140230");
    EXPECT_EQ(read(path), before);
    EXPECT_FALSE(log.contains("Unexist Setting"));
    EXPECT_FALSE(log.contains("Invalid Setting"));
    EXPECT_EQ(c.getString("App/IniVersion"), "1.2.2-220331140230");
}

TEST_F(ConfigTest, PresetsWriteExactlyTheirValues)
{
    const QString host = CAppConfig::kPresetHost;
    const struct {
        int n;
        QString name;
        QMap<QString, QString> changes;
    } cases[] = {
        {1, "Westerlane", {{"App/Preset", "Westerlane"}, {"App/Area", "1"}, {"App/VerifyHost", host}}},
        {2, "WesterlaneB",
         {{"App/Preset", "WesterlaneB"}, {"App/Area", "1"}, {"App/VerifyHost", host},
          {"Bg/Color", "#1478BE"}, {"Bg/CPos", "3"}, {"Bg/NRangeB", "240,255"},
          {"Bg/NRangeG", "1,130"}, {"Bg/NRangeR", "1,130"}, {"Bg/NrFlag", "6"},
          {"Ui/SwitchLabelEnable", "1"}, {"Ui/SwitchDefault", "0"},
          {"Review/SkipSegEnable", "0"}, {"Review/SkipVerifyEnable", "1"}}},
        {3, "Norhollow",
         {{"App/Preset", "Norhollow"}, {"App/Area", "2"}, {"App/MSourceType", "1"},
          {"Review/CheckFileSizeEnable", "0"}}},
        {4, "Default", {}},
        {-1, "Default", {}},
    };
    // Guards the count of the WesterlaneB case, so a key dropped from the table above is noticed.
    EXPECT_EQ(cases[1].changes.size(), 13);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        // Each case starts with no file, so the only values that differ from the defaults are the
        // preset's.
        QFile::remove(path);
        log.clear();
        CAppConfig config;
        config.init(path, c.n);
        EXPECT_EQ(onDisk(), expected(c.changes));
        EXPECT_EQ(config.presetName(), c.name);
        // Only presets with changes log a line; preset 4 and -1 both give Default and log nothing.
        EXPECT_EQ(log.contains("载入预设配置"), !c.changes.isEmpty());
        if (!c.changes.isEmpty()) {
            EXPECT_TRUE(log.has(QStringLiteral("载入预设配置 \"%1\"").arg(c.name))) << qPrintable(log.text());
        }
        for (auto it = c.changes.constBegin(); it != c.changes.constEnd(); ++it)
            EXPECT_EQ(config.getString(it.key()), it.value()) << qPrintable(it.key());
    }
    EXPECT_FALSE(QString(CAppConfig::kPresetHost).isEmpty());
    // The host is a bare name and port, with no scheme, slash or whitespace.
    EXPECT_TRUE(QString(CAppConfig::kPresetHost).contains(QRegularExpression("^[^:/\\s]+:\\d+$")));
}

TEST_F(ConfigTest, PresetOverAnInvalidValueWritesTheDefault)
{
    write(path, "[Face]\nSharpness=abc\n");
    CAppConfig c;
    // Preset 3 does not list Face/Sharpness, yet the invalid "abc" is still replaced by its
    // default of 90.
    c.init(path, 3);
    EXPECT_EQ(onDisk().value("Face/Sharpness"), "90");
}

TEST_F(ConfigTest, OverlayTakesRegisteredKeysOnly)
{
    const QString other = dir.filePath("other.ini");
    // Only registered keys whose value differs take effect: "Sharpnes" is misspelt,
    // "humanconfidence" differs in case, and [Extra]/Key is unknown, so all three are dropped;
    // CiedeDelta equals its default.
    write(other,
          "[Face]\nSharpness=70\nPitch=-5, 5\nSharpnes=10\nhumanconfidence=0.5\n"
          "[Bg]\nColor=#1478BE\nCiedeDelta=10.000000\n[Extra]\nKey=1\n");
    CAppConfig c;
    c.init(path, 0);
    c.overset(other);
    const QMap<QString, QString> disk = onDisk();
    ASSERT_TRUE(disk.value("App/Preset").startsWith("Temp-"));
    // Applying an overlay stamps the preset as "Temp-", eight digits, a dash and six digits.
    EXPECT_TRUE(QRegularExpression("^Temp-\\d{8}-\\d{6}$").match(disk.value("App/Preset")).hasMatch());
    EXPECT_EQ(c.presetName(), disk.value("App/Preset"));
    EXPECT_EQ(disk, expected({{"App/Preset", disk.value("App/Preset")},
                              {"Face/Sharpness", "70"},
                              {"Face/Pitch", "-5,5"},
                              {"Bg/Color", "#1478BE"}}));
    EXPECT_EQ(c.getInt("Face/Sharpness"), 70);
    EXPECT_TRUE(log.contains("载入预设配置"));
}

TEST_F(ConfigTest, OverlayEdgeCases)
{
    const QString other = dir.filePath("other.ini");
    const struct {
        const char* name;
        QByteArray bytes;  // empty: no file at all
        QString preset;    // empty: the stamp
    } cases[] = {
        {"missing file", QByteArray(), QString()},
        {"all equal", "[Face]\nSharpness=90\nHumanConfidence=0.999700\n[App]\nArea=0\n", QString()},
        {"own preset", "[App]\nPreset=Mine\n", "Mine"},
    };
    // A missing overlay and one equal to the defaults still get the Temp- stamp; an overlay that
    // names its own preset keeps that name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        QFile::remove(other);
        if (!c.bytes.isEmpty())
            write(other, c.bytes);
        CAppConfig config;
        config.init(path, 0);
        config.overset(other);
        const QMap<QString, QString> disk = onDisk();
        const QString preset = disk.value("App/Preset");
        if (c.preset.isEmpty())
            EXPECT_TRUE(preset.startsWith("Temp-")) << qPrintable(preset);
        else
            EXPECT_EQ(preset, c.preset);
        // Whatever the case, nothing but App/Preset differs from the defaults.
        EXPECT_EQ(disk, expected({{"App/Preset", preset}}));
    }
}

TEST_F(ConfigTest, OverlayOfItsOwnFileRebuiltFirstLosesNothing)
{
    {
        CAppConfig c;
        c.init(path, 2);
    }
    const QMap<QString, QString> before = onDisk();
    // The console reads the overlay before it rebuilds kolv.ini from defaults.
    const QVariantMap overlay = CAppConfig::readOverlay(path);
    ASSERT_TRUE(QFile::remove(path));
    CAppConfig c;
    c.init(path, 0);
    c.overset(overlay, path);
    EXPECT_EQ(onDisk(), before);
    EXPECT_EQ(c.presetName(), "WesterlaneB");
    EXPECT_TRUE(CAppConfig::readOverlay(dir.filePath("none.ini")).isEmpty());
}

// Each bad value falls back to its own default alone, an "Invalid Setting" line names that key,
// and every key is still on disk afterwards.
TEST_F(ConfigTest, HandEditedFileFallsBackKeyByKey)
{
    const struct {
        const char* name;
        QByteArray bytes;
        QString key;
        QString value;     // what the getter gives
        bool invalid;      // an "Invalid Setting" line for the key
    } cases[] = {
        {"word for int", "[Face]\nSharpness=high\n", "Face/Sharpness", "90", true},
        {"out of range", "[Face]\nSharpness=101\n", "Face/Sharpness", "90", true},
        {"bool word", "[Face]\nEyeOpen=true\n", "Face/EyeOpen", "1", true},
        {"float word", "[Face]\nEyeConfidence=high\n", "Face/EyeConfidence", "0.800000", true},
        {"float kept", "[Face]\nEyeConfidence=0.5\n", "Face/EyeConfidence", "0.5", false},
        {"unquoted range", "[Face]\nYaw=-12,12\n", "Face/Yaw", "-12,12", false},
        {"quoted range", "[Face]\nYaw=\"-12,12\"\n", "Face/Yaw", "-12,12", false},
        {"range word", "[Face]\nYaw=wide\n", "Face/Yaw", "-10,10", true},
        // Bounds in either order are read lowest first by the review; one number is no range.
        {"range reversed", "[Review]\nFileSize=\"40,20\"\n", "Review/FileSize", "40,20", false},
        {"pitch reversed", "[Face]\nPitch=\"20,-20\"\n", "Face/Pitch", "20,-20", false},
        {"pitch reversed unquoted", "[Face]\nPitch=20,-20\n", "Face/Pitch", "20,-20", false},
        {"pitch one number", "[Face]\nPitch=20\n", "Face/Pitch", "-15,15", true},
        {"pitch three numbers", "[Face]\nPitch=\"1,2,3\"\n", "Face/Pitch", "-15,15", true},
        {"landscape size", "[Review]\nImageSize=\"640,480\"\n", "Review/ImageSize", "640,480", false},
        {"square size", "[Review]\nImageSize=480\n", "Review/ImageSize", "480", false},
        {"size word", "[Review]\nImageSize=big\n", "Review/ImageSize", "480,640", true},
        {"size zero", "[Review]\nImageSize=\"0,640\"\n", "Review/ImageSize", "480,640", true},
        {"range non-utf8", "[Face]\nRoll=-1\xff,10\n", "Face/Roll", "-10,10", true},
        {"colour non-utf8", "[Bg]\nColor=#FF\xff\x46\x46\x46\n", "Bg/Color", "#FFFFFF", true},
        {"colour name", "[Bg]\nColor=white\n", "Bg/Color", "white", false},
        {"colour word with digit", "[Bg]\nColor=#12\n", "Bg/Color", "#FFFFFF", true},
        // QColor reads an unknown name as black; a typo must not become the background.
        {"colour name typo", "[Bg]\nColor=whte\n", "Bg/Color", "#FFFFFF", true},
        {"colour with alpha", "[Bg]\nColor=#FF1478BE\n", "Bg/Color", "#FF1478BE", false},
        {"colour name other case", "[Bg]\nColor=LightBlue\n", "Bg/Color", "LightBlue", false},
        {"other case key", "[face]\nsharpness=10\n", "Face/Sharpness", "90", false},
        {"sign key short", "[Review]\nSignKey=short\n", "Review/SignKey", CAppConfig::kDefaultSignKey, true},
        {"sign key non-ascii", "[Review]\nSignKey=0123456789abcde\xc3\xa9\n", "Review/SignKey",
         CAppConfig::kDefaultSignKey, true},
        {"sign key own", "[Review]\nSignKey=0123456789abcdef\n", "Review/SignKey", "0123456789abcdef", false},
        {"empty file", "", "Face/Pitch", "-15,15", false},
        {"empty preset", "[App]\nPreset=\n", "App/Preset", "Default", true},
    };
    for (const auto& c : cases) {
        // The case "other case key" expects 90 with no invalid line: a lower-case section and key
        // are not matched to Face/Sharpness at all.
        SCOPED_TRACE(c.name);
        write(path, c.bytes);
        log.clear();
        CAppConfig config;
        config.init(path, 0);
        EXPECT_EQ(config.getString(c.key), c.value);
        // The invalid line is matched by its exact text with the quoted key, so another key's
        // report does not count.
        EXPECT_EQ(log.contains(QString("Invalid Setting. Key:\"%1\"").arg(c.key)), c.invalid)
            << qPrintable(log.text());
        const QMap<QString, QString> disk = onDisk();
        for (const auto& kv : defaults())
            EXPECT_TRUE(disk.contains(kv.first)) << qPrintable(kv.first);
        // Removed so the next case starts with only its own bytes, written by the next call.
        QFile::remove(path);
    }
}

TEST_F(ConfigTest, SignKeyIsSixteenBytesEvenAfterABadOverlay)
{
    const QString other = dir.filePath("other.ini");
    write(other, "[Review]\nSignKey=short\n");
    CAppConfig c;
    c.init(path, 0);
    // The short key is rejected in memory, yet the next start reports it invalid, so the bad text
    // was written to the file.
    c.overset(other);
    EXPECT_EQ(c.signKey(), QByteArray(CAppConfig::kDefaultSignKey));
    // At the next start the bad text is reported and the default used.
    log.clear();
    CAppConfig next;
    next.init(path, 0);
    EXPECT_TRUE(log.contains("Invalid Setting. Key:\"Review/SignKey\""));
    EXPECT_EQ(next.signKey(), QByteArray(CAppConfig::kDefaultSignKey));
}

TEST_F(ConfigTest, UnwritableFileStillServesDefaults)
{
    // A regular file named "file" makes file/kolv.ini impossible to create, yet preset 2 still
    // applies in memory and the defaults are still served.
    write(dir.filePath("file"), "x");
    CAppConfig c;
    c.init(dir.filePath("file/kolv.ini"), 2);
    EXPECT_EQ(c.presetName(), "WesterlaneB");
    EXPECT_EQ(c.getString("Face/Pitch"), "-15,15");
    EXPECT_TRUE(log.contains("Setting file not writable"));
}

TEST_F(ConfigTest, InstancesAndDefaultPaths)
{
    // instance() returns the same object on every call.
    EXPECT_EQ(&CAppConfig::instance(), &CAppConfig::instance());
    EXPECT_EQ(&CUserConfig::instance(), &CUserConfig::instance());
    EXPECT_EQ(CAppConfig::defaultFilePath(), QCoreApplication::applicationDirPath() + "/kolv.ini");

    // The TmpDir property moves user.ini into that folder; it is cleared afterwards so the
    // home-based path is used.
    qApp->setProperty("TmpDir", dir.path());
    EXPECT_EQ(CUserConfig::defaultFilePath(), dir.filePath("user.ini"));
    qApp->setProperty("TmpDir", QVariant());
    // Without the property the work root is Documents/SELK/kolv of this (isolated) home.
    EXPECT_TRUE(CUserConfig::defaultFilePath().endsWith("/SELK/kolv/user.ini"));
    EXPECT_TRUE(CUserConfig::defaultFilePath().startsWith(QDir::homePath()));
}

TEST_F(ConfigTest, UserConfigDefaultsToTheImageFolder)
{
    const QString user = dir.filePath("user.ini");
    // The ImgDir property supplies the default for User/OutPutDir.
    qApp->setProperty("ImgDir", dir.filePath("img"));
    {
        CUserConfig u;
        u.init(user, 0);
        EXPECT_EQ(u.getString("User/OutPutDir"), dir.filePath("img"));
        EXPECT_EQ(u.keys(), QStringList{"User/OutPutDir"});
    }
    QSettings s(user, QSettings::IniFormat);
    EXPECT_EQ(s.value("User/OutPutDir").toString(), dir.filePath("img"));

    // An empty folder falls back to the default; a set one stays.
    write(user, "[User]\nOutPutDir=\n");
    log.clear();
    CUserConfig u;
    // An empty OutPutDir is reported invalid and replaced by the ImgDir default, with preset 2 as
    // well as with 0.
    u.init(user, 2);
    EXPECT_EQ(u.getString("User/OutPutDir"), dir.filePath("img"));
    EXPECT_TRUE(log.contains("Invalid Setting. Key:\"User/OutPutDir\""));
    qApp->setProperty("ImgDir", QVariant());

    // With ImgDir cleared, a folder that is set is kept as written.
    write(user, "[User]\nOutPutDir=/data/out\n");
    CUserConfig mine;
    mine.init(user, 0);
    EXPECT_EQ(mine.getString("User/OutPutDir"), "/data/out");
}

} // namespace

int main(int argc, char** argv)
{
    // qApp, applicationDirPath and the application version need a QCoreApplication; the version is
    // set to the table's IniVersion before any test runs.
    QCoreApplication app(argc, argv);
    app.setApplicationVersion("1.2.2-220331140230");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
