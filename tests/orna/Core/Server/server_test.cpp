#include "common/protocol/Protocol.h"
#include "orna/Core/Server/Server.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QSysInfo>
#include <QTcpSocket>
#include <QTimer>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstring>
#include <functional>
#include <memory>

namespace {

QByteArray request(const char* type, const char* key)
{
    return xpack::json_encode(StReqPackage(QString::fromLatin1(type), QString::fromLatin1(key)));
}

// The worker's face services as its main hands them over; only the compliance output takes the
// parsed data.
QHash<QString, bool> faceServices()
{
    QHash<QString, bool> out;
    for (const char* type : {"PhotoReview", "GetFeature", "CompFeature", "FileValidate", "Seg", "PhotoDetect",
                             "PhotoAttributeDetection"})
        out.insert(QString::fromLatin1(type), false);
    out.insert(QStringLiteral("OutputCompliancePhoto"), true);
    return out;
}

// Runs the application's own event loop until done() holds (returns 7), the loop is
// quit by the server (returns 0) or timeoutMs pass (returns 9): long enough for a busy machine,
// as it only tells an event that never comes.
int runLoop(const std::function<bool()>& done, int timeoutMs = 60000)
{
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done && done())
            QCoreApplication::exit(7);
    });
    poll.start(5);
    QTimer::singleShot(timeoutMs, &poll, [] { QCoreApplication::exit(9); });
    return QCoreApplication::exec();
}

void settle(int ms = 150)
{
    runLoop(nullptr, ms);
}

// Lowers this process's soft descriptor limit to the lowest free descriptor, so that no descriptor
// can be opened until one in use is closed; gives the limit back when it goes.
class NoFreeDescriptors
{
public:
    NoFreeDescriptors()
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        int lowest = 0;
        while (::fcntl(lowest, F_GETFD) >= 0)
            ++lowest;
        rlimit low = saved;
        low.rlim_cur = rlim_t(lowest);
        ok = setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &saved); }
    bool ok = false;

private:
    rlimit saved{};
};

// A connection left waiting in the listener's backlog: nothing runs the event loop meanwhile.
int connectWaiting(const QString& name)
{
    const QByteArray path = QFile::encodeName(name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= int(sizeof addr.sun_path))
        return -1;
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A test client that collects the frames it receives.
struct Client {
    QLocalSocket sock;
    QByteArray in;
    QList<QByteArray> frames;

    explicit Client(const QString& name)
    {
        QObject::connect(&sock, &QLocalSocket::readyRead, [this] {
            in += sock.readAll();
            for (QByteArray f; !(f = takeFrame(in)).isEmpty();)
                frames << f;
        });
        sock.connectToServer(name);
        EXPECT_TRUE(sock.waitForConnected(2000));
    }
    void send(const QByteArray& bytes)
    {
        sock.write(bytes);
        sock.flush();
    }
    QStringList keys() const
    {
        QStringList out;
        for (const QByteArray& f : frames) {
            StRepPackage rep;
            EXPECT_TRUE(xpack::json_decode(f, rep)) << f.constData();
            out << rep.key;
        }
        return out;
    }
};

class GrellServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        name = localServerName(QStringLiteral("t"));
        server = std::make_unique<Server>();
        server->router()->setFaceServices(faceServices());
        ASSERT_TRUE(server->listenLocal(name));
        // Stands in for the face-analysis thread: answers each routed request with its key.
        QObject::connect(server->router(), &Router::facework, &ctx, [this](const SockPackage& pkg, quint64 sock) {
            routed << pkg;
            conns << sock;
            events << QStringLiteral("work %1").arg(pkg.key);
            if (autoReply)
                answer(routed.size() - 1);
        });
        QObject::connect(server->router(), &Router::hello, &ctx, [this](const SockPackage&, quint64) { ++hellos; });
        QObject::connect(server->router(), &Router::closed, &ctx,
                         [this](quint64 sock) { events << QStringLiteral("closed %1").arg(sock); });
    }
    void TearDown() override
    {
        server.reset();
    }
    // What the face-analysis thread does with routed request i.
    void answer(int i)
    {
        server->sendData(xpack::json_encode(StRepPackage(routed[i].type, routed[i].key, 0)), conns[i]);
        server->onDone(conns[i], Router::weigh(routed[i]));
    }

    LogCapture log;
    QString name;
    std::unique_ptr<Server> server;
    QObject ctx;
    QList<SockPackage> routed;
    QList<quint64> conns;
    QStringList events; // routed keys and closed connections, in the order the face thread would see them
    bool autoReply = true;
    int hellos = 0;
};

