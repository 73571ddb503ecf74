// The services window's widgets on the offscreen platform: the buttons and the selection
// across refreshes, the machine it names, the error box of a machine that cannot be opened,
// a row that waits for a start that hangs while the rest of the window carries on, the
// question to stop the dependents, and a properties dialog that leaves alone what it cannot
// show.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>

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
    QString StateCell(ServicesWindow& window, const std::string& name) {
        const int row = RowOf(window, name);
        return row < 0 ? QString() : window.table->item(row, ServicesWindow::kState)->text();
    }
    // Runs the event loop until `done` holds (10 s at most); whether it did.
    static bool Until(const std::function<bool()>& done, int seconds = 10) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }
    static bool Idle(ServicesWindow& window) {
        return Until([&] { return window.Idle(); });
    }
    // The error boxes open now (they hold nothing up, so none is the active modal widget).
    static QList<QMessageBox*> OpenBoxes() {
        QList<QMessageBox*> boxes;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box != nullptr && box->isVisible() && box->icon() == QMessageBox::Critical) {
                boxes << box;
            }
        }
        return boxes;
    }
    // Clicks OK on every error box that comes up, and keeps their texts.
    void CloseBoxes(QTimer& timer, QStringList& texts) {
        QObject::connect(&timer, &QTimer::timeout, [&texts] {
            for (QMessageBox* box : OpenBoxes()) {
                texts << box->text();
                box->button(QMessageBox::Ok)->click();
            }
        });
        timer.start(20);
    }
};

