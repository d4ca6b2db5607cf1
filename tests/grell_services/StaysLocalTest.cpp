// What a worker leaves on the machine and sends off it: started as a new user would start it, with an
// empty home and temporary folder, it writes only into its work root and runtime folder and never
// opens an internet socket, whatever the environment asks of the inference runtime.

#include "GrellFixture.h"
#include "Wait.h"

#include <QDirIterator>

using namespace grelltest;

namespace {

// Every entry below folder (hidden ones included), as paths relative to it.
QStringList entriesBelow(const QString &folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(folder).relativeFilePath(it.next());
    out.sort();
    return out;
}

} // namespace

TEST_F(GrellServices, LeavesNothingOutsideItsWorkRootAndOpensNoInternetSocket)
{
    REQUIRE_MODELS();
    const QString home = tmpPath("home");
    const QString temp = tmpPath("temp");
    ASSERT_TRUE(QDir().mkpath(home));
    ASSERT_TRUE(QDir().mkpath(temp));
    const QString netLog = tmpPath("net.log");
    // A new user's environment and nothing of the test run's: the runtime keeps quiet on its own
    // where it sees a CI variable, which would hide its telemetry here.
    const QProcessEnvironment outer = QProcessEnvironment::systemEnvironment();
    QProcessEnvironment env;
    env.insert("PATH", outer.value("PATH", "/usr/bin:/bin"));
    env.insert("XDG_RUNTIME_DIR", outer.value("XDG_RUNTIME_DIR")); // where the client finds the socket
    env.insert("HOME", home);
    env.insert("TMPDIR", temp);
    env.insert("ORT_DISABLE_TELEMETRY", "0"); // a user's setting the worker must not follow
    env.insert("LD_PRELOAD", KOLV_NETWATCH_LIB);
    env.insert("KOLV_NETWATCH_LOG", netLog);
    startWorker(true, env);
    // Turned off in the environment the program starts with (it starts itself again for that, before
    // any thread exists), not by setenv once threads run: that environment shows it.
    QFile environ(QStringLiteral("/proc/%1/environ").arg(proc->processId()));
    ASSERT_TRUE(kolvtest::waitFor([&] {
        environ.close();
        return environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains("ORT_DISABLE_TELEMETRY=1");
    }, kolvtest::kNeverMs)) << "the telemetry switch is not in the worker's starting environment";

    const QString img = photo("p011.jpg");
    QJsonObject r = call("GetFeature", "f1", QJsonObject{{"img", img}});
    EXPECT_EQ(r.value("code").toInt(), 0) << r.value("msg").toString().toStdString();
    r = call("Seg", "s1", QJsonObject{{"img", img}});
    EXPECT_EQ(r.value("code").toInt(), 0) << r.value("msg").toString().toStdString();
    client.send(request("Quit", "quit", QJsonObject()));
    ASSERT_TRUE(proc->waitForFinished(kolvtest::kNeverMs));
    EXPECT_EQ(proc->exitCode(), 0);

    // The work root lies in the home folder; nothing else may.
    const QString workRoot = QStringLiteral("Documents/SELK/kolv");
    QStringList outside;
    for (const QString &entry : entriesBelow(home))
        if (!(QString(workRoot + "/").startsWith(entry + "/") || entry.startsWith(workRoot + "/")))
            outside << "~/" + entry;
    for (const QString &entry : entriesBelow(temp))
        outside << "$TMPDIR/" + entry;
    EXPECT_EQ(outside.join("\n").toStdString(), "") << "left outside the work root";
    EXPECT_TRUE(QFile::exists(home + "/" + workRoot + "/img/s1.jpg"));

    QFile net(netLog);
    const QByteArray noted = net.open(QIODevice::ReadOnly) ? net.readAll() : QByteArray();
    EXPECT_EQ(noted.toStdString(), "") << "internet sockets made or names looked up";
}