TEST_F(GrellServer, SplitFrameIsRoutedOnceComplete)
{
    Client c(name);
    const QByteArray frame = packFrame(request("PhotoReview", "k1"));
    c.send(frame.left(5));
    settle();
    c.send(frame.mid(5, 20));
    settle();
    EXPECT_TRUE(routed.isEmpty());
    c.send(frame.mid(25));
    ASSERT_EQ(runLoop([&] { return c.frames.size() == 1; }), 7);
    ASSERT_EQ(routed.size(), 1);
    EXPECT_EQ(routed[0].type, QStringLiteral("PhotoReview"));
    EXPECT_EQ(routed[0].key, QStringLiteral("k1"));
    EXPECT_EQ(routed[0].data, request("PhotoReview", "k1")); // the whole payload travels on
    EXPECT_EQ(c.keys(), QStringList{QStringLiteral("k1")});
}

TEST_F(GrellServer, CoalescedFramesAndBareTerminatorsAreRoutedInOrder)
{
    Client c(name);
    c.send(QByteArray("#brenkend\n") + packFrame(request("Seg", "a")) + QByteArray("#brenkend\n")
           + packFrame(request("GetFeature", "b")) + packFrame(request("PhotoDetect", "c")).left(12));
    ASSERT_EQ(runLoop([&] { return c.frames.size() == 2; }), 7);
    EXPECT_EQ(c.keys(), (QStringList{"a", "b"}));
    c.send(packFrame(request("PhotoDetect", "c")).mid(12));
    ASSERT_EQ(runLoop([&] { return c.frames.size() == 3; }), 7);
    EXPECT_EQ(c.keys(), (QStringList{"a", "b", "c"}));
    ASSERT_EQ(routed.size(), 3);
    EXPECT_EQ(routed[1].type, QStringLiteral("GetFeature"));
}

TEST_F(GrellServer, EveryPhotoServiceIsRoutedToTheFaceThread)
{
    const QStringList types = {"PhotoReview", "GetFeature", "CompFeature", "FileValidate", "Seg",
                               "PhotoDetect", "PhotoAttributeDetection", "OutputCompliancePhoto"};
    Client c(name);
    for (const QString& type : types)
        c.send(packFrame(QStringLiteral(R"({"type":"%1","key":"%1","data":{"a":1}})").arg(type).toUtf8()));
    ASSERT_EQ(runLoop([&] { return c.frames.size() == types.size(); }), 7);
    QStringList got;
    for (const SockPackage& pkg : routed) {
        got << pkg.type;
        // Only a service named as taking it gets the parsed data.
        EXPECT_EQ(pkg.freeData.value("a").toInt(), pkg.type == "OutputCompliancePhoto" ? 1 : 0) << pkg.type.toStdString();
    }
    EXPECT_EQ(got, types);
    EXPECT_EQ(hellos, 0);
}

// The face-analysis thread drops what a closed connection left waiting: it hears of the close only
// after every request routed for that connection.
TEST_F(GrellServer, CloseFollowsTheConnectionsRequests)
{
    autoReply = false;
    {
        Client gone(name);
        QByteArray all;
        for (int i = 0; i < 50; ++i)
            all += packFrame(request("Seg", qPrintable(QStringLiteral("g%1").arg(i))));
        gone.send(all);
    }
    ASSERT_EQ(runLoop([&] { return events.size() == 51; }), 7) << events.join(", ").toStdString();
    ASSERT_FALSE(conns.isEmpty());
    EXPECT_EQ(events.first(), QStringLiteral("work g0"));
    EXPECT_EQ(events.last(), QStringLiteral("closed %1").arg(conns[0]));
}

TEST_F(GrellServer, RepliesNeverCrossBetweenClients)
{
    Client a(name), b(name);
    for (int i = 0; i < 20; ++i) {
        a.send(packFrame(request("PhotoReview", qPrintable(QStringLiteral("a%1").arg(i)))));
        b.send(packFrame(request("CompFeature", qPrintable(QStringLiteral("b%1").arg(i)))));
    }
    ASSERT_EQ(runLoop([&] { return a.frames.size() == 20 && b.frames.size() == 20; }), 7);
    settle(); // nothing more arrives
    QStringList wantA, wantB;
    for (int i = 0; i < 20; ++i) {
        wantA << QStringLiteral("a%1").arg(i);
        wantB << QStringLiteral("b%1").arg(i);
    }
    EXPECT_EQ(a.keys(), wantA);
    EXPECT_EQ(b.keys(), wantB);
}

