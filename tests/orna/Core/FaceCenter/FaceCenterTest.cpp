// The face-analysis thread: weekly reload, worker pool, request guard, one thread for every kit call.

#include "FakeKit.h"
#include "LogCapture.h"

#include "common/FaceWorker/FWSeg.h"
#include "common/FaceWorker/FWServices.h"
#include "common/FaceWorker/FaceWorker.h"
#include "common/protocol/Package.h"
#include "kolv/Config/AppConfig.h"
#include "orna/Core/FaceCenter/FWFactory.h"
#include "orna/Core/FaceCenter/FaceCenter.h"
#include "orna/Core/Server/Router.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

namespace {

// A worker whose behaviour is chosen by the request key.
class ScriptedWorker : public FaceWorker
{
public:
    // The name decides writesKeyPhoto, so a ScriptedReader and a ScriptedA are handled differently
    // when a request fails.
    explicit ScriptedWorker(const QString &name) : FaceWorker(name) {}

    // Records the calling thread's name and counts the start before anything else, so throwing and
    // empty requests are counted too; then the key prefix picks the behaviour, and any other key
    // gets an encoded reply with code 0 echoing type and key.
    QByteArray work(const SockPackage &pkg) override
    {
        threads << QThread::currentThread()->objectName();
        ++started;
        // Held until the test lets it go or the thread is asked to stop, so that what the test posts
        // meanwhile waits behind it however slowly the test runs.
        if (pkg.key.startsWith("held")) {
            // exchange(false) consumes the release, so one true lets exactly one held request go;
            // an interruption request frees it when the thread stops.
            while (!release.exchange(false) && !QThread::currentThread()->isInterruptionRequested())
                QThread::msleep(1);
        }
        if (pkg.key.startsWith("throw"))
            throw std::runtime_error("scripted failure");
        if (pkg.key.startsWith("int"))
            throw 42;
        if (pkg.key.startsWith("empty"))
            return QByteArray();
        return xpack::json_encode(StRepPackage(pkg.type, pkg.key, 0));
    }

    // A "...Reader" only reads photos: <ImgDir>/<key>.jpg is not its output.
    bool writesKeyPhoto() const override { return !name().endsWith("Reader"); }

    // Shared by every worker the factory makes; SetUp resets all three before each test.
    static QStringList threads;
    static std::atomic<int> started; // read while the face thread runs
    static std::atomic<bool> release; // lets one held request go
};

QStringList ScriptedWorker::threads;
std::atomic<int> ScriptedWorker::started{0};
std::atomic<bool> ScriptedWorker::release{false};

class FaceCenterTest : public ::testing::Test
{
protected:
    // Points the app's ImgDir and the working directory at a fresh temporary folder, writes
    // one-byte files at the two model paths, installs the fake kit, and makes the factory build
    // ScriptedWorker for names starting with Scripted and null for any other.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The config is one per process, so only the first test opens it and later tests keep its
        // file path.
        if (!CAppConfig::instance().isOpen())
            CAppConfig::instance().init(dir.filePath("kolv.ini"), 0);
        qApp->setProperty("ImgDir", dir.path());
        QDir::setCurrent(dir.path());
        QDir().mkpath("model/facekit");
        QDir().mkpath("model/fkseg");
        for (const char *p : {"model/facekit/facekit-model.bin", "model/fkseg/model.cpu"}) {
            QFile f(p);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("m");
        }
        fake::install();
        ScriptedWorker::threads.clear();
        ScriptedWorker::started = 0;
        ScriptedWorker::release = false;
        FWFactory::setCreator([](const QString &name) -> FaceWorker * {
            return name.startsWith("Scripted") ? new ScriptedWorker(name) : nullptr;
        });
        log.clear();
    }

    // Clears the creator and the clock, whose lambda in the reload test refers to a local of that
    // test.
    void TearDown() override
    {
        FWFactory::setCreator(nullptr);
        FaceCenter::setClock(nullptr);
    }

    // Calls serve on the calling thread with an empty JSON object as body and parses the reply; a
    // reply that is not a JSON object yields an empty one.
    static QJsonObject served(FaceCenter &center, const QString &type, const QString &key)
    {
        return QJsonDocument::fromJson(center.serve(SockPackage{type, key, QByteArray("{}")})).object();
    }

