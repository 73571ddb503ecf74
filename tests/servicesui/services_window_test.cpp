// The services window's widgets on the offscreen platform: the buttons and the selection
// across refreshes, the error box of a machine that cannot be opened, and a properties
// dialog that leaves alone what it cannot show.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <climits>

#include "sctool/ScText.h"
#include "servicesui/PropertiesDialog.h"
#include "servicesui/ServicesWindow.h"
#include "tests/services/ScmFixture.h"

namespace {

using servicesui::Action;
using servicesui::ServicesWindow;

// One application for the tests that need widgets, made by the first of them and deleted
// when every test has run (the font caches go with it).
QApplication* g_app = nullptr;

void App() {
    static int argc = 1;
    static char name[] = "services_window_test";
    static char* argv[] = {name, nullptr};
    if (g_app == nullptr) {
        g_app = new QApplication(argc, argv);
    }
}

class AppEnvironment : public testing::Environment {
  public:
    void TearDown() override {
        delete g_app;
        g_app = nullptr;
    }
};
testing::Environment* const g_appEnvironment =
    testing::AddGlobalTestEnvironment(new AppEnvironment);

class ServicesWindowTest : public kvtest::ScmTest {
  protected:
    void SetUp() override {
        App();
        ScmTest::SetUp();
    }

    int RowOf(ServicesWindow& window, const std::string& name) {
        for (size_t r = 0; r < window.Rows().size(); ++r) {
            if (window.Rows()[r].name == name) {
                return static_cast<int>(r);
            }
        }
        return -1;
    }
    bool Enabled(ServicesWindow& window, Action action) {
        return window.actionButtons[static_cast<size_t>(action)]->isEnabled();
    }

    servicesui::ServicesController controller_;
};

TEST_F(ServicesWindowTest, ButtonsFollowTheSelectionWhichSurvivesARefresh) {
    SC_HANDLE a = Create("SvcA", "SvcA");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(Create("SvcB", "SvcB"), nullptr);
    ASSERT_TRUE(StartServiceA(a, 0, nullptr));
    ASSERT_EQ(WaitState(a, SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    ServicesWindow window(controller_, 60000);
    ASSERT_TRUE(window.ConnectTo(QString()));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Services - this machine"));
    ASSERT_EQ(window.table->rowCount(), 2);

    window.table->selectRow(RowOf(window, "SvcA"));
    EXPECT_EQ(window.SelectedService(), "SvcA");
    EXPECT_EQ(window.table->item(RowOf(window, "SvcA"), ServicesWindow::kState)->text(),
              QStringLiteral("Running"));
    EXPECT_FALSE(Enabled(window, Action::Start));
    EXPECT_TRUE(Enabled(window, Action::Stop));
    EXPECT_TRUE(Enabled(window, Action::Pause));
    EXPECT_FALSE(Enabled(window, Action::Continue));
    EXPECT_TRUE(Enabled(window, Action::Restart));

    window.table->selectRow(RowOf(window, "SvcB"));
    EXPECT_TRUE(Enabled(window, Action::Start));
    EXPECT_FALSE(Enabled(window, Action::Stop));

    // A service that sorts first moves SvcB a line down; the selection goes with it.
    ASSERT_NE(Create("Svc0", "Svc0"), nullptr);
    window.RefreshNow();
    ASSERT_EQ(window.table->rowCount(), 3);
    EXPECT_EQ(RowOf(window, "SvcB"), 2);
    EXPECT_EQ(window.SelectedService(), "SvcB");
    EXPECT_TRUE(Enabled(window, Action::Start));
}

TEST_F(ServicesWindowTest, AMachineThatCannotBeOpenedShowsTheWindowsTextInABox) {
    ServicesWindow window(controller_, 60000);
    ASSERT_TRUE(window.ConnectTo(QString()));
    const char* machine = "\\\\no-such-host.invalid";
    // Whatever the layer answers for this name, the box shows that code and its text.
    ASSERT_EQ(OpenSCManagerA(machine, nullptr, SC_MANAGER_CONNECT), nullptr);
    const DWORD code = GetLastError();
    const std::string why = kvwin32::LastRemoteManagerDiagnostic();
    QString text;
    QString title;
    bool seen = false;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box != nullptr) {
            seen = true;
            text = box->text();
            title = box->windowTitle();
            box->button(QMessageBox::Ok)->click();
        }
    });
    EXPECT_FALSE(window.ConnectTo(QString::fromLatin1(machine)));
    ASSERT_TRUE(seen);
    EXPECT_EQ(title, QStringLiteral("Services"));
    EXPECT_EQ(text.toStdString(), "Connecting to the service manager of " + std::string(machine) +
                                      " failed.\n\nError " + std::to_string(code) + ": " +
                                      kvsc::ErrorText(code) + (why.empty() ? "" : "\n\n" + why));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Services - this machine"));
}

TEST(PropertiesDialogTest, KeepsWhatItCannotShowUnlessItIsChanged) {
    App();
    servicesui::ServicesController unconnected;
    servicesui::ServiceSettings settings;
    settings.startType = SERVICE_AUTO_START;
    settings.delayed = true;
    // Five actions (the dialog shows three rows) and values beyond its spin boxes.
    settings.actions = {{SC_ACTION_RESTART, 100},
                        {SC_ACTION_NONE, 0},
                        {SC_ACTION_RESTART, 0xF0000000u},
                        {SC_ACTION_RESTART, 300},
                        {SC_ACTION_RESTART, 400}};
    settings.resetPeriod = 0xF0000000u;
    servicesui::PropertiesDialog dialog(unconnected, "SvcA", settings, SERVICE_STOPPED);
    EXPECT_EQ(dialog.startType->currentText(), QStringLiteral("Automatic (Delayed Start)"));
    // Rows show the first three actions; a delay beyond the box shows as its largest.
    EXPECT_EQ(dialog.actionDelays[0]->value(), 100);
    EXPECT_EQ(dialog.actionDelays[2]->value(), INT_MAX);
    servicesui::ServiceSettings edited = dialog.Edited();
    EXPECT_EQ(edited.resetPeriod, 0xF0000000u);
    ASSERT_EQ(edited.actions.size(), 5u);
    EXPECT_EQ(edited.actions[2].Delay, 0xF0000000u);
    EXPECT_EQ(edited.startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_TRUE(edited.delayed);

    // A change of a row gives the three rows as shown; "Never reset" is INFINITE.
    dialog.actionTypes[1]->setCurrentIndex(1);
    dialog.actionDelays[1]->setValue(200);
    dialog.neverReset->setChecked(true);
    dialog.startType->setCurrentText(QStringLiteral("Manual"));
    edited = dialog.Edited();
    ASSERT_EQ(edited.actions.size(), 3u);
    EXPECT_EQ(edited.actions[1].Type, SC_ACTION_RESTART);
    EXPECT_EQ(edited.actions[1].Delay, 200u);
    EXPECT_EQ(edited.actions[2].Delay, 0xF0000000u);  // its row was not changed
    EXPECT_EQ(edited.resetPeriod, static_cast<DWORD>(INFINITE));
    EXPECT_EQ(edited.startType, static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_FALSE(edited.delayed);
}

}  // namespace