TEST_F(GrellServer, ReplyForAGoneClientReachesNobody)
{
    autoReply = false;
    quint64 goneId = 0;
    {
        Client gone(name);
        gone.send(packFrame(request("PhotoReview", "late")));
        ASSERT_EQ(runLoop([&] { return routed.size() == 1; }), 7);
        goneId = conns[0];
        gone.sock.disconnectFromServer();
        ASSERT_EQ(runLoop([&] { return server->connectionCount() == 0; }), 7);
    }
    settle(); // the closed socket is deleted; its address may come back for the next one
    Client next(name);
    ASSERT_EQ(runLoop([&] { return server->connectionCount() == 1; }), 7);
    server->sendData(xpack::json_encode(StRepPackage("PhotoReview", "late", 0)), goneId);
    next.send(packFrame(request("Seg", "mine")));
    ASSERT_EQ(runLoop([&] { return routed.size() == 2; }), 7);
    EXPECT_NE(conns[1], goneId);
    server->sendData(xpack::json_encode(StRepPackage("Seg", "mine", 0)), conns[1]);
    ASSERT_EQ(runLoop([&] { return next.frames.size() == 1; }), 7);
    settle();
    EXPECT_EQ(next.keys(), QStringList{QStringLiteral("mine")});
    EXPECT_TRUE(log.has(QStringLiteral("LocalSocket Disconnect")));
}

TEST_F(GrellServer, UnroutedFramesGetNoReplyAndTheConnectionServesOn)
{
    Client c(name);
    const QByteArray ignored[] = {
        request("Hello", "k"), R"({"type":"quit","key":"k"})", R"({"type":"photoreview"})", R"({"key":"k"})",
        R"({"type":""})", R"({"type":5})", "not json", "[1,2]", "{\"type\":\"Seg\"}{}",
    };
    for (const QByteArray& f : ignored)
        c.send(packFrame(f));
    c.send(packFrame(request("FileValidate", "last")));
    // Quit would end the loop with 0 before the last reply arrives.
    ASSERT_EQ(runLoop([&] { return c.frames.size() == 1; }), 7);
    settle();
    EXPECT_EQ(c.keys(), QStringList{QStringLiteral("last")});
    ASSERT_EQ(routed.size(), 1);
    EXPECT_EQ(routed[0].type, QStringLiteral("FileValidate"));
    EXPECT_EQ(hellos, 1);
    EXPECT_TRUE(log.has(QStringLiteral("type unmatch[type]")));
    EXPECT_TRUE(log.has(QStringLiteral("IsObject()")));
}

TEST_F(GrellServer, QuitEndsTheEventLoopWithoutReply)
{
    Client c(name);
    c.send(packFrame(R"({"type":"Quit","key":"k"})"));
    EXPECT_EQ(runLoop(nullptr), 0);
    EXPECT_TRUE(c.frames.isEmpty());
    EXPECT_TRUE(c.in.isEmpty());
    EXPECT_TRUE(routed.isEmpty());
}

TEST_F(GrellServer, OversizedBufferIsClosedWhileOthersAreServed)
{
    Client hog(name), polite(name);
    ASSERT_EQ(runLoop([&] { return server->connectionCount() == 2; }), 7);
    hog.send(QByteArray(int(Server::kMaxBuffer) + 1, 'x'));
    polite.send(packFrame(request("Seg", "p1")));
    ASSERT_EQ(runLoop([&] { return hog.sock.state() == QLocalSocket::UnconnectedState; }, 120000), 7);
    polite.send(packFrame(request("Seg", "p2")));
    ASSERT_EQ(runLoop([&] { return polite.frames.size() == 2; }), 7);
    EXPECT_EQ(polite.keys(), (QStringList{"p1", "p2"}));
    EXPECT_EQ(server->connectionCount(), 1);
    EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [](const QString& l) { return l.startsWith("Receive buffer over"); }));
}

