// What the main-window and batch tests share: a window over a stand-in worker in folders of its own,
// and an answerer for the modal boxes and file dialogs that the window opens.
#pragma once

#include "MainWindow.h"
#include "Wait.h"

#include <QDir>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

// Readable failures.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

using kolvtest::kNeverMs;
using kolvtest::waitFor;

// A picture file of the given suffix (png, jpg, jpeg by name).
bool makePhoto(const QString &path, const QColor &color = Qt::white);
bool writeText(const QString &path, const QByteArray &text);
QByteArray readAll(const QString &path);
// File names in a folder, sorted.
QStringList names(const QString &dir);

// Answers what the window shows modally: message boxes by button text, file dialogs by path.
class Answerer : public QObject
{
public:
    struct Box
    {
        QMessageBox::Icon icon;
        QString title;
        QString text;
        QStringList buttons;
        bool parentless;
        bool modal;
    };

    Answerer();

    QStringList boxAnswers;  // button texts in order; none left: the first button
    QStringList fileAnswers; // paths in order; "" cancels
    QList<Box> boxes;
    QStringList dialogTitles;
    QStringList dialogFilters;

private:
    void poll();
    QTimer timer;
};

class WindowTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A window over the stand-in worker (or another program), shown, with afterCreated done;
    // beforeStart runs between construction and afterCreated.
    MainWindow *open(const QString &program = QString(),
                     const std::function<void(MainWindow *)> &beforeStart = {});
    void closeWindow();

    template <class T> T *child(const char *name) const { return win->findChild<T *>(QLatin1String(name)); }
    QStringList stubRequests() const; // the photo of each request the stand-in received
    QList<qint64> stubsAlive() const;  // the stand-ins of this test still running

    QString root;    // everything of this test
    QString imgDir;  // application property ImgDir
    QString workDir; // application property TmpDir (kolv.db3)
    QString outRoot; // User/OutPutDir
    QString photos;  // the operator's photos
    std::unique_ptr<MainWindow> win;
    Answerer answerer;
};
