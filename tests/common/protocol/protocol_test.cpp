/*
 * Checks the shared protocol helpers: the error-code text table and its fallback, the byte-size
 * text, and framing with a fixed terminator. It also covers writes that carry on through partial
 * device writes, the request and reply envelopes encoded with xpack, and where the local socket
 * and lock files are placed. packFrame builds frames and takeFrame cuts them: each call consumes
 * one complete frame from the front of a buffer and leaves the rest for the next call. Most tests
 * are table-driven and print the input row on a mismatch.
 */
#include "common/protocol/Protocol.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdlib>

namespace {

struct CodeRow {
    int code;
    const char* text;
};

TEST(ProtocolErrorCode, EveryCodeHasItsExactText)
{
    // Exact text matters because replies carry it in their msg field, as
    // ReplyCarriesTheTableTextOfItsCode shows.
    const CodeRow rows[] = {
        {-1, "未知错误"}, {0, "正常"}, {101, "照片质量不合格"}, {102, "左右偏转角度过大"},
        {103, "上下偏转角度过大"}, {104, "五官不完整"}, {105, "闭眼"}, {106, "嘴巴张开"},
        {107, "未检测到人脸"}, {108, "不允许佩戴眼镜"}, {109, "多张人脸"}, {110, "文件验证失败"},
        {111, "无效特征值"}, {112, "平面旋转角度过大"}, {113, "图片尺寸太小"}, {114, "头部不居中"},
        {115, "脸宽偏大"}, {116, "脸宽偏小"}, {117, "头高偏大"}, {118, "头高偏小"},
        {119, "文件过大"}, {120, "文件过小"}, {121, "身体宽度过窄"}, {122, "文件不存在"},
        {123, "图片模糊"}, {124, "背景色不同"}, {125, "图片尺寸太大"},
        {130, "内部错误\xEF\xBC\x9A模型加载失败"}, {131, "内部错误\xEF\xBC\x9A图片生成失败"},
        {132, "无效图片"}, {133, "内部错误\xEF\xBC\x9A无效参数"}, {136, "内部错误\xEF\xBC\x9A索引越界"},
        {138, "内部错误\xEF\xBC\x9AOpenGL错误"}, {139, "无效请求"},
        // codes without a row fall back to the text of -1
        {-2, "未知错误"}, {100, "未知错误"}, {126, "未知错误"}, {134, "未知错误"}, {137, "未知错误"},
        {140, "未知错误"}, {9999, "未知错误"},
    };
    for (const CodeRow& r : rows)
        EXPECT_EQ(errorText(r.code), QString::fromUtf8(r.text)) << r.code;
}

TEST(ProtocolErrorCode, SizeText)
{
    const struct {
        quint32 bytes;
        const char* text;
    } rows[] = {
        {0, "0 B"},           {1, "1.00 B"},        {1023, "1023.00 B"},     {1024, "1.00 KB"},
        {1536, "1.50 KB"},    {1048575, "1024.00 KB"}, {1048576, "1.00 MB"}, {1073741824, "1.00 GB"},
        {4294967295u, "4.00 GB"},
    };
    // Zero is "0 B" without decimals, while any other count gets two decimals. Units step by 1024,
    // so 1048575 stays in KB and rounds to 1024.00, and the largest quint32 rounds to 4.00 GB.
    for (const auto& r : rows)
        EXPECT_EQ(sizeText(r.bytes), QString::fromLatin1(r.text)) << r.bytes;
}

TEST(ProtocolFrame, TakeFrameCutsAtTheFirstTerminator)
{
    const struct {
        QByteArray buffer, frame, rest;
    } rows[] = {
        {"ab#brenkend\ncd", "ab", "cd"},
        {"abc", "", "abc"},
        {"#brenkend\nx", "", "x"},
        {"a#brenkend\nb#brenkend\n", "a", "b#brenkend\n"},
        {"a#brenkend", "", "a#brenkend"},         // terminator without its line feed
        {"{\"a\":\"#brenkend\"}\n", "", "{\"a\":\"#brenkend\"}\n"}, // the line feed must follow directly
        {"", "", ""},
    };
    // takeFrame returns the bytes before the first complete terminator and removes them together
    // with it. Without a complete terminator it returns empty and leaves the buffer untouched. An
    // empty frame also returns empty, so only a shrunken buffer tells the two cases apart.
    for (const auto& r : rows) {
        QByteArray buf = r.buffer;
        EXPECT_EQ(takeFrame(buf), r.frame) << r.buffer.constData();
        EXPECT_EQ(buf, r.rest) << r.buffer.constData();
    }
}

TEST(ProtocolFrame, PackFrameAppendsTheTerminator)
{
    // Even an empty payload gets the terminator, and frames packed back to back come apart in
    // order.
    EXPECT_EQ(packFrame(QByteArray()), QByteArray("#brenkend\n"));
    EXPECT_EQ(packFrame("{}"), QByteArray("{}#brenkend\n"));
    QByteArray buf = packFrame("x") + packFrame("y");
    EXPECT_EQ(takeFrame(buf), QByteArray("x"));
    EXPECT_EQ(takeFrame(buf), QByteArray("y"));
    EXPECT_TRUE(buf.isEmpty());
}

// Accepts at most `step` bytes a write and fails once `failAfter` bytes went through.
class TrickleDevice : public QIODevice {
public:
    // Opens itself write-only so that QIODevice::write reaches writeData.
    TrickleDevice(qint64 step, qint64 failAfter) : step(step), failAfter(failAfter) { open(WriteOnly); }
    QByteArray data;
    int writes = 0;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* d, qint64 len) override
    {
        ++writes;
        // Fails once data already holds failAfter bytes; the failing call still counts in writes.
        if (data.size() >= failAfter)
            return -1;
        const qint64 n = qMin(len, step);
        data.append(d, int(n));
        return n;
    }

private:
    qint64 step, failAfter;
};