// The unfinished frames of all connections together are bounded as well: past the bound the
// connection holding the most is closed, whoever read last, and the others are served on. Bytes of
// finished frames and of closed connections no longer count.
TEST_F(GrellServer, UnfinishedFramesOfAllConnectionsTogetherAreBounded)
{
    server->setMaxPendingTotal(1000);
    const auto frameOf = [](const char* key, int size) {
        const QByteArray head = QByteArray(R"({"type":"Seg","key":")") + key + R"(","pad":")";
        return packFrame(head + QByteArray(size - head.size() - 2, 'x') + "\"}");
    };
    const auto gone = [](const Client& c) { return c.sock.state() == QLocalSocket::UnconnectedState; };
    Client big(name), mid(name), small(name), done(name), left(name);
    ASSERT_EQ(runLoop([&] { return server->connectionCount() == 5; }), 7);
    // Finished frames and a client that left hold nothing.
    done.send(frameOf("d1", 900) + frameOf("d2", 900));
    ASSERT_EQ(runLoop([&] { return done.frames.size() == 2; }), 7);
    left.send(frameOf("l1", 900).left(900));
    settle();
    left.sock.disconnectFromServer();
    ASSERT_EQ(runLoop([&] { return server->connectionCount() == 4; }), 7);

    const QByteArray bigFrame = frameOf("b1", 700), midFrame = frameOf("m1", 300), smallFrame = frameOf("s1", 300);
    big.send(bigFrame.left(500));
    mid.send(midFrame.left(250));
    settle();
    EXPECT_EQ(server->connectionCount(), 4) << log.dump();
    small.send(smallFrame.left(251)); // 1001 held: big gives way, not the one that read last
    ASSERT_EQ(runLoop([&] { return gone(big); }), 7) << log.dump();
    EXPECT_TRUE(log.contains(QStringLiteral("Unfinished frames over 1000 bytes in all, close connection"))) << log.dump();
    EXPECT_TRUE(log.find(QStringLiteral("Unfinished frames")).endsWith(QStringLiteral("holding 500"))) << log.dump();
    mid.send(midFrame.mid(250));
    small.send(smallFrame.mid(251));
    ASSERT_EQ(runLoop([&] { return mid.frames.size() == 1 && small.frames.size() == 1; }), 7);

    // The reader itself holds the most: it is the one closed.
    mid.send(midFrame.left(200));
    small.send(frameOf("s2", 900).left(801));
    ASSERT_EQ(runLoop([&] { return gone(small); }), 7) << log.dump();
    mid.send(midFrame.mid(200));
    ASSERT_EQ(runLoop([&] { return mid.frames.size() == 2; }), 7);
    EXPECT_EQ(server->connectionCount(), 2);
    EXPECT_EQ(log.lines.filter(QStringLiteral("Unfinished frames over")).size(), 2) << log.dump();
}

// The requests waiting to be worked are bounded over all connections too, counted as what they
// hold in memory (a parsed free map holds far more than its bytes on the wire): past the bound the
// connection holding the most is closed, whoever sent last, and its requests are let go. Answered
// requests no longer count.
TEST_F(GrellServer, WaitingRequestsOfAllConnectionsTogetherAreBounded)
{
    autoReply = false;
    server->setMaxQueuedTotal(3000);
    const auto frameOf = [](const char* key, int size) {
        const QByteArray head = QByteArray(R"({"type":"Seg","key":")") + key + R"(","pad":")";
        return packFrame(head + QByteArray(size - head.size() - 2, 'x') + "\"}");
    };
    const auto gone = [](const Client& c) { return c.sock.state() == QLocalSocket::UnconnectedState; };
    const auto closeLines = [&] { return log.lines.filter(QStringLiteral("Queued requests over 3000 bytes in all")); };
    Client a(name), b(name), c(name);
    a.send(frameOf("a1", 500) + frameOf("a2", 500) + frameOf("a3", 500));
    ASSERT_EQ(runLoop([&] { return routed.size() == 3; }), 7);
    b.send(frameOf("b1", 1000));
    ASSERT_EQ(runLoop([&] { return routed.size() == 4; }), 7);
    c.send(frameOf("c1", 600)); // 3100 waiting: a gives way, not the one that sent last
    ASSERT_EQ(runLoop([&] { return gone(a) && routed.size() == 5; }), 7) << log.dump();
    ASSERT_EQ(closeLines().size(), 1) << log.dump();
    EXPECT_TRUE(closeLines()[0].endsWith(QStringLiteral("holding 1500"))) << log.dump();
    ASSERT_EQ(runLoop([&] { return events.contains(QStringLiteral("closed %1").arg(conns[0])); }), 7);

    // Some 40 short keys: a frame of a few hundred bytes that holds some 5000 once parsed.
    QByteArray data = R"({"img":"p.jpg")";
    for (int i = 0; i < 40; ++i)
        data += ",\"k" + QByteArray::number(i) + "\":1";
    const QByteArray ocp = R"({"type":"OutputCompliancePhoto","key":"d1","data":)" + data + "}}";
    ASSERT_LT(ocp.size() + 1600, 3000);
    Client d(name);
    d.send(packFrame(ocp));
    ASSERT_EQ(runLoop([&] { return gone(d); }), 7) << log.dump();
    EXPECT_EQ(closeLines().size(), 2) << log.dump();

    // Answered, b1 and c1 hold nothing more: b may send up to the bound again.
    for (const int i : {3, 4})
        answer(i);
    ASSERT_EQ(runLoop([&] { return b.frames.size() == 1 && c.frames.size() == 1; }), 7);
    b.send(frameOf("b2", 2900));
    const int before = routed.size();
    ASSERT_EQ(runLoop([&] { return routed.size() == before + 1; }), 7);
    answer(before);
    ASSERT_EQ(runLoop([&] { return b.frames.size() == 2; }), 7);
    EXPECT_EQ(closeLines().size(), 2) << log.dump();
    EXPECT_EQ(server->connectionCount(), 2);
}

