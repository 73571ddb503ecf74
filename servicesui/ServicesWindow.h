// The services window: the table of one machine's services with their controls, the event
// log entries of the selected one, the properties dialog, and the connection to another
// machine. What it shows comes from ServicesController, which lives on the window's
// ServicesWorker: every manager call runs there, and the window shows what waits (the row,
// the dialog, the connection) as busy while it stays free for everything else.
#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "servicesui/ResultSink.h"
#include "servicesui/ServicesModel.h"
#include "servicesui/ServicesWorker.h"

namespace servicesui {

// The name of the machine a window shows: "This machine" for "", else the host.
QString MachineTitle(const std::string& machine);

class ServicesWindow : public QMainWindow {
  public:
    enum Column {
        kName,
        kDisplayName,
        kState,
        kStartType,
        kAccount,
        kProcessId,
        kProcesses,
        kMemory,
        kCpuTime,
        kColumnCount
    };

    // Asks a yes-or-no question (the stop of the dependents); true for yes.
    using Asker = std::function<bool(const QString& title, const QString& text)>;

    // `refreshMs`: how often the table reads the states again.
    explicit ServicesWindow(int refreshMs = 1000, QWidget* parent = nullptr);
    ~ServicesWindow() override;

    // Opens the manager of `machine` ("" is this machine) with the name as typed, on the
    // worker. A failure shows the error box and keeps the current connection.
    void ConnectTo(const QString& machine);
    // Asks for a machine ("This machine" or a name) and connects to it.
    void ConnectToAnother();
    // Reads the services again and keeps the selection; one refresh at a time.
    void RefreshNow();
    void OpenProperties();
    void Run(Action action);
    // Ends the worker: false when a call still hangs and the thread was left to it.
    bool Shutdown();

    // Whether nothing waits on the worker: no connect, refresh, log read or control.
    bool Idle() const;
    bool Connected() const { return connected_; }
    // The name of the selected service; empty when none is.
    std::string SelectedService() const;
    const std::vector<ServiceRow>& Rows() const { return rows_; }
    // The error box open now, or null. It leaves the window usable and live behind it;
    // failures that come meanwhile wait for it to close, one box at a time.
    QMessageBox* ErrorBox() const { return errorBox_; }
    void SetAsker(Asker asker) { asker_ = std::move(asker); }

    QLabel* machineLabel = nullptr;
    QTableWidget* table = nullptr;
    std::array<QPushButton*, std::size(kActions)> actionButtons{};
    QPushButton* propertiesButton = nullptr;
    QLabel* logTitle = nullptr;
    QTreeWidget* log = nullptr;

  private:
    struct Refreshed {
        Failure failed;
        std::vector<ServiceRow> rows;
    };
    struct LogRead {
        std::string service;
        int64_t newest = 0;
        bool unchanged = false;
        Failure failed;
        std::vector<kvwin32::EventLogRecord> records;
        std::vector<std::string> shown;  // the text of each record
    };

    void ConnectDone(const std::string& machine, const Failure& failed);
    void RefreshDone(Refreshed refreshed);
    void ControlDone(const std::string& name, Action action, const Failure& failed,
                     const std::vector<kvsc::DependentService>& dependents);
    void StopDependents(const std::string& name, Action action,
                        const std::vector<kvsc::DependentService>& dependents);
    void LogDone(LogRead read);
    void ShowFailure(const Failure& failure);
    // The next failure that came while a box or dialog was open, once none is.
    void ShowWaitingFailures();
    void SetBusy(const std::string& name, const QString& text);
    // Shows rows_ and selects the service `selected` again wherever its line went.
    void FillTable(const std::string& selected);
    void UpdateButtons();
    void ReloadLog(bool force);
    void UpdateTitle();
    const ServiceRow* SelectedRow() const;
    // With KVETTO_SERVICES_TRACE set: what the window handled, and when, on standard error.
    void Trace(const std::string& what) const;

    // The workers go after the sink is closed (see Shutdown). `worker_` connects, refreshes,
    // reads the log and the settings; `controls_`, with a connection of its own to the same
    // machine, starts, stops, pauses, continues and restarts, so that a start that hangs
    // leaves the table and the log live.
    ServicesWorker worker_;
    ServicesWorker controls_;
    std::shared_ptr<ResultSink> sink_;
    QTimer timer_;
    bool connected_ = false;
    std::string machine_;
    bool connecting_ = false;
    bool refreshing_ = false;
    bool refreshAgain_ = false;
    bool selectFirst_ = false;
    bool readingSettings_ = false;
    std::vector<ServiceRow> rows_;
    std::map<std::string, QString> busy_;  // by folded name: what the row waits for
    std::string logService_;
    int64_t logNewest_ = -1;
    bool logReading_ = false;
    bool logAgain_ = false;
    std::deque<Failure> failures_;  // the boxes that wait for the one open
    QPointer<QMessageBox> errorBox_;
    bool modal_ = false;  // a dialog or question is open: failures wait for it
    Asker asker_;
    bool trace_ = false;
};

}  // namespace servicesui