    QTemporaryDir dir;
    LogCapture log;
};

// Parses local time in the fixed format; text that does not match gives an invalid QDateTime.
QDateTime at(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), "yyyy-MM-dd hh:mm:ss");
}

TEST(FaceCenterWeekly, DueIsTheLatestSaturdayThreeOClock)
{
    // Each row maps a moment to the due time expected; a Saturday at 02:59:59 is before that day's
    // 03:00, so its due time is the Saturday a week earlier, while exactly 03:00:00 is already
    // due.
    const struct { const char *now, *due; } rows[] = {
        {"2026-12-12 03:00:00", "2026-12-12 03:00:00"}, // Saturday, on the dot
        {"2026-12-12 02:59:59", "2026-12-05 03:00:00"},
        {"2026-12-12 23:00:00", "2026-12-12 03:00:00"},
        {"2026-12-14 10:00:00", "2026-12-12 03:00:00"}, // Monday
        {"2026-12-18 23:59:59", "2026-12-12 03:00:00"}, // Friday
        {"2027-01-02 03:00:01", "2027-01-02 03:00:00"}, // across the year
    };
    for (const auto &r : rows)
        EXPECT_EQ(FaceCenter::weeklyDue(at(r.now)), at(r.due)) << r.now;
}

TEST(FaceCenterKeys, OnlySafeKeysPass)
{
    // The rows accept ASCII letters, digits, '-' and '_' up to 64 characters and reject the empty
    // key, 65 characters, slashes, dots, spaces, non-ASCII and a newline.
    const struct { QString key; bool ok; } rows[] = {
        {"kolv20260101120000", true}, {"A-b_9", true}, {QString(64, 'x'), true}, {QString(65, 'x'), false},
        {"", false}, {"../x", false}, {"a/b", false}, {"a b", false}, {"a.jpg", false}, {QString::fromUtf8("é"), false},
        {"a\n", false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(FaceCenter::isSafeKey(r.key), r.ok) << r.key.toStdString();
}

TEST_F(FaceCenterTest, ReloadsOncePerSaturdayWhateverTheTimerDoes)
{
    QDateTime now = at("2026-12-10 12:00:00");
    // The lambda reads now by reference, so assigning now before each onTimeout moves the centre's
    // clock.
    FaceCenter::setClock([&now] { return now; });
    FaceCenter center;
    // Expected running counts of reload lines: one per due Saturday however often or late the
    // timeout fires, one after several missed weeks, none from repeats or a clock stepped back,
    // and the clock set years ahead and put right still leaves the next Saturday due.
    const struct { const char *time; int reloads; } steps[] = {
        {"2026-12-11 23:59:00", 0},
        {"2026-12-12 02:59:59", 0}, // early timeout
        {"2026-12-12 03:00:30", 1},
        {"2026-12-12 03:01:30", 1},
        {"2026-12-12 03:00:59", 1}, // clock stepped back within the minute
        {"2026-12-13 03:00:30", 1}, // Sunday
        {"2026-12-19 03:20:00", 2}, // a long request delayed the timer
        {"2026-12-19 03:21:00", 2},
        {"2027-01-09 10:00:00", 3}, // weeks missed: one reload
        {"2027-01-09 10:01:00", 3},
        {"2030-06-01 03:00:30", 4}, // clock set far ahead, then put right
        {"2027-01-13 12:00:00", 4},
        {"2027-01-16 03:00:30", 5},
        {"2027-01-16 03:01:30", 5},
    };
    for (const auto &s : steps) {
        now = at(s.time);
        // Called directly, so no timer or thread is involved.
        center.onTimeout();
        EXPECT_EQ(log.lines.count("Fkit Reload"), s.reloads) << s.time;
    }
}

TEST_F(FaceCenterTest, PoolReusesWorkersAndDropsStrangers)
{
    // The first pull creates and logs; a pushed worker comes back on the next pull with no log
    // line; while w2 is out a second one is made, and after both return the test expects w2,
    // pushed first, to come back.
    FWFactory factory;
    FaceWorker *w1 = factory.pull("ScriptedA");
    EXPECT_TRUE(log.has("create worker \"ScriptedA\" for \"ScriptedA\""));
    factory.push(w1);
    log.clear();
    FaceWorker *w2 = factory.pull("ScriptedA");
    EXPECT_EQ(w1, w2);
    EXPECT_TRUE(log.lines.isEmpty());
    // in use: a second one is made, and both go back to the list
    FaceWorker *w3 = factory.pull("ScriptedA");
    EXPECT_NE(w3, w2);
    factory.push(w2);
    factory.push(w3);
    EXPECT_EQ(factory.pull("ScriptedA"), w2);
    factory.push(w2);

    // The creator returns null for this name, so an Unknown worker is made, and pushing it removes
    // it instead of keeping it in the list.
    FaceWorker *unknown = factory.pull("Nothing");
    EXPECT_EQ(unknown->name(), QString("Unknown"));
    EXPECT_TRUE(log.has("create worker \"Unknown\" for \"Nothing\""));
    factory.push(unknown);
    EXPECT_TRUE(log.has("remove worker \"Unknown\""));
}

TEST_F(FaceCenterTest, EveryServiceRowMakesItsOwnWorker)
{
    FW::ReviewConfig loaded;
    FW::loadReviewConf(loaded);
    // Each service row must create a worker named by its type, be a ReviewFaceWorker exactly when
    // its reviewConfig flag is set, load the same image size as loadReviewConf, and, for FWSeg,
    // take the ImgDir set in SetUp.
    for (const FW::Service &row : FW::services()) {
        SCOPED_TRACE(row.type);
        std::unique_ptr<FaceWorker> worker(FWFactory::create(QString::fromLatin1(row.type)));
        ASSERT_TRUE(worker);
        EXPECT_EQ(worker->name(), QString::fromLatin1(row.type));
        const auto *review = dynamic_cast<const ReviewFaceWorker *>(worker.get());
        EXPECT_EQ(review != nullptr, row.reviewConfig);
        if (review) {
            EXPECT_EQ(review->config().imageSize, loaded.imageSize);
        }
        if (const auto *seg = dynamic_cast<const FWSeg *>(worker.get())) {
            EXPECT_EQ(seg->settings().imgDir, dir.path());
        }
    }
    EXPECT_EQ(FW::findService("photoreview"), nullptr);
}

TEST_F(FaceCenterTest, RequestGuard)
{
    FaceCenter center;
    // Output photos named key.jpg for the two throwing keys, to see which failure removes its
    // photo.
    for (const char *name : {"throw1.jpg", "throw2.jpg"}) {
        QFile out(dir.filePath(name));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    }

    // Any throw gives 131, an empty result, an unsafe key or an unknown type gives 139, and no
    // reply carries data; workers run for ok1, throw1, throw2, int1, empty1 and ok2, six in all,
    // since NoSuchType gets no ScriptedWorker.
    const struct { const char *type, *key; int code; bool data; } rows[] = {
        {"ScriptedA", "ok1", 0, false},
        {"ScriptedA", "throw1", 131, false},  // output removed, worker goes on
        {"ScriptedReader", "throw2", 131, false}, // another service's photo stays
        {"ScriptedA", "int1", 131, false},
        {"ScriptedA", "empty1", 139, false},  // undecodable record
        {"ScriptedA", "../bad", 139, false},  // before any worker runs
        {"NoSuchType", "k1", 139, false},
        {"ScriptedA", "ok2", 0, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.key);
        const QJsonObject reply = served(center, r.type, r.key);
        EXPECT_EQ(reply.value("type").toString(), QString(r.type));
        EXPECT_EQ(reply.value("key").toString(), QString(r.key));
        EXPECT_EQ(reply.value("code").toInt(), r.code);
        EXPECT_EQ(reply.contains("data"), r.data);
    }
    EXPECT_FALSE(QFile::exists(dir.filePath("throw1.jpg")));
    EXPECT_TRUE(QFile::exists(dir.filePath("throw2.jpg")));
    // the unsafe key never reached a worker
    EXPECT_EQ(ScriptedWorker::threads.size(), 6);
}

// A queued call to the work slot with the same type each time, so requests arrive in posting
// order; SockPackage must be registered as a metatype first.
void post(FaceCenter &center, const QString &key, quint64 sock)
{
    QMetaObject::invokeMethod(&center, "work", Qt::QueuedConnection,
                              Q_ARG(SockPackage, (SockPackage{"ScriptedA", key, "{}"})), Q_ARG(quint64, sock));
}

// A minute only tells "never" from a busy machine's "slow".
bool waitUntil(const std::function<bool()> &done)
{
    // Pumps the main loop, where finish and done are delivered, in slices of up to 20 ms with a 5
    // ms pause, and gives up after a minute.
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20), QThread::msleep(5);
    return done();
}

TEST_F(FaceCenterTest, ThreadLoadsServesInOrderAndUnloads)
{
    qRegisterMetaType<SockPackage>("SockPackage");
    QStringList keys;
    QList<quint64> socks, doneSocks;
    {
        // Scoped so the destructor stops the thread before the kit calls are checked.
        FaceCenter center;
        // With qApp as context the slots run on the main thread, which waitUntil pumps.
        QObject::connect(&center, &FaceCenter::finish, qApp, [&](const QByteArray &data, quint64 sock) {
            keys << QJsonDocument::fromJson(data).object().value("key").toString();
            socks << sock;
        });
        QObject::connect(&center, &FaceCenter::done, qApp, [&](quint64 sock, qint64 bytes) {
            doneSocks << sock;
            EXPECT_EQ(bytes, 2); // "{}"
        });
        center.start();
        for (int i = 0; i < 5; ++i)
            post(center, QString("k%1").arg(i), quint64(i));
        EXPECT_TRUE(waitUntil([&] { return doneSocks.size() == 5; }));
    }
    EXPECT_EQ(keys, QStringList({"k0", "k1", "k2", "k3", "k4"}));
    EXPECT_EQ(socks, (QList<quint64>{0, 1, 2, 3, 4}));
    EXPECT_EQ(doneSocks, socks);
    // Every request ran on the one thread named FkitThread.
    EXPECT_EQ(ScriptedWorker::threads, QStringList({"FkitThread", "FkitThread", "FkitThread", "FkitThread", "FkitThread"}));
    const QStringList &calls = fake::record().calls;
    // The kit handle is created once and shut down only after it was created.
    EXPECT_EQ(calls.count("CreateApiHandle"), 1);
    EXPECT_TRUE(calls.contains("ShutDown"));
    EXPECT_TRUE(calls.contains("FKSEG_release_module"));
    EXPECT_LT(calls.indexOf("CreateApiHandle"), calls.indexOf("ShutDown"));
}

// What waits behind the request in hand is dropped, one line each time: a closed connection's
// requests, and at the stop all of them.
TEST_F(FaceCenterTest, WaitingRequestsOfAClosedConnectionAndAtTheStopAreDropped)
{
    qRegisterMetaType<SockPackage>("SockPackage");
    QStringList keys;
    {
        FaceCenter center;
        QObject::connect(&center, &FaceCenter::finish, qApp, [&](const QByteArray &data, quint64) {
            keys << QJsonDocument::fromJson(data).object().value("key").toString();
        });
        center.start();
        // Trace: held-a0 is in hand while a1, a2 and a3 of connection 1 are dropped by onClosed,
        // giving 3; release then serves held-a0, b0 and b1; held-c0 is in hand at the stop, so c1
        // and c2 are the 2 dropped at quit.
        post(center, "held-a0", 1);
        // Waits until held-a0 is in hand, so the posts below queue behind it.
        ASSERT_TRUE(waitUntil([] { return ScriptedWorker::started == 1; }));
        for (const auto &r : {std::make_pair("a1", 1), {"a2", 1}, {"b0", 2}, {"a3", 1}})
            post(center, r.first, quint64(r.second));
        QMetaObject::invokeMethod(&center, "onClosed", Qt::QueuedConnection, Q_ARG(quint64, 1));
        post(center, "b1", 2);
        QCoreApplication::processEvents(); // all queued while held-a0 is in hand
        ScriptedWorker::release = true;
        ASSERT_TRUE(waitUntil([&] { return keys.size() == 3; }));

        post(center, "held-c0", 3);
        // Four started: held-a0, b0, b1 and now held-c0.
        ASSERT_TRUE(waitUntil([] { return ScriptedWorker::started == 4; }));
        post(center, "c1", 3);
        post(center, "c2", 4);
    } // stops with held-c0 in hand: the stop lets it go
    QCoreApplication::processEvents(); // its reply, emitted as the thread ended
    EXPECT_EQ(keys.join(' '), QString("held-a0 b0 b1 held-c0"));
    // Still four, so c1 and c2 never reached a worker.
    EXPECT_EQ(ScriptedWorker::started, 4);
    EXPECT_TRUE(log.has("Drop 3 requests of closed connection 1")) << log.dump();
    EXPECT_TRUE(log.has("Drop 2 queued requests at quit")) << log.dump();
    EXPECT_TRUE(fake::record().calls.contains("ShutDown"));
}

// A closed connection's requests are let go at once, while the request in hand still runs: the
// memory they hold does not wait for the face-analysis thread. The others are served on in order,
// each reported done with what it held.
TEST_F(FaceCenterTest, AClosedConnectionsRequestsAreLetGoWhileTheOneInHandRuns)
{
    qRegisterMetaType<SockPackage>("SockPackage");
    QStringList keys;
    QList<qint64> doneBytes;
    // A 1 MiB body shared by the three requests of connection 2; only while a queued copy holds it
    // is payload shared.
    const QByteArray payload(1 << 20, 'x');
    FaceCenter center;
    QObject::connect(&center, &FaceCenter::finish, qApp, [&](const QByteArray &data, quint64) {
        keys << QJsonDocument::fromJson(data).object().value("key").toString();
    });
    QObject::connect(&center, &FaceCenter::done, qApp, [&](quint64, qint64 bytes) { doneBytes << bytes; });
    center.start();
    post(center, "held-a0", 1);
    ASSERT_TRUE(waitUntil([] { return ScriptedWorker::started == 1; }));
    for (const char *key : {"g0", "g1", "g2"})
        QMetaObject::invokeMethod(&center, "work", Qt::QueuedConnection,
                                  Q_ARG(SockPackage, (SockPackage{"ScriptedA", key, payload})), Q_ARG(quint64, 2));
    const QVariantHash freeData{{"img", "p.jpg"}, {"k", QVariantList{1, "two"}}};
    QMetaObject::invokeMethod(&center, "work", Qt::QueuedConnection,
                              Q_ARG(SockPackage, (SockPackage{"ScriptedA", "a1", "{}", freeData})), Q_ARG(quint64, 1));
    QMetaObject::invokeMethod(&center, "onClosed", Qt::QueuedConnection, Q_ARG(quint64, 2));
    // Delivers the queued work and onClosed calls before the checks below.
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.has("Drop 3 requests of closed connection 2")) << log.dump();
    // Detached means no queued request still shares the body, so the three were freed though
    // held-a0 has not finished.
    EXPECT_TRUE(payload.isDetached()) << "the closed connection's requests are still held";
    EXPECT_EQ(ScriptedWorker::started, 1);

    ScriptedWorker::release = true;
    // Two done reports: held-a0 and a1; g0 to g2 never started.
    ASSERT_TRUE(waitUntil([&] { return doneBytes.size() == 2; }));
    EXPECT_EQ(keys, QStringList({"held-a0", "a1"}));
    EXPECT_EQ(ScriptedWorker::started, 2);
    // The reported size is the whole package's weight, free map included.
    EXPECT_EQ(doneBytes[1], Router::weigh(SockPackage{"ScriptedA", "a1", "{}", freeData}));
    EXPECT_GT(doneBytes[1], 2 + 4 * 32); // the map's texts and nodes count, not only the frame
}

} // namespace

int main(int argc, char **argv)
{
    // Made before the tests so qApp's properties, queued calls and event processing work.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