// A free map is built only for data of at most 4096 values (members and array elements at any
// depth); above that the request is answered 139 under its key and never queued, and the
// connection is served on.
TEST_F(GrellServer, FreeDataOverItsBoundIsRefusedUnderItsKey)
{
    const auto members = [](int n) {
        QByteArray out = R"({"img":"p.jpg")";
        for (int i = 1; i < n; ++i)
            out += ",\"k" + QByteArray::number(i) + "\":1";
        return out + "}";
    };
    const auto list = [](int n) {
        QByteArray out = "[0";
        for (int i = 1; i < n; ++i)
            out += ",0";
        return out + "]";
    };
    const struct {
        const char* key;
        QByteArray data;
        bool refused;
    } rows[] = {
        {"flat", members(4096), false},
        {"flat1", members(4097), true},
        {"list", R"({"img":"p.jpg","a":)" + list(4094) + "}", false},
        {"list1", R"({"img":"p.jpg","a":)" + list(4095) + "}", true},
        {"deep", R"({"img":"p.jpg","a":{"b":)" + list(4093) + "}}", false},
        {"deep1", R"({"img":"p.jpg","a":{"b":)" + list(4094) + "}}", true},
    };
    Client c(name);
    for (const auto& r : rows)
        c.send(packFrame(QByteArray(R"({"type":"OutputCompliancePhoto","key":")") + r.key + R"(","data":)" + r.data + "}"));
    c.send(packFrame(request("Seg", "after")));
    ASSERT_EQ(runLoop([&] { return c.frames.size() == int(std::size(rows)) + 1; }), 7);
    QHash<QString, StRepPackage> replies;
    for (const QByteArray& f : c.frames) {
        StRepPackage rep;
        ASSERT_TRUE(xpack::json_decode(f, rep)) << f.constData();
        replies.insert(rep.key, rep);
    }
    QStringList queued;
    for (const SockPackage& pkg : routed)
        queued << pkg.key;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key);
        ASSERT_TRUE(replies.contains(r.key));
        EXPECT_EQ(replies[r.key].code, r.refused ? 139 : 0);
        EXPECT_EQ(replies[r.key].type, QStringLiteral("OutputCompliancePhoto"));
        EXPECT_EQ(queued.contains(r.key), !r.refused);
    }
    EXPECT_EQ(replies[QStringLiteral("flat1")].msg, QString::fromUtf8("无效请求"));
    EXPECT_EQ(log.lines.filter(QStringLiteral("Request data over 4096 values, refused")).size(), 3) << log.dump();
}

// At the connection bound a connection waiting for its reply never gives way: when every one
// waits, the newcomer is closed at once (logged once per burst) and the waiting ones keep their
// requests. Once one is answered it is idle, and it gives way to the next newcomer.
TEST_F(GrellServer, AtTheConnectionBoundWithEveryOneWaitingTheNewcomerIsClosed)
{
    autoReply = false;
    server->setMaxConnections(3);
    const auto gone = [](const Client& c) { return c.sock.state() == QLocalSocket::UnconnectedState; };
    const auto indexOf = [&](const char* key) {
        for (int i = 0; i < routed.size(); ++i)
            if (routed[i].key == QLatin1String(key))
                return i;
        return -1;
    };
    Client a(name), b(name), c(name);
    a.send(packFrame(request("Seg", "a1")));
    b.send(packFrame(request("Seg", "b1")));
    c.send(packFrame(request("Seg", "c1")));
    ASSERT_EQ(runLoop([&] { return routed.size() == 3; }), 7);
    Client d(name);
    ASSERT_EQ(runLoop([&] { return gone(d); }), 7) << log.dump();
    Client e(name);
    ASSERT_EQ(runLoop([&] { return gone(e); }), 7) << log.dump();
    settle();
    EXPECT_FALSE(gone(a) || gone(b) || gone(c));
    EXPECT_EQ(server->connectionCount(), 3);
    EXPECT_TRUE(events.filter(QStringLiteral("closed")).isEmpty()) << events.join(", ").toStdString();
    EXPECT_EQ(log.lines.filter(QStringLiteral("Connections at 3 all wait for a reply, close the new one")).size(), 1)
        << log.dump();
    EXPECT_FALSE(log.contains(QStringLiteral("close the one idle longest"))) << log.dump();

    answer(indexOf("b1"));
    ASSERT_EQ(runLoop([&] { return b.frames.size() == 1; }), 7);
    Client f(name);
    ASSERT_EQ(runLoop([&] { return gone(b); }), 7) << log.dump();
    f.send(packFrame(request("Seg", "f1")));
    ASSERT_EQ(runLoop([&] { return routed.size() == 4; }), 7);
    for (const char* key : {"a1", "c1", "f1"})
        answer(indexOf(key));
    ASSERT_EQ(runLoop([&] { return a.frames.size() == 1 && c.frames.size() == 1 && f.frames.size() == 1; }), 7);
    EXPECT_EQ(a.keys(), QStringList{"a1"});
    EXPECT_EQ(c.keys(), QStringList{"c1"});
}