TEST(ProtocolFrame, WriteFullyWritesEveryByteOrStopsAtTheFirstError)
{
    const QByteArray bytes = "0123456789abcdef";
    TrickleDevice partial(3, 1 << 20);
    EXPECT_TRUE(writeFully(&partial, bytes.constData(), bytes.size()));
    EXPECT_EQ(partial.data, bytes);

    // With step 4 and limit 8, calls 1 and 2 store 8 bytes and call 3 returns -1, so writeFully
    // must stop after three calls.
    TrickleDevice failing(4, 8);
    EXPECT_FALSE(writeFully(&failing, bytes.constData(), bytes.size()));
    EXPECT_EQ(failing.data, bytes.left(8));
    EXPECT_EQ(failing.writes, 3); // nothing is written after the failure

    // A QBuffer that was never opened and a null device both fail rather than write.
    QBuffer closed;
    EXPECT_FALSE(writeFully(&closed, bytes.constData(), bytes.size()));
    EXPECT_FALSE(writeFully(nullptr, bytes.constData(), bytes.size()));
}

TEST(ProtocolPackage, EmptyKeyBecomesAFreshGeneratedKey)
{
    // An empty or omitted key becomes 32 lowercase hex characters, different each time; a key of
    // blanks is kept as given.
    const QRegularExpression hex32(QStringLiteral("^[0-9a-f]{32}$"));
    StReqPackage a(QStringLiteral("PhotoReview"), QString());
    StReqPackage b(QStringLiteral("PhotoReview"));
    EXPECT_TRUE(hex32.match(a.key).hasMatch()) << a.key.toStdString();
    EXPECT_TRUE(hex32.match(b.key).hasMatch()) << b.key.toStdString();
    EXPECT_NE(a.key, b.key);
    EXPECT_EQ(StReqPackage(QStringLiteral("Seg"), QStringLiteral("   ")).key, QStringLiteral("   "));
    EXPECT_EQ(StReqPackage(QStringLiteral("Seg"), QStringLiteral("k1")).key, QStringLiteral("k1"));
}

