// CTabBar, CTabButton and CFrameless driven with synthetic input.
#include "CFrameless.h"
#include "CTabBar.h"
#include "CTabButton.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

namespace {

// A bar as the form builds it: the layout and buttons are added after the bar exists.
struct Bar {
    // top is the parent of the bar, so deleting it at the end of a case takes the bar, its buttons
    // and the label along.
    std::unique_ptr<QWidget> top{new QWidget};
    CTabBar *bar = nullptr;
    QList<CTabButton *> btns;

    // Builds count 20×16 buttons in a horizontal layout, with a stretch after the first and a
    // label after the last, then shows the window; the bar is expected to find its buttons only
    // once the event loop turns, so each case must process events before using it.
    explicit Bar(int count)
    {
        bar = new CTabBar(top.get());
        auto *lay = new QHBoxLayout(bar);
        for (int i = 0; i < count; ++i) {
            auto *b = new CTabButton(bar);
            b->setFixedSize(20, 16);
            lay->addWidget(b);
            btns << b;
            if (i == 0)
                lay->addStretch(); // spacers between buttons are skipped
        }
        auto *other = new QLabel(QStringLiteral("x"), bar);
        lay->addWidget(other); // so are widgets of another kind
        top->show();
    }

    // Listed in creation order, which the tests expect to match the bar's indices, so index 2 is
    // the third button made.
    QList<bool> checks() const
    {
        QList<bool> out;
        for (auto *b : btns)
            out << b->isChecked();
        return out;
    }
};

// Takes the first argument of each recorded clicked signal in emission order, so a case compares
// the whole sequence, e.g. {2} for one click on the third button or {} for none.
QList<int> emitted(const QSignalSpy &spy)
{
    QList<int> out;
    for (const auto &args : spy)
        out << args.at(0).toInt();
    return out;
}

} // namespace

TEST(KolvWidgets, TabBarCollectsButtonsOnTheNextTurnOfTheLoop)
{
    Bar b(3);
    // The spy is made before the collection runs, so it would also catch a signal from the
    // automatic first selection.
    QSignalSpy spy(b.bar, &CTabBar::clicked);
    // Before the queued collection the bar knows no button and ignores every selection.
    EXPECT_EQ(b.bar->count(), 0);
    EXPECT_EQ(b.bar->currentIndex(), -1);
    b.bar->setCurrentIndex(0);
    EXPECT_TRUE(spy.isEmpty());

    // One turn of the loop runs the queued collection; the first button is then expected to be
    // selected and checked without a signal.
    QCoreApplication::processEvents();
    EXPECT_EQ(b.bar->count(), 3);
    EXPECT_EQ(b.bar->currentIndex(), 0);
    EXPECT_EQ(b.checks(), (QList<bool>{true, false, false}));
    EXPECT_TRUE(spy.isEmpty()) << "the first selection is silent";
    EXPECT_EQ(b.bar->button(2), b.btns.at(2));
    // An index equal to count and a negative one both give null, not an out-of-range access.
    EXPECT_EQ(b.bar->button(3), nullptr);
    EXPECT_EQ(b.bar->button(-1), nullptr);
}

