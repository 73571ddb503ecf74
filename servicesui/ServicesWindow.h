// The services window: the table of one machine's services with their controls, the event
// log entries of the selected one, the properties dialog, and the connection to another
// machine. What it shows comes from ServicesController; this class only lays it out.
#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "servicesui/ServicesModel.h"

namespace servicesui {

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

    // `refreshMs`: how often the table reads the states again.
    explicit ServicesWindow(ServicesController& controller, int refreshMs = 1000,
                            QWidget* parent = nullptr);

    // Opens the manager of `machine` ("" is this machine) with the name as typed. A
    // failure shows the error box and keeps the current connection.
    bool ConnectTo(const QString& machine);
    // Asks for a machine's name and connects to it.
    void ConnectToAnother();
    // Reads the services again and keeps the selection.
    void RefreshNow();
    void OpenProperties();
    void Run(Action action);

    // The name of the selected service; empty when none is.
    std::string SelectedService() const;
    const std::vector<ServiceRow>& Rows() const { return rows_; }

    QTableWidget* table = nullptr;
    std::array<QPushButton*, std::size(kActions)> actionButtons{};
    QPushButton* propertiesButton = nullptr;
    QLabel* logTitle = nullptr;
    QTreeWidget* log = nullptr;

  private:
    void ShowFailure(const Failure& failure);
    // Shows rows_ and selects the service `selected` again wherever its line went.
    void FillTable(const std::string& selected);
    void UpdateButtons();
    void ReloadLog(bool force);
    void UpdateTitle();
    const ServiceRow* SelectedRow() const;

    ServicesController& controller_;
    QTimer timer_;
    std::vector<ServiceRow> rows_;
    std::string logService_;
    int64_t logNewest_ = -1;
    bool modal_ = false;  // a box or dialog is open: the timer does not refresh
};

}  // namespace servicesui