TEST_F(ServicesWindowTest, ButtonsFollowTheSelectionWhichSurvivesARefresh) {
    SC_HANDLE a = Create("SvcA", "SvcA");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(Create("SvcB", "SvcB"), nullptr);
    ASSERT_TRUE(StartServiceA(a, 0, nullptr));
    ASSERT_EQ(WaitState(a, SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    ServicesWindow window(60000);
    window.ConnectTo(QString());
    ASSERT_TRUE(Idle(window)) << "waited 10 s for the connect and the first refresh";
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Services - This machine"));
    EXPECT_EQ(window.machineLabel->text(), QStringLiteral("This machine"));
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

    // A restart: the row stays busy until the service has stopped and started again.
    const auto processOf = [a] {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        EXPECT_TRUE(QueryServiceStatusEx(
            a, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status, &needed));
        return status.dwProcessId;
    };
    const DWORD firstPid = processOf();
    window.Run(Action::Restart);
    EXPECT_EQ(StateCell(window, "SvcA"), QStringLiteral("Restarting\u2026"));
    ASSERT_TRUE(Until([&] { return window.Idle(); }, 40)) << "waited 40 s for the restart";
    EXPECT_EQ(WaitState(a, SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(processOf(), firstPid) << "the restart left the same process";
    window.RefreshNow();
    ASSERT_TRUE(Idle(window));
    EXPECT_EQ(StateCell(window, "SvcA"), QStringLiteral("Running"));

    window.table->selectRow(RowOf(window, "SvcB"));
    EXPECT_TRUE(Enabled(window, Action::Start));
    EXPECT_FALSE(Enabled(window, Action::Stop));

    // A service that sorts first moves SvcB a line down; the selection goes with it.
    ASSERT_NE(Create("Svc0", "Svc0"), nullptr);
    window.RefreshNow();
    ASSERT_TRUE(Idle(window));
    ASSERT_EQ(window.table->rowCount(), 3);
    EXPECT_EQ(RowOf(window, "SvcB"), 2);
    EXPECT_EQ(window.SelectedService(), "SvcB");
    EXPECT_TRUE(Enabled(window, Action::Start));
}

TEST_F(ServicesWindowTest, AMachineThatCannotBeOpenedShowsTheWindowsTextInABox) {
    ASSERT_NE(Create("SvcA", "SvcA"), nullptr);
    ServicesWindow window(60000);
    window.ConnectTo(QString());
    ASSERT_TRUE(Idle(window));
    ASSERT_EQ(window.SelectedService(), "SvcA");
    EXPECT_TRUE(Enabled(window, Action::Start));
    const char* machine = "\\\\no-such-host.invalid";
    // Whatever the layer answers for this name, the box shows that code and its text.
    ASSERT_EQ(OpenSCManagerA(machine, nullptr, SC_MANAGER_CONNECT), nullptr);
    const DWORD code = GetLastError();
    const std::string why = kvwin32::LastRemoteManagerDiagnostic();
    QTimer boxes;
    QStringList texts;
    CloseBoxes(boxes, texts);
    window.ConnectTo(QString::fromLatin1(machine));
    // The window waits for the answer with a busy label, not on its thread.
    EXPECT_EQ(window.machineLabel->text(),
              QStringLiteral("Connecting to no-such-host.invalid\u2026"));
    // Until it has answered, a control could reach either machine: none is offered.
    EXPECT_FALSE(Enabled(window, Action::Start));
    EXPECT_FALSE(window.propertiesButton->isEnabled());
    ASSERT_TRUE(Until([&] { return !texts.isEmpty(); }, 30)) << "waited 30 s for the error box";
    EXPECT_EQ(texts.front().toStdString(), "Connecting to the service manager of " +
                                               std::string(machine) + " failed.\n\nError " +
                                               std::to_string(code) + ": " + kvsc::ErrorText(code) +
                                               (why.empty() ? "" : "\n\n" + why));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Services - This machine"));
    EXPECT_EQ(window.machineLabel->text(), QStringLiteral("This machine"));
    EXPECT_TRUE(window.Connected());
    EXPECT_TRUE(Enabled(window, Action::Start));
}

// A start that waits for a program that never connects (the manager gives it StartTimeout,
// 1.5 s here): the row shows "Starting…" with its actions off while the call is under way,
// another row can be chosen and acted on meanwhile, and the failure comes as a box.
TEST_F(ServicesWindowTest, ARowWaitsForItsStartAndTheOthersStayUsable) {
    ASSERT_NE(CreateServiceA(manager_, "Hang", "Hang", SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                             "/bin/sleep 30", nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr)
        << GetLastError();
    ASSERT_NE(Create("SvcB", "SvcB"), nullptr);
    ServicesWindow window(60000);
    window.ConnectTo(QString());
    ASSERT_TRUE(Idle(window));
    QTimer boxes;
    QStringList texts;
    CloseBoxes(boxes, texts);

    window.table->selectRow(RowOf(window, "Hang"));
    window.Run(Action::Start);
    EXPECT_EQ(StateCell(window, "Hang"), QStringLiteral("Starting\u2026"));
    EXPECT_FALSE(Enabled(window, Action::Start));
    EXPECT_FALSE(Enabled(window, Action::Stop));
    // The other row: chosen, its start offered, and a refresh asked for meanwhile.
    window.table->selectRow(RowOf(window, "SvcB"));
    EXPECT_EQ(window.SelectedService(), "SvcB");
    EXPECT_TRUE(Enabled(window, Action::Start));
    window.RefreshNow();
    window.RefreshNow();  // one refresh at a time: the second waits for the first
    // The manager waits for Hang's program: the window did not.
    SC_HANDLE hang = OpenServiceA(manager_, "Hang", SERVICE_QUERY_STATUS);
    ASSERT_NE(hang, nullptr);
    SERVICE_STATUS status{};
    EXPECT_TRUE(Until([&] {
        return QueryServiceStatus(hang, &status) && status.dwCurrentState == SERVICE_START_PENDING;
    })) << "Hang's start did not begin; its state is "
        << status.dwCurrentState;
    CloseServiceHandle(hang);
    EXPECT_EQ(StateCell(window, "Hang"), QStringLiteral("Starting\u2026"));
    window.Run(Action::Start);
    EXPECT_EQ(StateCell(window, "SvcB"), QStringLiteral("Starting\u2026"));

    ASSERT_TRUE(Idle(window)) << "waited 10 s for the start of Hang to fail";
    ASSERT_EQ(texts.size(), 1) << texts.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(texts.front().startsWith(QStringLiteral("Starting Hang failed.\n\nError 1053")))
        << texts.front().toStdString();
    ASSERT_TRUE(Until([&] {
        window.RefreshNow();
        return StateCell(window, "SvcB") == QStringLiteral("Running");
    }));
    EXPECT_EQ(StateCell(window, "Hang"), QStringLiteral("Stopped"));
    window.table->selectRow(RowOf(window, "Hang"));
    EXPECT_TRUE(Enabled(window, Action::Start));
}

// An error box waits for the user without holding the window up: a change that another
// client makes meanwhile shows in the table behind it at the next refresh, the box staying
// open; a failure that comes meanwhile waits for it, and shows once it is closed.
TEST_F(ServicesWindowTest, AnOpenErrorBoxLeavesTheTableLive) {
    ASSERT_NE(CreateServiceA(manager_, "Gone", "Gone", SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                             "/nonexistent/kvetto-services-test", nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              nullptr)
        << GetLastError();
    SC_HANDLE other = Create("SvcB", "SvcB");
    ASSERT_NE(other, nullptr);
    ServicesWindow window(100);  // its timer refreshes the table every 100 ms
    window.ConnectTo(QString());
    ASSERT_TRUE(Idle(window));
    // A box that held the window up in a loop of its own would hold this test too: the
    // guard closes it so that the test fails instead of hanging.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        for (QMessageBox* box : OpenBoxes()) {
            box->done(0);
        }
    });
    guard.start(30000);

    window.table->selectRow(RowOf(window, "Gone"));
    window.Run(Action::Start);
    ASSERT_TRUE(Until([&] { return window.ErrorBox() != nullptr; }))
        << "no error box for the start of a missing program";
    QMessageBox* const first = window.ErrorBox();
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(first->text().startsWith(QStringLiteral("Starting Gone failed.")))
        << first->text().toStdString();

    // Another client starts SvcB: the table follows with the box still open.
    const auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(StartServiceA(other, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(Until([&] { return StateCell(window, "SvcB") == QStringLiteral("Running"); }))
        << "the table did not follow the change behind the open box";
    std::printf("[ figure   ] SvcB shown running behind the error box %lld ms after its start\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - changed)
                                           .count()));
    EXPECT_EQ(window.ErrorBox(), first);
    EXPECT_TRUE(first->isVisible());

    // A second failure meanwhile: one box at a time, the next once the first is closed.
    window.table->selectRow(RowOf(window, "Gone"));
    window.Run(Action::Start);
    ASSERT_TRUE(Idle(window));
    EXPECT_EQ(window.ErrorBox(), first);
    EXPECT_EQ(OpenBoxes().size(), 1);
    const QPointer<QMessageBox> closed = first;  // gone once Qt has deleted it
    first->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(Until([&] {
        return window.ErrorBox() != nullptr && (closed.isNull() || window.ErrorBox() != closed);
    })) << "the failure that waited did not show";
    EXPECT_EQ(OpenBoxes().size(), 1);
    window.ErrorBox()->button(QMessageBox::Ok)->click();
    EXPECT_EQ(window.ErrorBox(), nullptr);
}

// Stop and restart of a service others need: the question names the running dependents
// by display name (not the stopped one); no leaves everything as it was; yes to a restart
// stops them, restarts the service and starts again those that ran.
TEST_F(ServicesWindowTest, AStopRefusedFor1051OffersToStopTheDependents) {
    ASSERT_NE(Create("Base", "Base"), nullptr);
    SC_HANDLE mid = Create("Mid", "Mid", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "Base\0");
    ASSERT_NE(mid, nullptr);
    ASSERT_TRUE(ChangeServiceConfigA(mid, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     "The middle one"));
    ASSERT_NE(Create("Idle", "Idle", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "Base\0"),
              nullptr);
    ASSERT_TRUE(StartServiceA(mid, 0, nullptr));
    ASSERT_EQ(WaitState(mid, SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    ServicesWindow window(60000);
    QStringList questions;
    bool answer = false;
    window.SetAsker([&](const QString&, const QString& text) {
        questions << text;
        return answer;
    });
    window.ConnectTo(QString());
    ASSERT_TRUE(Idle(window));
    QTimer boxes;
    QStringList texts;
    CloseBoxes(boxes, texts);
    window.table->selectRow(RowOf(window, "Base"));
    const DWORD midPid = window.Rows()[RowOf(window, "Mid")].processId;

    window.Run(Action::Stop);
    ASSERT_TRUE(Idle(window));
    ASSERT_EQ(questions.size(), 1);
    EXPECT_TRUE(questions[0].contains(QStringLiteral("The middle one")))
        << questions[0].toStdString();
    EXPECT_FALSE(questions[0].contains(QStringLiteral("Idle"))) << questions[0].toStdString();
    EXPECT_EQ(StateCell(window, "Base"), QStringLiteral("Running"));
    EXPECT_EQ(StateCell(window, "Mid"), QStringLiteral("Running"));

    answer = true;
    window.Run(Action::Restart);
    EXPECT_EQ(StateCell(window, "Base"), QStringLiteral("Restarting\u2026"));
    ASSERT_TRUE(Until([&] { return questions.size() == 2 && window.Idle(); }));
    EXPECT_TRUE(texts.isEmpty()) << texts.join(QStringLiteral(" | ")).toStdString();
    ASSERT_TRUE(Until([&] {
        window.RefreshNow();
        return StateCell(window, "Mid") == QStringLiteral("Running") &&
               StateCell(window, "Base") == QStringLiteral("Running");
    }));
    EXPECT_NE(window.Rows()[RowOf(window, "Mid")].processId, midPid);
    EXPECT_EQ(StateCell(window, "Idle"), QStringLiteral("Stopped"));
}

TEST(PropertiesDialogTest, KeepsWhatItCannotShowUnlessItIsChanged) {
    App();
    servicesui::ServicesWorker worker;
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
    servicesui::PropertiesDialog dialog(worker, "SvcA", settings, SERVICE_STOPPED);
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
