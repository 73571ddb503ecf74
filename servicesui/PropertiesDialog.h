// The properties of one service: general (names, description, program, start type), log on
// (account and password), recovery (the failure actions) and dependencies (shown only).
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
#include <string>

#include "servicesui/ServicesModel.h"

namespace servicesui {

class PropertiesDialog : public QDialog {
  public:
    // `settings` as ReadSettings gave them; `state` the service's current state.
    PropertiesDialog(ServicesController& controller, std::string name, ServiceSettings settings,
                     DWORD state, QWidget* parent = nullptr);

    // The settings as the widgets show them. What the widgets could not show exactly (a
    // delay or reset period beyond their range, more than three actions) is kept as it
    // was unless it was changed.
    ServiceSettings Edited() const;

    // Saves what was changed; an error box and false when the manager refuses.
    bool Apply();
    void accept() override;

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

  private:
    QWidget* GeneralTab(DWORD state);
    QWidget* LogOnTab();
    QWidget* RecoveryTab();
    QWidget* DependenciesTab();
    void ShowSettings();

    ServicesController& controller_;
    std::string name_;
    ServiceSettings saved_;  // what the manager holds, as far as this dialog knows
    std::array<SC_ACTION, 3> shownActions_{};
};

}  // namespace servicesui
