// The properties of one service: general (names, description, program, start type), log on
// (account and password), recovery (the failure actions) and dependencies (shown only).
// Saving runs on the window's worker: the dialog shows "Saving…" with its controls disabled
// until the manager has answered.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <QTabWidget>
#include <array>
#include <memory>
#include <string>

#include "servicesui/ResultSink.h"
#include "servicesui/ServicesModel.h"
#include "servicesui/ServicesWorker.h"

namespace servicesui {

class PropertiesDialog : public QDialog {
  public:
    // `settings` as ReadSettings gave them; `state` the service's current state.
    PropertiesDialog(ServicesWorker& worker, std::string name, ServiceSettings settings,
                     DWORD state, QWidget* parent = nullptr);
    ~PropertiesDialog() override;

    // The settings as the widgets show them. What the widgets could not show exactly (a
    // delay or reset period beyond their range, more than three actions) is kept as it
    // was unless it was changed.
    ServiceSettings Edited() const;

    // Saves what was changed on the worker and reads the settings back; an error box when
    // the manager refuses. With `close`, the dialog closes once all was saved. False when
    // nothing could be asked (the password and its confirmation differ, or a save is under
    // way).
    bool Apply(bool close = false);
    void accept() override;
    bool Saving() const { return saving_; }

    QTabWidget* tabs = nullptr;
    QLineEdit* displayName = nullptr;
    QLineEdit* description = nullptr;
    QLineEdit* binaryPath = nullptr;
    QComboBox* startType = nullptr;
    QLineEdit* account = nullptr;
    QLineEdit* password = nullptr;
    QLineEdit* confirmPassword = nullptr;
    std::array<QComboBox*, 3> actionTypes{};
    std::array<QSpinBox*, 3> actionDelays{};
    QSpinBox* resetPeriod = nullptr;
    QCheckBox* neverReset = nullptr;
    QCheckBox* failureFlag = nullptr;
    QListWidget* dependencies = nullptr;
    QListWidget* dependents = nullptr;
    QDialogButtonBox* buttons = nullptr;
    QLabel* busyLabel = nullptr;

  private:
    QWidget* GeneralTab(DWORD state);
    QWidget* LogOnTab();
    QWidget* RecoveryTab();
    QWidget* DependenciesTab();
    void ShowSettings();
    void SetSaving(bool saving);
    void Saved(const Failure& failed, const ServiceSettings& edited, bool reread,
               const ServiceSettings& read, bool close);

    ServicesWorker& worker_;
    std::shared_ptr<ResultSink> sink_;
    bool saving_ = false;
    std::string name_;
    ServiceSettings saved_;  // what the manager holds, as far as this dialog knows
    std::array<SC_ACTION, 3> shownActions_{};
};

}  // namespace servicesui
