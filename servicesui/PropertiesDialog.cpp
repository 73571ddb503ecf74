/*
 * Builds the property sheet of one service, fills its widgets from the saved settings and sends
 * the edits back through a worker. The constructor makes all pages first, because ShowSettings
 * writes into their widgets. Apply takes a snapshot with Edited and posts a job; the job saves,
 * reads the settings back and hands the results through the sink to Saved, which runs on the
 * dialog's thread. saved_ is the base that the next save is compared with, and saving_ keeps a
 * second save from starting before the first is answered. Positions in the two constant tables
 * double as combo box indexes.
 */
#include "servicesui/PropertiesDialog.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>

#include "sctool/ScText.h"

namespace servicesui {

namespace {

// The start types the dialog offers, as Windows lists them.
struct StartChoice {
    const char* title;
    DWORD startType;
    // Matters only for SERVICE_AUTO_START; ShowSettings ignores it when it matches the other start
    // types.
    bool delayed;
};
// The position is the combo box index: GeneralTab adds the titles in this order, and ShowSettings
// and Edited translate by it. An index past the end belongs to the extra entry for a start type
// not listed here.
constexpr StartChoice kStartChoices[] = {
    {"Automatic (Delayed Start)", SERVICE_AUTO_START, true},
    {"Automatic", SERVICE_AUTO_START, false},
    {"Manual", SERVICE_DEMAND_START, false},
    {"Disabled", SERVICE_DISABLED, false},
};

// Index 1 has to stay the restart entry: RecoveryTab, ShowSettings and Edited all compare the
// combo box index with 1.
const char* const kActionTitles[] = {"Take No Action", "Restart the Service"};

// QSpinBox holds an int, so a DWORD above INT_MAX is cut before the cast: 3000000000 shows as
// 2147483647 instead of turning negative.
int Clamped(DWORD value) {
    return static_cast<int>(std::min<DWORD>(value, INT_MAX));
}

// A spin box's value, or the original when the box still shows the original's clamped
// form (a value beyond the box's range survives an unchanged dialog).
DWORD SpinValue(const QSpinBox* box, DWORD original) {
    // With an original of 3000000000 the box shows 2147483647; left there, the result is
    // 3000000000 again, while 5000 typed in gives 5000.
    return box->value() == Clamped(original) ? original : static_cast<DWORD>(box->value());
}

// The buddy makes the letter after & in the text a shortcut that moves the focus to the field. The
// label has no parent yet; the layout it is added to gives it one.
QLabel* Buddy(const char* text, QWidget* buddy) {
    auto* label = new QLabel(QString::fromUtf8(text));
    label->setBuddy(buddy);
    return label;
}

}  // namespace

// The worker is kept by reference, so it must outlive the dialog. The state is shown once and does
// not follow later changes of the service.
PropertiesDialog::PropertiesDialog(ServicesWorker& worker, std::string name,
                                   ServiceSettings settings, DWORD state, QWidget* parent)
    : QDialog(parent),
      worker_(worker),
      sink_(ResultSink::For(this)),
      name_(std::move(name)),
      saved_(std::move(settings)) {
    setObjectName(QStringLiteral("PropertiesDialog"));
    setWindowTitle(QString::fromLocal8Bit((name_ + " Properties").c_str()));
    tabs = new QTabWidget(this);
    tabs->addTab(GeneralTab(state), QStringLiteral("&General"));
    tabs->addTab(LogOnTab(), QStringLiteral("&Log On"));
    tabs->addTab(RecoveryTab(), QStringLiteral("&Recovery"));
    tabs->addTab(DependenciesTab(), QStringLiteral("&Dependencies"));
    buttons = new QDialogButtonBox(
        QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
    buttons->button(QDialogButtonBox::Apply)->setText(QStringLiteral("&Apply"));
    connect(buttons, &QDialogButtonBox::accepted, this, &PropertiesDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // clicked carries a bool; the lambda drops it so that it cannot arrive as Apply's close
    // argument.
    connect(buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, this,
            [this] { Apply(); });
    busyLabel = new QLabel;
    busyLabel->setObjectName(QStringLiteral("busy"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(busyLabel, 1);
    bottom->addWidget(buttons);
    layout->addLayout(bottom);
    ShowSettings();
    displayName->setFocus();
}

PropertiesDialog::~PropertiesDialog() {
    // Closed before the members go, so a job that finishes during destruction finds no target. The
    // job holds its own shared_ptr, which keeps the sink itself alive until the job is done.
    sink_->Close();
}

// Cancel stays enabled, so the dialog can be left while the worker is still saving. The save then
// runs on; if the dialog is destroyed meanwhile, the closed sink drops the answer.
void PropertiesDialog::SetSaving(bool saving) {
    saving_ = saving;
    tabs->setEnabled(!saving);
    buttons->button(QDialogButtonBox::Ok)->setEnabled(!saving);
    buttons->button(QDialogButtonBox::Apply)->setEnabled(!saving);
    busyLabel->setText(saving ? QStringLiteral("Saving\u2026") : QString());
    if (!saving) {
        // Disabling the tabs takes the focus away from the field that had it, so it is given to a
        // fixed one.
        displayName->setFocus();
    }
}

// The page is made without a parent; addTab in the constructor takes it over. The service name and
// status are plain labels and take no part in Edited.
QWidget* PropertiesDialog::GeneralTab(DWORD state) {
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    form->addRow(QStringLiteral("Service name:"),
                 new QLabel(QString::fromLocal8Bit(name_.c_str())));
    displayName = new QLineEdit;
    form->addRow(Buddy("Display &name:", displayName), displayName);
    description = new QLineEdit;
    form->addRow(Buddy("D&escription:", description), description);
    binaryPath = new QLineEdit;
    form->addRow(Buddy("Path to e&xecutable:", binaryPath), binaryPath);
    startType = new QComboBox;
    startType->setObjectName(QStringLiteral("startType"));
    for (const StartChoice& choice : kStartChoices) {
        startType->addItem(QString::fromUtf8(choice.title));
    }
    form->addRow(Buddy("Start t&ype:", startType), startType);
    form->addRow(QStringLiteral("Service status:"),
                 new QLabel(QString::fromUtf8(kvsc::StateTitle(state))));
    return page;
}

// The password boxes start empty because the manager does not give a password back. Text in them
// is a request to set a new one.
QWidget* PropertiesDialog::LogOnTab() {
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    account = new QLineEdit;
    form->addRow(Buddy("&This account:", account), account);
    password = new QLineEdit;
    password->setEchoMode(QLineEdit::Password);
    form->addRow(Buddy("Pass&word:", password), password);
    confirmPassword = new QLineEdit;
    confirmPassword->setEchoMode(QLineEdit::Password);
    form->addRow(Buddy("Confir&m password:", confirmPassword), confirmPassword);
    form->addRow(new QLabel(
        QStringLiteral("An empty password leaves the password as it is; it is passed to the "
                       "service manager and kept nowhere.")));
    return page;
}

QWidget* PropertiesDialog::RecoveryTab() {
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    const char* const labels[] = {"&First failure:", "&Second failure:", "S&ubsequent failures:"};
    for (int i = 0; i < 3; ++i) {
        actionTypes[i] = new QComboBox;
        for (const char* title : kActionTitles) {
            actionTypes[i]->addItem(QString::fromUtf8(title));
        }
        actionDelays[i] = new QSpinBox;
        actionDelays[i]->setRange(0, INT_MAX);
        actionDelays[i]->setSuffix(QStringLiteral(" ms"));
        grid->addWidget(Buddy(labels[i], actionTypes[i]), i, 0);
        grid->addWidget(actionTypes[i], i, 1);
        grid->addWidget(new QLabel(QStringLiteral("after")), i, 2);
        grid->addWidget(actionDelays[i], i, 3);
        // A copy of the pointer for the lambda, which is called long after the loop and its i are
        // gone.
        QSpinBox* delay = actionDelays[i];
        // Connected after the items were added, so the index change from -1 to 0 is not seen here;
        // ShowSettings sets the first enabled state itself.
        connect(actionTypes[i], &QComboBox::currentIndexChanged, delay,
                [delay](int index) { delay->setEnabled(index == 1); });
    }
    resetPeriod = new QSpinBox;
    resetPeriod->setRange(0, INT_MAX);
    resetPeriod->setSuffix(QStringLiteral(" s"));
    grid->addWidget(Buddy("Reset fail c&ount after:", resetPeriod), 3, 0);
    grid->addWidget(resetPeriod, 3, 1);
    neverReset = new QCheckBox(QStringLiteral("Ne&ver reset"));
    grid->addWidget(neverReset, 3, 3);
    connect(neverReset, &QCheckBox::toggled, resetPeriod,
            [this](bool never) { resetPeriod->setEnabled(!never); });
    failureFlag = new QCheckBox(QStringLiteral("Enable actions for stops wit&h errors"));
    grid->addWidget(failureFlag, 4, 0, 1, 4);
    grid->setRowStretch(5, 1);
    return page;
}

// ShowSettings fills both lists and Edited does not read them, so nothing done here can reach a
// save.
QWidget* PropertiesDialog::DependenciesTab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    dependencies = new QListWidget;
    layout->addWidget(new QLabel(
        QString::fromLocal8Bit((name_ + " depends on these services and groups:").c_str())));
    layout->addWidget(dependencies);
    dependents = new QListWidget;
    layout->addWidget(new QLabel(QStringLiteral("These services depend on ") +
                                 QString::fromLocal8Bit(name_.c_str()) + QStringLiteral(":")));
    layout->addWidget(dependents);
    return page;
}

// Runs at construction and after a successful save, but not after a refusal, where it would
// overwrite what the user typed.
void PropertiesDialog::ShowSettings() {
    displayName->setText(QString::fromLocal8Bit(saved_.displayName.c_str()));
    description->setText(QString::fromLocal8Bit(saved_.description.c_str()));
    binaryPath->setText(QString::fromLocal8Bit(saved_.binaryPath.c_str()));
    int choice = -1;
    for (int i = 0; i < static_cast<int>(std::size(kStartChoices)); ++i) {
        const StartChoice& c = kStartChoices[i];
        // The delay flag decides only between the two automatic entries: automatic without delay
        // gives index 1, manual gives index 2 whatever the flag says.
        if (c.startType == saved_.startType &&
            (c.startType != SERVICE_AUTO_START || c.delayed == saved_.delayed)) {
            choice = i;
        }
    }
    if (choice < 0) {
        // A start type the dialog does not offer (boot, system) shows as it is.
        startType->addItem(QString::fromUtf8(kvsc::StartTypeTitle(saved_.startType, false)));
        choice = startType->count() - 1;
    }
    startType->setCurrentIndex(choice);
    account->setText(QString::fromLocal8Bit(saved_.account.c_str()));
    password->clear();
    confirmPassword->clear();
    // The nth failure takes the nth action and the last one repeats: the three rows show
    // the first, the second and every later failure.
    for (size_t i = 0; i < 3; ++i) {
        // With fewer than three saved actions the last one fills the remaining rows: a single
        // restart after 60000 ms appears in all three. shownActions_ remembers this so that Edited
        // can compare with it.
        shownActions_[i] = saved_.actions.empty()
                               ? SC_ACTION{SC_ACTION_NONE, 0}
                               : saved_.actions[std::min(i, saved_.actions.size() - 1)];
        actionTypes[i]->setCurrentIndex(shownActions_[i].Type == SC_ACTION_RESTART ? 1 : 0);
        actionDelays[i]->setValue(Clamped(shownActions_[i].Delay));
        // Set directly, because currentIndexChanged does not fire when the index stays the same.
        actionDelays[i]->setEnabled(shownActions_[i].Type == SC_ACTION_RESTART);
    }
    neverReset->setChecked(saved_.resetPeriod == INFINITE);
    // INFINITE goes to the check box; the number box gets 0 instead of a clamped 2147483647.
    resetPeriod->setValue(saved_.resetPeriod == INFINITE ? 0 : Clamped(saved_.resetPeriod));
    resetPeriod->setEnabled(saved_.resetPeriod != INFINITE);
    failureFlag->setChecked(saved_.failureFlag);
    dependencies->clear();
    for (const std::string& d : saved_.dependencies) {
        dependencies->addItem(QString::fromLocal8Bit(d.c_str()));
    }
    dependents->clear();
    for (const std::string& d : saved_.dependents) {
        dependents->addItem(QString::fromLocal8Bit(d.c_str()));
    }
}

ServiceSettings PropertiesDialog::Edited() const {
    // Starting from a copy keeps what has no editable widget, such as the dependencies.
    ServiceSettings out = saved_;
    out.displayName = displayName->text().toLocal8Bit().toStdString();
    out.description = description->text().toLocal8Bit().toStdString();
    out.binaryPath = binaryPath->text().toLocal8Bit().toStdString();
    const int choice = startType->currentIndex();
    // The extra entry for an unlisted start type lies past the table's end; it leaves the saved
    // type and delay flag alone.
    if (choice >= 0 && choice < static_cast<int>(std::size(kStartChoices))) {
        out.startType = kStartChoices[choice].startType;
        out.delayed = kStartChoices[choice].delayed;
    }
    out.account = account->text().toLocal8Bit().toStdString();
    std::array<SC_ACTION, 3> shown{};
    bool any = false;
    for (size_t i = 0; i < 3; ++i) {
        const bool restart = actionTypes[i]->currentIndex() == 1;
        shown[i].Type = restart ? SC_ACTION_RESTART : SC_ACTION_NONE;
        shown[i].Delay = restart ? SpinValue(actionDelays[i], shownActions_[i].Delay) : 0;
        any = any || restart;
    }
    // Compared with what the rows showed, not with the saved list, whose length may differ. One
    // saved restart shown in three rows and left alone stays one entry.
    const bool unchanged = std::equal(shown.begin(), shown.end(), shownActions_.begin(),
                                      [](const SC_ACTION& a, const SC_ACTION& b) {
                                          return a.Type == b.Type && a.Delay == b.Delay;
                                      });
    if (!unchanged) {
        // A change replaces the whole list by the three rows; with no restart in them the list
        // becomes empty.
        out.actions =
            any ? std::vector<SC_ACTION>(shown.begin(), shown.end()) : std::vector<SC_ACTION>{};
    }
    if (neverReset->isChecked()) {
        out.resetPeriod = INFINITE;
    } else {
        // Takes the same 0 that ShowSettings put in the box for INFINITE, so clearing the check
        // box without typing a period gives 0.
        out.resetPeriod =
            SpinValue(resetPeriod, saved_.resetPeriod == INFINITE ? 0 : saved_.resetPeriod);
    }
    out.failureFlag = failureFlag->isChecked();
    return out;
}

// True means only that the save was queued; its outcome arrives in Saved.
bool PropertiesDialog::Apply(bool close) {
    if (saving_) {
        return false;
    }
    if (password->text() != confirmPassword->text()) {
        QMessageBox::critical(this, windowTitle(),
                              QStringLiteral("The password and its confirmation differ."));
        // Index 1 is the Log On page, by the order of the addTab calls.
        tabs->setCurrentIndex(1);
        password->setFocus();
        return false;
    }
    SetSaving(true);
    // The job runs away from the dialog's thread, so it works on copies and leaves the widgets
    // alone. It merely passes this on to the inner call, which runs on the dialog's thread if the
    // dialog still lives.
    worker_.Post([this, sink = sink_, name = name_, before = saved_, edited = Edited(),
                  secret = password->text().toLocal8Bit().toStdString(),
                  close](ServicesController& controller) {
        const Failure failed = controller.ApplySettings(name, before, edited, secret);
        // What the manager holds now: after a refusal, steps before the refused one may
        // have been saved, and the next Apply compares with that.
        ServiceSettings read;
        // A Failure tests true when something went wrong, so reread is true when the read worked.
        const bool reread = !controller.ReadSettings(name, read);
        sink->Post([this, failed, edited, reread, read, close] {
            Saved(failed, edited, reread, read, close);
        });
    });
    return true;
}

void PropertiesDialog::Saved(const Failure& failed, const ServiceSettings& edited, bool reread,
                             const ServiceSettings& read, bool close) {
    SetSaving(false);
    if (failed) {
        QMessageBox::critical(this, windowTitle(),
                              QString::fromLocal8Bit(failed.Message().c_str()));
        // The widgets keep what was typed.
        if (reread) {
            // Moves the base for the next comparison: if a new display name was saved and the
            // description then refused, the next Apply no longer sends the name.
            saved_ = read;
        }
        return;
    }
    // The password is not kept.
    saved_ = reread ? read : edited;
    // This also empties the password boxes, so a second Apply does not send the password again.
    ShowSettings();
    if (close) {
        // The base version, since this class's accept() would start another save.
        QDialog::accept();
    }
}

void PropertiesDialog::accept() {
    // Does not close the dialog itself: Saved does that after a success, and a refused or failed
    // save leaves it open.
    Apply(true);
}

}  // namespace servicesui
