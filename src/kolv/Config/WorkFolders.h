#pragma once

#include <QString>

// The console's work folders, kept as properties of the application object ("TmpDir", "LogDir",
// "ImgDir") so that every part of the program sees the same ones. Only this code spells those names.
struct WorkFolders
{
    QString root; // the work root: kolv.db3, user.ini
    QString log;
    QString img;  // output photos of the worker and of single reviews
    QString cache; // day folders of temporary images, cleaned at start

    // The folders as the application holds them; empty texts when it holds none. The cache folder
    // is no property of the console's: it is always the root's.
    static WorkFolders current();
    // root with its log and img folders below it.
    static WorkFolders under(const QString &root);
    // Makes these the application's folders.
    void publish() const;
};

// The batch edition runs (application property "IsMulti").
bool isBatchEdition();
void setBatchEdition(bool on);
