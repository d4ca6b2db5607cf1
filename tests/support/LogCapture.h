// Collects the Qt log messages while alive (from any thread), then gives the handler back to
// whatever was installed before it. The one log capture of the tests.
#pragma once

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstdio>
#include <functional>
#include <string>

class LogCapture
{
public:
    LogCapture()
    {
        QMutexLocker lock(&mutex());
        m_outer = current();
        current() = this;
        m_prev = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        QMutexLocker lock(&mutex());
        qInstallMessageHandler(m_prev);
        current() = m_outer;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines;      // every message, in order
    QStringList warnings;   // the warnings among them
    QList<QtMsgType> types; // the type of each line
    // Called with each message as it is logged, in the thread that logs it: lets a test act at
    // that very point of another thread's work.
    std::function<void(QtMsgType, const QString &)> onMessage;

    // A line that is exactly `line`.
    bool has(const QString &line) const { return lines.contains(line); }
    bool has(QtMsgType type, const QString &line) const
    {
        for (int i = 0; i < lines.size(); ++i) {
            if (types[i] == type && lines[i] == line)
                return true;
        }
        return false;
    }
    // A line that holds `part`.
    bool contains(const QString &part) const { return !lines.filter(part).isEmpty(); }
    bool contains(QtMsgType type, const QString &part) const
    {
        for (int i = 0; i < lines.size(); ++i) {
            if (types[i] == type && lines[i].contains(part))
                return true;
        }
        return false;
    }
    // The first line that holds `part`, or empty.
    QString find(const QString &part) const
    {
        const QStringList found = lines.filter(part);
        return found.isEmpty() ? QString() : found.first();
    }
    // All lines, one a line, for a failure message.
    QString text() const { return lines.join(QLatin1Char('\n')); }
    std::string dump() const { return text().toStdString(); }

    void clear()
    {
        QMutexLocker lock(&mutex());
        lines.clear();
        warnings.clear();
        types.clear();
    }

private:
    static QMutex &mutex()
    {
        static QMutex m;
        return m;
    }
    static LogCapture *&current()
    {
        static LogCapture *c = nullptr;
        return c;
    }
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &msg)
    {
        QMutexLocker lock(&mutex());
        if (LogCapture *c = current()) {
            c->lines << msg;
            c->types << type;
            if (type == QtWarningMsg)
                c->warnings << msg;
            if (c->onMessage)
                c->onMessage(type, msg);
        }
        // Shows the lines while a test is being debugged.
        if (qEnvironmentVariableIsSet("KOLV_TEST_ECHO"))
            std::fprintf(stderr, "log: %s\n", qPrintable(msg));
    }

    QtMessageHandler m_prev = nullptr;
    LogCapture *m_outer = nullptr;
};
