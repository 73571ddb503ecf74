// The Qt window of the client on the offscreen platform: its geometry, caption, button,
// font, and the error box a click shows when the service is not started.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <future>
#include <memory>
#include <thread>

#include "tests/support/TestSupport.h"
#include "toneclient/ClientForm.h"
#include "toneclient/fmClient.h"

namespace {

// Qt allows one QApplication per process at a time, so the suite shares one, while each test gets
// its own directory and form.
class ToneClientWindow : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Must come before the QApplication is constructed, because Qt picks its platform plugin
        // at that point.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps referring to argc and argv as long as it lives, so they are static
        // rather than locals of this function.
        static int argc = 1;
        static char name[] = "toneclient_window_test";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }

    // Declared before form_, whose initializer reads it; members are initialized in declaration
    // order.
    kvtest::TempDir dir_;
    toneclient::TForm1 form_{dir_.Str() + "/", QStringLiteral("ToneClient")};
    static inline QApplication* app_ = nullptr;
};

TEST_F(ToneClientWindow, HasTheDesignedLayout) {
    form_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form_));
    EXPECT_EQ(form_.windowTitle(), QStringLiteral("ClientForm"));
    EXPECT_EQ(form_.size(), QSize(324, 48));
    EXPECT_EQ(form_.minimumSize(), form_.maximumSize());  // not resizable
    const Qt::WindowFlags flags = form_.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);

    ASSERT_NE(form_.Button1, nullptr);
    EXPECT_EQ(form_.Button1->text(), QStringLiteral("Play >>"));
    EXPECT_EQ(form_.Button1->geometry(), QRect(16, 12, 293, 25));
    EXPECT_EQ(form_.font().pointSize(), 8);
    // Where the font is not installed the family is left unchecked.
    if (QFontDatabase::families().contains(QStringLiteral("MS Sans Serif"))) {
        EXPECT_EQ(form_.font().family(), QStringLiteral("MS Sans Serif"));
    }
}

TEST_F(ToneClientWindow, AClickWithoutServiceShowsTheErrorBoxAndTheWindowGoesOn) {
    form_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form_));
    // The second round shows that the window still takes clicks after an error box has been
    // closed.
    for (int click = 0; click < 2; ++click) {
        QString text, title;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        bool seen = false;
        // The modal box runs its own event loop, so the mouseClick below does not return until the
        // box closes. The timer is therefore set beforehand: it fires inside that loop, copies
        // what the box shows and presses Ok. Set after the click, it would never get its turn.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box != nullptr) {
                seen = true;
                text = box->text();
                title = box->windowTitle();
                icon = box->icon();
                buttons = box->standardButtons();
                box->button(QMessageBox::Ok)->click();
            }
        });
        QTest::mouseClick(form_.Button1, Qt::LeftButton);
        ASSERT_TRUE(seen);
        EXPECT_EQ(text, QStringLiteral("Service ToneSvcA is not started."));
        EXPECT_EQ(title, QStringLiteral("ToneClient"));
        EXPECT_EQ(icon, QMessageBox::Critical);
        EXPECT_EQ(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }
}

TEST_F(ToneClientWindow, AClickWithARunningServicePostsTheMelody) {
    std::promise<DWORD> id;
    int notes = 0;
    std::thread service([&] {
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
        id.set_value(GetCurrentThreadId());
        // Any message other than a play-note ends the count, so this thread needs no end message
        // of its own.
        while (GetMessageA(&msg, nullptr, 0, 0) > 0 && msg.message == toneclient::WM_PLAYNOTE) {
            ++notes;
        }
    });
    const DWORD thread = id.get_future().get();
    kvtest::WriteFile(dir_.Path() / "KvettoTone.DAT",
                      "[ToneSvcA]\nThreadId=" + std::to_string(thread) + "\n");
    // If an error box does come up, this closes it, so that the test fails with a message instead
    // of hanging in mouseClick. The lambda captures nothing and so does not depend on this test's
    // locals.
    QTimer::singleShot(0, [] {
        if (QApplication::activeModalWidget() != nullptr) {
            QApplication::activeModalWidget()->close();
            ADD_FAILURE() << "an error box came up";
        }
    });
    QTest::mouseClick(form_.Button1, Qt::LeftButton);
    // Posted after the click has returned, so it is read behind the notes and ends the service's
    // loop; without it the join would wait forever.
    PostThreadMessageA(thread, WM_APP, 0, 0);
    service.join();
    // One click posts the whole melody, one message for each of its 55 rows.
    EXPECT_EQ(notes, 55);
}

}  // namespace
