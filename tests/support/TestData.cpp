/*
 * Resolves the build's program and photo folders from compile-time paths, reads the labelled-photo
 * manifest through a small quoted-CSV splitter, points the home, temporary and runtime folders
 * into a sandbox, and reads process state from /proc. manifest() splits each row with csvFields(),
 * and procKb() and resetPeak() build on procStatus(). useSandbox() changes the process
 * environment, so it must run before anything reads those variables.
 */
#include "TestData.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kolvtest {

QString binDir()
{
    return QStringLiteral(KOLV_TEST_BIN_DIR);
}

QString photosDir()
{
    return QStringLiteral(KOLV_TEST_PHOTOS_DIR);
}

QString photo(const QString &name)
{
    return photosDir() + "/" + name;
}

bool modelsBuilt(const QString &bin)
{
    return QFileInfo::exists(bin + "/model/facekit/facekit-model.bin") && QFileInfo::exists(bin + "/model/fkseg/model.cpu");
}

// Splits at commas outside quotes, and inside quotes a doubled quote yields one quote:
// a,"b,""c""",d gives a, then b,"c", then d. The last field is always appended, so an empty line
// gives one empty field.
QStringList csvFields(const QString &line)
{
    QStringList out;
    QString cur;
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar ch = line[i];
        if (quoted) {
            if (ch == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cur += '"';
                ++i;
            } else if (ch == '"') {
                quoted = false;
            } else {
                cur += ch;
            }
        } else if (ch == '"') {
            quoted = true;
        } else if (ch == ',') {
            out << cur;
            cur.clear();
        } else {
            cur += ch;
        }
    }
    out << cur;
    return out;
}

QList<Photo> manifest(const QString &dir)
{
    QFile f(dir + "/manifest.csv");
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // Empty lines are dropped and each row is trimmed, which also strips a carriage return; the
    // first remaining line is the header.
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    const QStringList head = csvFields(lines.value(0).trimmed());
    QList<Photo> photos;
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList v = csvFields(lines[i].trimmed());
        // A column missing from the header gives index -1, and value(-1) yields an empty string,
        // as does a short row.
        auto field = [&](const char *name) { return v.value(head.indexOf(QLatin1String(name))); };
        Photo p;
        p.file = field("file");
        p.decision = field("expected_decision");
        // Only the first word is kept, and only in #RRGGBB form: "#FFFFFF white" gives "#FFFFFF".
        const QString bg = field("background").section(' ', 0, 0);
        if (bg.startsWith('#') && bg.size() == 7)
            p.background = bg;
        for (const QString &c : field("accept_codes").split(' ', Qt::SkipEmptyParts))
            p.accept << c.toInt();
        photos << p;
    }
    return photos;
}

void useSandbox(const QString &folder)
{
    const QDir dir(folder);
    for (const char *d : {"home", "tmp", "run"})
        dir.mkpath(d);
    QFile::setPermissions(dir.filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("HOME", QFile::encodeName(dir.filePath("home")));
    qputenv("TMPDIR", QFile::encodeName(dir.filePath("tmp")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.filePath("run")));
}

bool processEnded(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The name in parentheses may itself hold ')' or spaces, so the state letter is read two
    // characters after the last ')': "42 (grell) Z 1" yields "Z".
    const int close = text.lastIndexOf(')');
    return text.isEmpty() || (close > 0 && text.mid(close + 2, 1) == "Z");
}

QString procStatus(qint64 pid, const char *key)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    // Matches by prefix, so keys carry their colon; "VmRSS:   1234 kB" gives "1234 kB", which
    // procKb() cuts to 1234.
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return QString::fromLatin1(line.mid(int(qstrlen(key)))).trimmed();
    return QString();
}

qint64 procKb(qint64 pid, const char *key)
{
    return procStatus(pid, key).section(' ', 0, 0).toLongLong();
}

qint64 resetPeak(qint64 pid)
{
    QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    return procKb(pid, "VmRSS:");
}

} // namespace kolvtest
