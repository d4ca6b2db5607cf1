// The start and end lines every service gets from the FaceWorker base, around its typed work only.

#include "LogCapture.h"

#include "common/FaceWorker/FaceWorker.h"
#include "common/protocol/Package.h"

#include <gtest/gtest.h>

namespace {

// The typed request for the echo service: its data holds one integer code, decoded by XPACK along
// with the base fields.
struct StReq_Echo : StReqPackage {
    struct Data {
        int code = 0;
        XPACK(code)
    } data;

    StReq_Echo() : StReqPackage(QStringLiteral("Echo")) {}

    XPACK_WITH_BASE(StReqPackage, data)
};

// Answers with the code it is asked for and logs one line of its own.
class FWEcho : public FaceWorker
{
public:
    FWEcho() : FaceWorker(QStringLiteral("Echo")) {}

    // Decodes the package into StReq_Echo and calls the typed work below; the tests show the start
    // and finish lines surround that call, and nothing is logged or returned when decoding fails.
    QByteArray work(const SockPackage &pkg) override { return serve<StReq_Echo>(*this, pkg); }

    StRepPackage work(const StReq_Echo &req)
    {
        qDebug() << "echo" << req.data.code;
        // The reply carries the requested code, so the finish line shows that code's text.
        return StRepPackage(req.type, req.key, req.data.code);
    }
};

// The package key is always "k1", which is why the reply and log lines say "k1" even though the
// JSON inside names "other".
SockPackage package(const QByteArray &json)
{
    return SockPackage{QStringLiteral("Echo"), QStringLiteral("k1"), json};
}

} // namespace

TEST(FaceWorkerLog, StartAndFinishLinesFrameTheTypedWork)
{
    const struct {
        int code;
        const char *finish;
    } cases[] = {
        {ErrOk, "\"Echo\" finish \"k1\" \"正常\" elapsed: "},
        {ErrInvalidRequest, "\"Echo\" finish \"k1\" \"无效请求\" elapsed: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        FWEcho worker;
        LogCapture log;
        const QByteArray reply =
            worker.work(package(QStringLiteral("{\"type\":\"Echo\",\"key\":\"other\",\"data\":{\"code\":%1}}")
                                    .arg(c.code)
                                    .toUtf8()));
        EXPECT_TRUE(reply.contains("\"key\":\"k1\"")) << reply.toStdString();
        // Exactly three lines: the start line, the service's own echo line, then the finish line.
        ASSERT_EQ(log.lines.size(), 3) << log.lines.join('\n').toStdString();
        EXPECT_EQ(log.lines[0], QStringLiteral("\"Echo\" \"k1\""));
        EXPECT_EQ(log.lines[1], QStringLiteral("echo %1").arg(c.code));
        EXPECT_TRUE(log.lines[2].startsWith(QString::fromUtf8(c.finish))) << log.lines[2].toStdString();
        bool ms = false;
        // What follows the finish prefix must parse as a whole integer, the elapsed time.
        log.lines[2].mid(QString::fromUtf8(c.finish).size()).toLongLong(&ms);
        EXPECT_TRUE(ms) << log.lines[2].toStdString();
    }
}

TEST(FaceWorkerLog, AnUndecodableRecordLogsNoServiceLines)
{
    FWEcho worker;
    LogCapture log;
    // A string where the integer code is expected fails decoding, giving empty bytes.
    EXPECT_TRUE(worker.work(package("{\"type\":\"Echo\",\"data\":{\"code\":\"x\"}}")).isEmpty());
    EXPECT_FALSE(log.lines.join('\n').contains(QStringLiteral("\"Echo\" \"k1\"")))
        << log.lines.join('\n').toStdString();
    EXPECT_FALSE(log.lines.join('\n').contains(QStringLiteral("finish")));
}
