// Where the worker of an index listens; worker and console both use these.
#pragma once

#include <QString>

// Full path "<runtime folder>/grell-<idx>" (Qt takes a name starting with '/' as a path),
// so one user's socket is never shared with or squatted by another user.
QString localServerName(const QString& idx);

// The lock file beside the socket that one worker per index holds.
QString localServerLockPath(const QString& idx);