// Every connection holds a descriptor, so their number is bounded; past the bound a newcomer is
// served and the connection idle the longest gives way (one that waits for a reply is not idle, a
// reply written to one is activity), logged once per burst.
TEST_F(GrellServer, PastTheConnectionBoundTheOneIdleLongestGivesWay)
{
    autoReply = false;
    server->setMaxConnections(3);
    const auto burstLines = [&] {
        return std::count_if(log.lines.begin(), log.lines.end(),
                             [](const QString& l) { return l.startsWith("Connections at 3 close the one idle longest"); });
    };
    const auto gone = [](const Client& c) { return c.sock.state() == QLocalSocket::UnconnectedState; };
    // Waits until the server has taken what happened, then lets some time pass.
    const auto taken = [&](const std::function<bool()>& done) {
        ASSERT_EQ(runLoop(done), 7) << log.dump();
        settle(30);
    };
    Client a(name);
    a.send(packFrame(request("Seg", "a1"))); // waits for its reply
    taken([&] { return routed.size() == 1; });
    Client b(name);
    taken([&] { return server->connectionCount() == 2; });
    Client c(name);
    taken([&] { return server->connectionCount() == 3; });
    b.send(packFrame(request("Hello", "b1"))); // b was active after c
    taken([&] { return hellos == 1; });

    Client d(name);
    taken([&] { return gone(c); });
    Client e(name);
    taken([&] { return gone(b); });
    EXPECT_FALSE(gone(a));
    EXPECT_FALSE(gone(d));
    EXPECT_EQ(server->connectionCount(), 3);
    EXPECT_EQ(burstLines(), 1) << log.dump();
    e.send(packFrame(request("Seg", "e1")));
    ASSERT_EQ(runLoop([&] { return routed.size() == 2; }), 7);
    server->sendData(xpack::json_encode(StRepPackage("Seg", "e1", 0)), conns[1]);
    server->onDone(conns[1], routed[1].data.size());
    ASSERT_EQ(runLoop([&] { return e.frames.size() == 1; }), 7);

    // a's reply comes after d's arrival: d is now the one idle the longest.
    server->sendData(xpack::json_encode(StRepPackage("Seg", "a1", 0)), conns[0]);
    server->onDone(conns[0], routed[0].data.size());
    taken([&] { return a.frames.size() == 1; });
    e.sock.disconnectFromServer(); // below the bound: the burst is over
    taken([&] { return server->connectionCount() == 2; });
    Client f(name);
    taken([&] { return server->connectionCount() == 3; });
    Client g(name);
    taken([&] { return gone(d); });
    EXPECT_FALSE(gone(a));
    EXPECT_FALSE(gone(f));
    EXPECT_EQ(burstLines(), 2);
    EXPECT_EQ(a.keys(), QStringList{"a1"});
}

// A client that stops in the middle of a frame is closed after a while; one that sends nothing, or
// sends a frame slowly, is not.
TEST_F(GrellServer, APartialFrameLeftIdleIsClosed)
{
    // Twenty times the slow client's pace, so a busy machine's pause does not pass for a stall.
    server->setStallMs(2000);
    Client stalled(name), quiet(name), slow(name);
    stalled.send(packFrame(request("Seg", "never")).left(12));
    const QByteArray frame = packFrame(request("Seg", "slow"));
    for (int i = 0; i < frame.size(); i += 4) {
        slow.send(frame.mid(i, 4));
        settle(100);
    }
    ASSERT_EQ(runLoop([&] { return slow.frames.size() == 1; }), 7);
    ASSERT_EQ(runLoop([&] { return stalled.sock.state() == QLocalSocket::UnconnectedState; }), 7);
    EXPECT_EQ(slow.keys(), QStringList{"slow"});
    quiet.send(packFrame(request("Seg", "quiet")));
    ASSERT_EQ(runLoop([&] { return quiet.frames.size() == 1; }), 7);
    EXPECT_EQ(server->connectionCount(), 2);
    EXPECT_EQ(routed.size(), 2);
    EXPECT_TRUE(log.contains("Partial frame idle over 2000 ms, close connection")) << log.dump();
}