TEST(ProtocolPackage, ReplyCarriesTheTableTextOfItsCode)
{
    StRepPackage rep(QStringLiteral("PhotoReview"), QStringLiteral("k"), 0);
    EXPECT_TRUE(rep.isOk());
    // Encoding emits type, key, code and msg in that order, and msg is the table text for the
    // code.
    EXPECT_EQ(xpack::json_encode(rep),
              QStringLiteral(R"({"type":"PhotoReview","key":"k","code":0,"msg":"正常"})").toUtf8());
    // setCode refreshes msg. Codes 130 and 138 count as internal errors, while 129, which has no
    // table row, does not.
    rep.setCode(138);
    EXPECT_EQ(rep.msg, QStringLiteral("内部错误：OpenGL错误"));
    EXPECT_FALSE(rep.isOk());
    EXPECT_TRUE(rep.isInternalError());
    rep.setCode(129);
    EXPECT_EQ(rep.msg, QStringLiteral("未知错误"));
    EXPECT_FALSE(rep.isInternalError());
    rep.setCode(130);
    EXPECT_TRUE(rep.isInternalError());
}

TEST(ProtocolPackage, RequestEnvelopeDecodesOverItsDefaults)
{
    StReqPackage req;
    const QString generated = req.key;
    // Decoding fills only the fields present in the JSON, so the default request's generated key
    // survives; encoding a request writes only type and key.
    ASSERT_TRUE(xpack::json_decode(R"({"type":"Quit"})", req));
    EXPECT_EQ(req.type, QStringLiteral("Quit"));
    EXPECT_EQ(req.key, generated);
    EXPECT_EQ(xpack::json_encode(StReqPackage(QStringLiteral("Hello"), QStringLiteral("k"))),
              QByteArray(R"({"type":"Hello","key":"k"})"));
}

TEST(ProtocolLocalName, SocketAndLockLiveInTheUsersRuntimeFolder)
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    ASSERT_FALSE(runtime.isEmpty());
    const QString dir = QDir(QString::fromLocal8Bit(runtime)).absolutePath();
    // The socket name is the runtime folder plus "grell-" and the id unchanged, even with a space,
    // and the lock path adds ".lock".
    EXPECT_EQ(localServerName(QStringLiteral("1")), dir + QStringLiteral("/grell-1"));
    EXPECT_EQ(localServerName(QStringLiteral("x y")), dir + QStringLiteral("/grell-x y"));
    EXPECT_EQ(localServerLockPath(QStringLiteral("2")), dir + QStringLiteral("/grell-2.lock"));
}

TEST(ProtocolLocalName, UnusableRuntimeFolderNeverFallsBackToTheSharedTmp)
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray tmp = qgetenv("TMPDIR");
    const QString home = QDir::homePath();
    const QString cache = QDir(home).filePath(QStringLiteral("cache-of-test"));
    // Neither the runtime folder nor Qt's own fallback under the temp folder is usable
    // (as when someone else squats /tmp/runtime-<user>).
    const QString plainFile = QDir(home).filePath(QStringLiteral("not-a-folder"));
    QFile file(plainFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(plainFile));
    qputenv("TMPDIR", QFile::encodeName(plainFile));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));
    // The names are computed while the variables point at the plain file, and the environment is
    // restored before the checks, so later tests see the original values.
    const QString name = localServerName(QStringLiteral("1"));
    const QString lock = localServerLockPath(QStringLiteral("1"));
    qputenv("XDG_RUNTIME_DIR", runtime);
    qputenv("TMPDIR", tmp);
    qunsetenv("XDG_CACHE_HOME");
    // The fallback is "grell-<id>" under XDG_CACHE_HOME, and that folder exists afterwards.
    EXPECT_EQ(name, cache + QStringLiteral("/grell-1"));
    EXPECT_TRUE(QFileInfo(cache).isDir());
    EXPECT_EQ(lock, name + QStringLiteral(".lock"));
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