TEST(KolvWidgets, TabBarSelectionTable)
{
    // Each case holds an action on a freshly collected bar, the index expected to be current
    // afterwards and the exact list of indices clicked must emit.
    struct Case {
        const char *name;
        std::function<void(Bar &)> act;
        int current;
        QList<int> signal;
    };
    // The press is always at (5, 5) inside the button; only the release point varies, and a
    // release at (300, 300) lies outside the 20×16 button yet is still expected to select it.
    auto release = [](Qt::MouseButton btn, int i, QPoint at = QPoint(5, 5)) {
        return [=](Bar &b) {
            QTest::mousePress(b.btns.at(i), btn, {}, QPoint(5, 5));
            QTest::mouseRelease(b.btns.at(i), btn, {}, at);
        };
    };
    // The button gets focus before the key is sent; in the table only keypad Enter selects, while
    // Return and Space leave index 0 current.
    auto key = [](Qt::Key k, Qt::KeyboardModifiers mods, int i) {
        return [=](Bar &b) {
            b.btns.at(i)->setFocus();
            QTest::keyClick(b.btns.at(i), k, mods);
        };
    };
    // setCurrentIndex on the current index still emits {0}, whereas select changes the index
    // silently and out-of-range indices change nothing.
    const QList<Case> cases = {
        {"setCurrentIndex -1", [](Bar &b) { b.bar->setCurrentIndex(-1); }, 0, {}},
        {"setCurrentIndex count", [](Bar &b) { b.bar->setCurrentIndex(3); }, 0, {}},
        {"setCurrentIndex current", [](Bar &b) { b.bar->setCurrentIndex(0); }, 0, {0}},
        {"setCurrentIndex 2", [](Bar &b) { b.bar->setCurrentIndex(2); }, 2, {2}},
        {"select 1 is silent", [](Bar &b) { b.bar->select(1); }, 1, {}},
        {"select out of range", [](Bar &b) { b.bar->select(7); }, 0, {}},
        {"left click", release(Qt::LeftButton, 1), 1, {1}},
        {"left click on the selected one", release(Qt::LeftButton, 0), 0, {0}},
        {"left release outside the button", release(Qt::LeftButton, 2, QPoint(300, 300)), 2, {2}},
        {"right click", release(Qt::RightButton, 2), 0, {}},
        {"keypad Enter", key(Qt::Key_Enter, Qt::KeypadModifier, 2), 2, {2}},
        {"Return", key(Qt::Key_Return, Qt::NoModifier, 2), 0, {}},
        {"Space", key(Qt::Key_Space, Qt::NoModifier, 1), 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new bar per case, so no selection or signal carries over from the previous case.
        Bar b(3);
        QCoreApplication::processEvents();
        QSignalSpy spy(b.bar, &CTabBar::clicked);
        c.act(b);
        EXPECT_EQ(b.bar->currentIndex(), c.current);
        EXPECT_EQ(emitted(spy), c.signal);
        QList<bool> want{false, false, false};
        // Every case's current is 0, 1 or 2, so this index stays inside the three-element list.
        want[c.current] = true;
        EXPECT_EQ(b.checks(), want) << "exactly one button is checked";
    }
}

TEST(KolvWidgets, TabBarWithoutButtonsOrBoxLayoutStaysEmpty)
{
    // The first bar's only button sits in a grid layout and the second's box layout holds only a
    // label; neither bar is expected to collect anything, so every selection call is ignored.
    QWidget top;
    auto *grid = new CTabBar(&top);
    auto *gl = new QGridLayout(grid);
    gl->addWidget(new CTabButton(grid), 0, 0);
    auto *labels = new CTabBar(&top);
    auto *vl = new QVBoxLayout(labels);
    vl->addWidget(new QLabel(labels));
    QCoreApplication::processEvents();
    for (CTabBar *bar : {grid, labels}) {
        QSignalSpy spy(bar, &CTabBar::clicked);
        bar->setCurrentIndex(0);
        bar->select(0);
        EXPECT_EQ(bar->currentIndex(), -1);
        EXPECT_EQ(bar->count(), 0);
        EXPECT_TRUE(spy.isEmpty());
    }
}

TEST(KolvWidgets, ButtonAddedBeforeCollectionIsCountedOnce)
{
    QWidget top;
    auto *bar = new CTabBar(&top);
    new QHBoxLayout(bar);
    auto *btn = new CTabButton;
    bar->addButton(btn);
    QCoreApplication::processEvents(); // the queued collection finds it in the layout as well
    ASSERT_EQ(bar->count(), 1);
    QSignalSpy spy(bar, &CTabBar::clicked);
    QTest::mouseClick(btn, Qt::LeftButton);
    EXPECT_EQ(emitted(spy), QList<int>{0}) << "one click, one signal";
}

TEST(KolvWidgets, TabButtonCheckIsADynamicPropertyThatRestyles)
{
    QWidget top;
    // The checked look is chosen by a selector on the dynamic property check, so the pixel only
    // changes if setChecked also makes the style re-evaluate the button.
    top.setStyleSheet(QStringLiteral("CTabButton { background: #dfdfdf } CTabButton[check='true'] { background: #007acc }"));
    auto *btn = new CTabButton(&top);
    btn->setGeometry(0, 0, 20, 20);
    top.resize(40, 40);
    top.show();
    EXPECT_FALSE(btn->isChecked());
    EXPECT_EQ(btn->property("check"), QVariant(false));
    // Pixel (10, 10) is the centre of the 20×20 button.
    const QColor before = btn->grab().toImage().pixelColor(10, 10);
    btn->setChecked(true);
    EXPECT_EQ(btn->property("check"), QVariant(true));
    const QColor after = btn->grab().toImage().pixelColor(10, 10);
    EXPECT_EQ(before, QColor(0xdf, 0xdf, 0xdf));
    EXPECT_EQ(after, QColor(0x00, 0x7a, 0xcc));
}

namespace {

// Sends a mouse event straight to w, mapping the global point to local coordinates, so a move can
// carry a held button without QTest.
void send(QWidget *w, QEvent::Type type, Qt::MouseButton btn, QPoint global)
{
    // A release reports no held button, so in the release case below the right-button release
    // leaves nothing held; press and move hold btn.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(btn);
    QMouseEvent ev(type, QPointF(w->mapFromGlobal(global)), QPointF(global), btn, held, Qt::NoModifier);
    QApplication::sendEvent(w, &ev);
}

struct Window {
    QWidget w;
    // Members are built in declaration order, so w exists before these children are given it as
    // parent, and deleting w deletes them.
    CFrameless *frameless = new CFrameless(&w);
    QLabel *label = new QLabel(QStringLiteral("drag me"), &w);
    CTabButton *button = new CTabButton(&w);

    Window()
    {
        frameless->attach(&w);
        label->setGeometry(10, 10, 80, 20);
        button->setGeometry(10, 40, 40, 20);
        w.resize(200, 100);
        // The window spans 200×100 from (100, 100) before the window manager acts, so the global
        // point (150, 150) falls inside it.
        w.move(100, 100);
        w.show();
    }
};

} // namespace

TEST(KolvWidgets, FramelessAttachSetsHints)
{
    Window win;
    EXPECT_TRUE(win.w.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(win.w.testAttribute(Qt::WA_TranslucentBackground));
}

TEST(KolvWidgets, FramelessDragTable)
{
    struct Step {
        QEvent::Type type;
        Qt::MouseButton btn;
        QPoint global;
    };
    struct Case {
        const char *name;
        bool maximised;
        QList<Step> steps;
        // Compared with the final position minus the starting one, e.g. a press at (150, 150) and
        // a move to (190, 170) give (40, 20).
        QPoint moved; // expected movement of the window
    };
    // In the release case the press and first move give (10, 0); after the release the move to
    // (260, 250) must add nothing.
    const QList<Case> cases = {
        {"left drag", false,
         {{QEvent::MouseButtonPress, Qt::LeftButton, {150, 150}}, {QEvent::MouseMove, Qt::LeftButton, {190, 170}}},
         {40, 20}},
        {"release ends the drag", false,
         {{QEvent::MouseButtonPress, Qt::LeftButton, {150, 150}},
          {QEvent::MouseMove, Qt::LeftButton, {160, 150}},
          {QEvent::MouseButtonRelease, Qt::RightButton, {160, 150}},
          {QEvent::MouseMove, Qt::NoButton, {260, 250}}},
         {10, 0}},
        {"right press does not drag", false,
         {{QEvent::MouseButtonPress, Qt::RightButton, {150, 150}}, {QEvent::MouseMove, Qt::RightButton, {190, 170}}},
         {0, 0}},
        {"move without press", false, {{QEvent::MouseMove, Qt::NoButton, {190, 170}}}, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Window win;
        // Read after show, so any placement by the window manager is not counted as movement.
        const QPoint start = win.w.pos();
        for (const Step &s : c.steps)
            send(&win.w, s.type, s.btn, s.global);
        EXPECT_EQ(win.w.pos() - start, c.moved);
    }
}

TEST(KolvWidgets, FramelessMaximisedWindowIsNotDragged)
{
    Window win;
    win.w.showMaximized();
    // The maximised state is applied through events; the ASSERT stops the test where the platform
    // will not maximise.
    QCoreApplication::processEvents();
    ASSERT_TRUE(win.w.isMaximized());
    const QPoint start = win.w.pos();
    send(&win.w, QEvent::MouseButtonPress, Qt::LeftButton, {150, 150});
    send(&win.w, QEvent::MouseMove, Qt::LeftButton, {250, 250});
    EXPECT_EQ(win.w.pos(), start);
}

TEST(KolvWidgets, FramelessDragsFromLabelsButNotFromButtons)
{
    // Presses that a child leaves unhandled travel on to the window; a tab button keeps its own.
    struct Case {
        const char *name;
        bool onButton;
        QPoint moved;
    };
    for (const Case &c : {Case{"label", false, {30, 30}}, Case{"tab button", true, {0, 0}}}) {
        SCOPED_TRACE(c.name);
        Window win;
        QWidget *child = c.onButton ? static_cast<QWidget *>(win.button) : win.label;
        const QPoint start = win.w.pos();
        QTest::mousePress(child, Qt::LeftButton, {}, QPoint(5, 5));
        // The move goes to the window 30 px right and down of the press point, so a drag begun
        // from the label moves it by (30, 30), while one begun on the tab button must not move it
        // at all.
        const QPoint g = child->mapToGlobal(QPoint(5, 5)) + QPoint(30, 30);
        send(&win.w, QEvent::MouseMove, Qt::LeftButton, g);
        EXPECT_EQ(win.w.pos() - start, c.moved);
        QTest::mouseRelease(child, Qt::LeftButton, {}, QPoint(5, 5));
    }
}
