#pragma once

#include <QObject>
#include <QString>

// Progress of a batch task: photos in the task, passed and failed so far.
class TaskCounter : public QObject
{
public:
    explicit TaskCounter(int total = 0, QObject *parent = nullptr);

    void init(int total);
    void add(bool ok);
    void setPass(int n);
    int done() const;
    // "done / total"
    QString text() const;

    int total = 0;
    int pass = 0;
    int fail = 0;
};
