#pragma once

#include <QFileInfoList>
#include <QString>
#include <QStringList>

// The photos of one batch task in their order, with a cursor: the files of a folder,
// or the paths built from the lines of a list file.
class PhotoSource
{
public:
    enum Type { Folder = 0, ListFile = 1 };

    struct Input
    {
        int type = Folder;
        QString dir;
        QString listFile;
    };

    // Resets the cursor and fills the list; false when the source cannot be read.
    bool load(const Input &in);
    // Advances the cursor; true while it points at a photo.
    bool next();
    // The next call of next() yields entry n.
    void setIndex(int n);
    // Path of the current photo; empty outside the list.
    QString current() const;

    int type = Folder;
    QString dir;
    QString listFile;
    int index = -1;
    int count = 0;
    QFileInfoList files;
    QStringList paths;

private:
    bool scanFolder();
    bool readList();
};