// QLocalServer closes itself and removes its socket file when an accept fails (at the descriptor
// limit): the worker does not stay deaf.
TEST_F(GrellServer, AListenerThatClosedItselfListensAgain)
{
    QLocalServer* listener = server->findChild<QLocalServer*>();
    ASSERT_NE(listener, nullptr);
    listener->close();
    ASSERT_FALSE(QFile::exists(name));
    ASSERT_EQ(runLoop([&] { return listener->isListening(); }), 7);
    Client c(name);
    c.send(packFrame(request("Seg", "again")));
    ASSERT_EQ(runLoop([&] { return c.frames.size() == 1; }), 7);
    EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(),
                            [](const QString& l) { return l.startsWith("Lcoal Server listen failed"); }));
    EXPECT_EQ(log.lines.count(QStringLiteral("Lcoal Server listen as \"%1\"").arg(name)), 2) << log.dump();
}

// A failed accept closes QLocalServer's listener inside Qt and removes the socket file while
// isListening() still holds. The failure is logged, the bound comes down to what the descriptors
// allow, and the server listens again; the next client is served.
TEST_F(GrellServer, AFailedAcceptIsLoggedAndTheServerListensAgain)
{
    Client idle(name);
    ASSERT_EQ(runLoop([&] { return server->connectionCount() == 1; }), 7);
    const int waiting = connectWaiting(name);
    ASSERT_GE(waiting, 0) << std::strerror(errno);
    {
        NoFreeDescriptors none;
        ASSERT_TRUE(none.ok);
        ASSERT_EQ(runLoop([&] { return log.contains(QStringLiteral("Local Server accept failed")); }, 20000), 7)
            << log.dump();
    }
    ::close(waiting);
    EXPECT_TRUE(log.contains(QStringLiteral("Descriptors short at 1 connections, bound lowered to 1"))) << log.dump();
    EXPECT_EQ(server->maxConnections(), 1);
    Client next(name);
    next.send(packFrame(request("Seg", "next")));
    ASSERT_EQ(runLoop([&] { return next.frames.size() == 1; }, 20000), 7) << log.dump();
    // At the lowered bound the idle one gave way.
    ASSERT_EQ(runLoop([&] { return idle.sock.state() == QLocalSocket::UnconnectedState; }), 7);
    EXPECT_EQ(log.lines.count(QStringLiteral("Lcoal Server listen as \"%1\"").arg(name)), 2) << log.dump();
}

// Descriptors that run short bring the bound down below the connections open, yet one waiting for
// its reply is not closed for it: it gives way once answered and idle.
TEST_F(GrellServer, DescriptorsShortCloseNoConnectionWaitingForItsReply)
{
    autoReply = false;
    const auto gone = [](const Client& c) { return c.sock.state() == QLocalSocket::UnconnectedState; };
    Client a(name), b(name);
    a.send(packFrame(request("Seg", "a1")));
    b.send(packFrame(request("Seg", "b1")));
    ASSERT_EQ(runLoop([&] { return routed.size() == 2; }), 7);
    const int waiting = connectWaiting(name);
    ASSERT_GE(waiting, 0) << std::strerror(errno);
    {
        NoFreeDescriptors none;
        ASSERT_TRUE(none.ok);
        ASSERT_EQ(runLoop([&] { return log.contains(QStringLiteral("Local Server accept failed")); }, 20000), 7)
            << log.dump();
    }
    ::close(waiting);
    EXPECT_TRUE(log.contains(QStringLiteral("Descriptors short at 2 connections, bound lowered to 1"))) << log.dump();
    settle();
    EXPECT_FALSE(gone(a) || gone(b));
    EXPECT_TRUE(events.filter(QStringLiteral("closed")).isEmpty()) << events.join(", ").toStdString();
    const int bi = routed[0].key == QLatin1String("b1") ? 0 : 1;
    answer(bi);
    ASSERT_EQ(runLoop([&] { return b.frames.size() == 1 && gone(b); }), 7) << log.dump();
    EXPECT_FALSE(gone(a));
    answer(1 - bi);
    ASSERT_EQ(runLoop([&] { return a.frames.size() == 1; }), 7);
}

// A socket file removed under a listening server leaves it deaf to new clients: it listens again.
TEST_F(GrellServer, ARemovedSocketFileIsMadeAgain)
{
    ASSERT_TRUE(QFile::remove(name));
    ASSERT_EQ(runLoop([&] { return QFileInfo::exists(name); }, 20000), 7) << log.dump();
    Client c(name);
    c.send(packFrame(request("Seg", "again")));
    ASSERT_EQ(runLoop([&] { return c.frames.size() == 1; }), 7);
    EXPECT_TRUE(log.has(QStringLiteral("Local Server socket file gone \"%1\"").arg(name))) << log.dump();
}

