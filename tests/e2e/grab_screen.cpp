// Writes the X screen of DISPLAY, or one window of it, to a PNG: grab_screen <out.png> [window id].
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: grab_screen <out.png> [window id]\n");
        return 2;
    }
    // The screen of a real X server, never the test's offscreen platform.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return 1;
    const QImage shot = screen->grabWindow(argc == 3 ? WId(std::strtoul(argv[2], nullptr, 10)) : 0).toImage();
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]), "PNG"))
        return 1;
    return 0;
}
