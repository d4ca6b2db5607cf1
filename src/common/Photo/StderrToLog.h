// Image libraries (libjpeg, libpng) print their warnings straight to standard error, where a
// worker started with -c loses them. While one of these lives, standard error is caught and each
// line goes to the log as a warning when it ends.
#pragma once

namespace FW {

// Logs what a memory file caught, a warning a line (the first lines only).
void logCaught(int fd);

class StderrToLog
{
public:
    StderrToLog();
    ~StderrToLog();
    StderrToLog(const StderrToLog &) = delete;
    StderrToLog &operator=(const StderrToLog &) = delete;

private:
    int saved = -1;   // the real standard error; -1 when it was closed
    int capture = -1; // memory file standing in for it
    bool active = false;
};

} // namespace FW