TEST_F(GrellServer, SecondListenerOnTheSameNameIsRefused)
{
    Server second;
    EXPECT_FALSE(second.listenLocal(name));
    EXPECT_TRUE(log.has(QStringLiteral("Local Server existed \"%1\"").arg(name))) << log.dump();
    // The first worker sees the probe come and go, and serves on.
    ASSERT_EQ(runLoop([&] { return log.has(QStringLiteral("LocalSocket Disconnect")); }), 7);
    Client c(name);
    c.send(packFrame(request("Seg", "still")));
    ASSERT_EQ(runLoop([&] { return c.frames.size() == 1; }), 7);
}

TEST_F(GrellServer, LockIsKeptUntilTheSocketFileIsGone)
{
    // A successor may only take the index once the leaving worker removed its socket file;
    // otherwise that late removal would delete the successor's fresh socket.
    Client open(name); // a connection still open while the worker ends
    ASSERT_EQ(runLoop([&] { return server->connectionCount() == 1; }), 7);
    QLocalServer* listener = server->findChild<QLocalServer*>();
    ASSERT_NE(listener, nullptr);
    bool checked = false, fileGone = false, lockHeld = false;
    QObject::connect(listener, &QObject::destroyed, [&] {
        checked = true;
        fileGone = !QFile::exists(name);
        QLockFile successor(localServerLockPath(QStringLiteral("t")));
        lockHeld = !successor.tryLock(0);
    });
    server.reset();
    ASSERT_TRUE(checked);
    EXPECT_TRUE(fileGone);
    EXPECT_TRUE(lockHeld);
    QLockFile after(localServerLockPath(QStringLiteral("t")));
    EXPECT_TRUE(after.tryLock(0));
}

TEST(GrellServerListen, LockDecidesBetweenRacingWorkersAndStaleLeftoversAreTakenOver)
{
    QCoreApplication::processEvents();
    const QString name = localServerName(QStringLiteral("lock"));
    {
        // A live holder of the lock (another worker about to listen) wins.
        QLockFile holder(localServerLockPath(QStringLiteral("lock")));
        ASSERT_TRUE(holder.tryLock(0));
        Server s;
        EXPECT_FALSE(s.listenLocal(name));
    }
    // A worker that died leaves its lock file and socket file behind.
    QProcess dead;
    dead.start(QStringLiteral("true"), QStringList());
    ASSERT_TRUE(dead.waitForStarted(5000));
    const qint64 deadPid = dead.processId();
    ASSERT_TRUE(dead.waitForFinished(5000));
    QFile lockFile(localServerLockPath(QStringLiteral("lock")));
    ASSERT_TRUE(lockFile.open(QIODevice::WriteOnly));
    lockFile.write(QStringLiteral("%1\ngrell\n%2\n").arg(deadPid).arg(QSysInfo::machineHostName()).toUtf8());
    lockFile.close();
    QFile stale(name);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();

    Server s;
    EXPECT_TRUE(s.listenLocal(name));
    QLocalSocket c;
    c.connectToServer(name);
    EXPECT_TRUE(c.waitForConnected(2000));
}

TEST(GrellServerListen, UnusableFolderIsAListenFailureNotAnotherWorker)
{
    LogCapture log;
    const QString name = localServerName(QStringLiteral("x")) + QStringLiteral("-missing/grell-x");
    Server s;
    EXPECT_FALSE(s.listenLocal(name));
    const QString all = log.text();
    EXPECT_FALSE(all.contains(QStringLiteral("Local Server existed"))) << all.toStdString();
    EXPECT_TRUE(all.startsWith(QStringLiteral("Lcoal Server listen failed"))) << all.toStdString();
}

TEST(GrellServerListen, TcpListensOnLoopbackOnly)
{
    Server s;
    s.router()->setFaceServices(faceServices());
    EXPECT_FALSE(s.listenTcp(80));
    EXPECT_FALSE(s.listenTcp(70000));
    int port = 0;
    for (int p = 20000 + int(QCoreApplication::applicationPid() % 20000); p < 65535 && !port; ++p)
        if (s.listenTcp(p))
            port = p;
    ASSERT_NE(port, 0);
    QObject ctx;
    QObject::connect(s.router(), &Router::facework, &ctx, [&](const SockPackage& pkg, quint64 sock) {
        s.sendData(xpack::json_encode(StRepPackage(pkg.type, pkg.key, 0)), sock);
    });
    QTcpSocket c;
    QByteArray in;
    QObject::connect(&c, &QTcpSocket::readyRead, [&] { in += c.readAll(); });
    c.connectToHost(QHostAddress::LocalHost, quint16(port));
    ASSERT_TRUE(c.waitForConnected(2000));
    c.write(packFrame(request("Seg", "tcp")));
    ASSERT_EQ(runLoop([&] { return in.endsWith(kFrameTerminator); }), 7);
    EXPECT_TRUE(in.contains("\"key\":\"tcp\""));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
