/*
 * Shows one machine's services in a table, with buttons for their controls and a pane for the
 * selected service's log entries. The window's methods post jobs to two workers: worker_ connects,
 * refreshes and reads settings and the log, while controls_ runs the actions, so a slow stop does
 * not hold up the table. A job works on the controller it is handed and gives its result back
 * through sink_, which runs the step that changes the widgets. Those steps share rows_, busy_ and
 * flags such as connecting_ and refreshing_, which keep a second job of the same kind from
 * starting. A connect must have succeeded before a refresh does anything.
 */
#include "servicesui/ServicesWindow.h"

#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QSplitter>
#include <QStatusBar>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "sctool/ScText.h"
#include "servicesui/PropertiesDialog.h"

namespace servicesui {

namespace {

// Handed to ReadLog as its count, so the pane holds at most the 50 newest entries about the
// service.
constexpr size_t kLogEntries = 50;

// In the order of kActions, since the constructor pairs title and action by index: "S&top" at 1
// goes with Action::Stop. The assertion below compares the lengths, not the order. The mnemonic
// letters differ from one another and from the "o" of the properties button.
const char* const kButtonTitles[] = {"&Start", "S&top", "&Pause", "&Continue", "&Restart"};
static_assert(std::size(kButtonTitles) == std::size(kActions));

// Both the title of the empty machine name and a choice in the connect dialog, where the text is
// compared with this constant to turn it back into the empty name.
const char kThisMachine[] = "This machine";

// The model's strings are in the local 8-bit encoding; names typed by the user go the other way
// with toLocal8Bit.
QString Local(const std::string& text) {
    return QString::fromLocal8Bit(text.c_str());
}

// What the state cell of a row says while its action waits for the manager.
QString BusyTitle(Action action) {
    // The texts must not be empty: SetBusy takes an empty text as the end of the action and
    // removes the mark.
    switch (action) {
        case Action::Start:
            return QStringLiteral("Starting\u2026");
        case Action::Stop:
            return QStringLiteral("Stopping\u2026");
        case Action::Pause:
            return QStringLiteral("Pausing\u2026");
        case Action::Continue:
            return QStringLiteral("Continuing\u2026");
        case Action::Restart:
            return QStringLiteral("Restarting\u2026");
    }
    return {};
}

// The controls' connection follows the window's machine: opened before the first control
// and again after the window has moved to another machine.
Failure FollowMachine(ServicesController& controller, const std::string& machine) {
    // Both tests are needed: a new controller has the empty machine name, which equals that of
    // this machine, although nothing is open yet.
    if (controller.Connected() && controller.Machine() == machine) {
        return {};
    }
    // A failed Connect keeps the former connection, so callers must look at the result before they
    // send a control, or it would reach the former machine.
    return controller.Connect(machine);
}

// A restart stops the service and starts it again once a refresh of the controls' own
// connection sees it stopped; the job waits for that here, off the window's thread, with
// the row busy meanwhile.
Failure AwaitRestart(ServicesController& controller, const std::string& name) {
    constexpr auto kPoll = std::chrono::milliseconds(250);
    // The controller gives up at its own stop timeout; a connection that fails meanwhile
    // would never let it look, so the wait has a bound of its own too.
    const auto giveUp = std::chrono::steady_clock::now() + ServicesController::kRestartStopTimeout +
                        std::chrono::seconds(5);
    // Refresh needs somewhere to put its rows; what counts here is that it carries on the pending
    // restart.
    std::vector<ServiceRow> rows;
    while (controller.RestartPending(name)) {
        // With a stop timeout of 30 s the bound is 35 s. It is tested before each sleep, so the
        // wait can run over it by one poll and one Refresh.
        if (std::chrono::steady_clock::now() >= giveUp) {
            return Failure{ERROR_SERVICE_REQUEST_TIMEOUT,
                           "Restarting " + name + " (its state could not be read)"};
        }
        std::this_thread::sleep_for(kPoll);
        // The result is not looked at: after a failed Refresh the restart is still pending, and
        // the loop tries again until the bound ends it.
        controller.Refresh(rows);
    }
    // Taking the failures also removes them from the controller, so one from this restart is not
    // reported again with the next.
    std::vector<Failure> failures = controller.TakeRestartFailures();
    return failures.empty() ? Failure{} : failures.front();
}

// Marks a dialog or question as open: a failure meanwhile waits for it to close instead of
// coming up over it.
class ModalScope {
  public:
    // The former value is kept and put back, so a scope inside another leaves the flag set until
    // the outer one ends. The flag must outlive the scope.
    explicit ModalScope(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
    ~ModalScope() { flag_ = was_; }
    ModalScope(const ModalScope&) = delete;
    ModalScope& operator=(const ModalScope&) = delete;

  private:
    bool& flag_;
    bool was_;
};

// The newest record number of the whole log, to tell when the pane must be read again.
int64_t NewestRecord(const std::string& machine) {
    kvwin32::EventLogQuery query;
    query.machine = machine;
    query.last = 1;
    std::vector<kvwin32::EventLogRecord> records;
    std::string error;
    if (kvwin32::ReadEventLog(query, records, error) != ERROR_SUCCESS || records.empty()) {
        // 0 stands for "no number". If the pane was read at record 57 and the log then fails, 0
        // differs from 57 and the pane is read again, which shows the error; after that 0 equals 0
        // and the pane is left alone until a number comes back.
        return 0;
    }
    return records.back().recordNumber;
}

// No is the default button, so a Return pressed without reading does not agree to anything. Any
// answer but Yes gives false.
bool DefaultAsker(QWidget* parent, const QString& title, const QString& text) {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace

// The title is for display; calls to the manager need the name as it was connected with.
QString MachineTitle(const std::string& machine) {
    if (machine.empty()) {
        return QString::fromUtf8(kThisMachine);
    }
    // "\\host" as OpenSCManagerA takes it: the host as a person names it.
    const size_t start = machine.find_first_not_of("\\/");
    // For "\\host" the start is 2 and the title "host". A name of slashes alone has no start and
    // is shown whole, since substr would throw for npos.
    return Local(start == std::string::npos ? machine : machine.substr(start));
}

// Builds the widgets and starts the timer but opens no machine: until a connect succeeds, a tick
// ends at the test of connected_ in RefreshNow. Widgets made without a parent get one when they go
// into the layouts or the splitter, which then own them.
ServicesWindow::ServicesWindow(int refreshMs, QWidget* parent)
    : QMainWindow(parent), sink_(ResultSink::For(this)) {
    setObjectName(QStringLiteral("ServicesWindow"));
    // Being set is enough to turn the trace on; the value is not read.
    trace_ = std::getenv("KVETTO_SERVICES_TRACE") != nullptr;
    // StopDependents asks through this callable, so the answer can come from something other than
    // a message box.
    asker_ = [this](const QString& title, const QString& text) {
        return DefaultAsker(this, title, text);
    };

    QMenu* machine = menuBar()->addMenu(QStringLiteral("&Machine"));
    machine->addAction(QStringLiteral("&Connect to another machine..."), this,
                       [this] { ConnectToAnother(); });
    machine->addAction(QStringLiteral("&Refresh"), QKeySequence::Refresh, this,
                       [this] { RefreshNow(); });
    machine->addSeparator();
    machine->addAction(QStringLiteral("E&xit"), QKeySequence::Quit, this, [this] { close(); });

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    machineLabel = new QLabel;
    machineLabel->setObjectName(QStringLiteral("machine"));
    QFont bold = machineLabel->font();
    bold.setBold(true);
    machineLabel->setFont(bold);
    layout->addWidget(machineLabel);
    auto* buttonRow = new QHBoxLayout;
    for (size_t i = 0; i < std::size(kActions); ++i) {
        // The index ties button and action together from here on: UpdateButtons enables
        // actionButtons[i] by what kActions[i] allows.
        actionButtons[i] = new QPushButton(QString::fromUtf8(kButtonTitles[i]));
        actionButtons[i]->setObjectName(QStringLiteral("action_%1").arg(ActionVerb(kActions[i])));
        // Copied so that the click handler can capture it by value; the loop's index is gone when
        // the click comes.
        const Action action = kActions[i];
        connect(actionButtons[i], &QPushButton::clicked, this, [this, action] { Run(action); });
        buttonRow->addWidget(actionButtons[i]);
    }
    propertiesButton = new QPushButton(QStringLiteral("Pr&operties..."));
    connect(propertiesButton, &QPushButton::clicked, this, [this] { OpenProperties(); });
    buttonRow->addWidget(propertiesButton);
    buttonRow->addStretch(1);
    layout->addLayout(buttonRow);

    // Line r of the table stands for rows_[r], and SelectedRow relies on it. Sorting in the widget
    // would break that, so the order is left to the controller.
    table = new QTableWidget(0, kColumnCount);
    table->setObjectName(QStringLiteral("services"));
    table->setHorizontalHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Display Name"), QStringLiteral("Status"),
         QStringLiteral("Startup Type"), QStringLiteral("Log On As"), QStringLiteral("PID"),
         QStringLiteral("Processes"), QStringLiteral("Memory"), QStringLiteral("CPU Time")});
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    // Every column as wide as its widest entry; the display name takes the room left.
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Must follow the call for all the sections, which would set this column back to its contents'
    // width.
    table->horizontalHeader()->setSectionResizeMode(kDisplayName, QHeaderView::Stretch);
    // Tab then moves on to the next widget instead of walking through the cells.
    table->setTabKeyNavigation(false);
    // FillTable blocks this signal, so a refresh that moves the selected line does not come
    // through here; RefreshDone updates the buttons and the log itself.
    connect(table, &QTableWidget::itemSelectionChanged, this, [this] {
        Trace("selected " + SelectedService());
        UpdateButtons();
        ReloadLog(false);
    });
    connect(table, &QTableWidget::activated, this, [this] { OpenProperties(); });

    auto* logPane = new QWidget;
    auto* logLayout = new QVBoxLayout(logPane);
    logLayout->setContentsMargins(0, 0, 0, 0);
    logTitle = new QLabel;
    log = new QTreeWidget;
    log->setObjectName(QStringLiteral("log"));
    log->setRootIsDecorated(false);
    log->setHeaderLabels({QStringLiteral("Date and Time"), QStringLiteral("Level"),
                          QStringLiteral("Source"), QStringLiteral("Event ID"),
                          QStringLiteral("Message")});
    log->setColumnWidth(0, 150);
    log->setColumnWidth(1, 90);
    log->setColumnWidth(2, 170);
    log->setColumnWidth(3, 70);
    logLayout->addWidget(logTitle);
    logLayout->addWidget(log);

    auto* splitter = new QSplitter(Qt::Vertical);
    splitter->addWidget(table);
    splitter->addWidget(logPane);
    // Extra height is shared 3 to 2: of 100 pixels gained, the table gets 60 and the log 40.
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    layout->addWidget(splitter);
    setCentralWidget(central);
    resize(900, 560);
    table->setFocus();
    UpdateTitle();
    UpdateButtons();

    // The table stays live whatever is open over it: an error box, the properties dialog.
    connect(&timer_, &QTimer::timeout, this, [this] { RefreshNow(); });
    // A refresh that takes longer than refreshMs does not pile up jobs, since RefreshNow folds the
    // ticks meanwhile into one more run.
    timer_.start(refreshMs);
}

// The threads are stopped while the members their results refer to still exist. A caller that
// wants to know whether they ended calls Shutdown itself beforehand.
ServicesWindow::~ServicesWindow() {
    Shutdown();
}

// Returns true when both workers ended within the wait. The timer stops first, so that it starts
// no more refreshes, and the sink closes before the wait because results would refer to a window
// that is going away.
bool ServicesWindow::Shutdown() {
    timer_.stop();
    sink_->Close();
    // Both threads are told at once and waited for within one wait: calls that hang on
    // both cost it once, not once each.
    worker_.BeginStop();
    controls_.BeginStop();
    const auto deadline = std::chrono::steady_clock::now() + ServicesWorker::kStopWait;
    // What remains of the shared wait, never below zero: if the first worker used it all up, the
    // second gets 0 ms and not a negative time.
    const auto left = [deadline] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()));
    };
    // Kept in a variable so that the second Stop runs whatever the first gave; with viewEnded on
    // the left of the && a false would skip it.
    const bool viewEnded = worker_.Stop(left());
    return controls_.Stop(left()) && viewEnded;
}

// refreshAgain_ and logAgain_ need no test: RefreshDone and LogDone start the repeat in the same
// call that clears the flag, so a caller does not see a gap between the two.
bool ServicesWindow::Idle() const {
    return !connecting_ && !refreshing_ && !logReading_ && !readingSettings_ && busy_.empty();
}

void ServicesWindow::Trace(const std::string& what) const {
    if (trace_) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        std::fprintf(stderr, "kvetto-services: %s at %lld ms\n", what.c_str(),
                     static_cast<long long>(now));
        std::fflush(stderr);
    }
}

// Also puts the label right after ConnectTo has written "Connecting to" over it, which is how a
// failed connect gets the former machine's name back.
void ServicesWindow::UpdateTitle() {
    const QString where = connected_ ? MachineTitle(machine_) : QStringLiteral("not connected");
    setWindowTitle(QStringLiteral("Services - ") + where);
    machineLabel->setText(where);
}

// A request made while another connect is under way is dropped, not queued. connected_, machine_
// and the rows stay as they are until the answer is in, with the buttons disabled meanwhile.
void ServicesWindow::ConnectTo(const QString& machine) {
    if (connecting_) {
        return;
    }
    connecting_ = true;
    const std::string name = machine.toLocal8Bit().toStdString();
    machineLabel->setText(QStringLiteral("Connecting to %1\u2026").arg(MachineTitle(name)));
    setCursor(Qt::BusyCursor);
    UpdateButtons();
    // The job takes its own copy of sink_ and leaves the window alone on the worker's thread;
    // `this` is used in the step the sink runs. The other jobs here follow the same rule.
    worker_.Post([this, sink = sink_, name](ServicesController& controller) {
        const Failure failed = controller.Connect(name);
        sink->Post([this, name, failed] { ConnectDone(name, failed); });
    });
}

void ServicesWindow::ConnectDone(const std::string& machine, const Failure& failed) {
    Trace("connect to '" + machine + "' returned");
    connecting_ = false;
    unsetCursor();
    UpdateTitle();
    UpdateButtons();
    // The controller has kept its former connection, so the former rows still fit it: a failed
    // move from \\a to \\b leaves the title "Services - a" and its table in place.
    if (failed) {
        ShowFailure(failed);
        return;
    }
    connected_ = true;
    machine_ = machine;
    // The controls' connection opens now, so that the first control does not wait for it.
    controls_.Post(
        [machine](ServicesController& controller) { FollowMachine(controller, machine); });
    // Cleared before the table, so that a selection signal from the emptying finds no row of the
    // former machine. The controls' connection opened above reports no error of its own; Run tries
    // it again and shows what fails.
    rows_.clear();
    table->setRowCount(0);
    // The marks go by service name and would otherwise show on a service of the same name on the
    // new machine.
    busy_.clear();
    // Without this, the same service name with the same newest record number would pass for
    // unchanged, and the former machine's entries would stay.
    logService_.clear();
    // Acted on by the first refresh that brings rows, as the table is empty until then.
    selectFirst_ = true;
    UpdateTitle();
    RefreshNow();
}

void ServicesWindow::ConnectToAnother() {
    // Outside the block, because the dialog and its combo box end with it.
    QString name;
    bool accepted = false;
    {
        ModalScope scope(modal_);
        QDialog ask(this);
        ask.setWindowTitle(QStringLiteral("Connect to another machine"));
        auto* layout = new QVBoxLayout(&ask);
        layout->addWidget(new QLabel(QStringLiteral("Machine (for example \\\\host, or %1):")
                                         .arg(QString::fromUtf8(kThisMachine))));
        auto* machine = new QComboBox;
        machine->setObjectName(QStringLiteral("machine"));
        machine->setEditable(true);
        machine->setInsertPolicy(QComboBox::NoInsert);
        machine->addItem(QString::fromUtf8(kThisMachine));
        // This machine has an empty name and is in the list already.
        if (connected_ && !machine_.empty()) {
            machine->addItem(MachineTitle(machine_));
        }
        machine->setCurrentIndex(0);
        machine->lineEdit()->selectAll();  // a name typed replaces the choice
        layout->addWidget(machine);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        connect(buttons, &QDialogButtonBox::accepted, &ask, &QDialog::accept);
        // Return takes the choice as it stands, "This machine" included.
        connect(machine->lineEdit(), &QLineEdit::returnPressed, &ask, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, &ask, &QDialog::reject);
        layout->addWidget(buttons);
        accepted = ask.exec() == QDialog::Accepted;
        name = machine->currentText().trimmed();
    }
    // Must come after the block: while modal_ is set this would show nothing.
    ShowWaitingFailures();
    if (!accepted) {
        return;
    }
    // The empty name is what the manager calls take for this machine, so its title must not be
    // passed on as a host.
    if (name.isEmpty() || name == QString::fromUtf8(kThisMachine)) {
        ConnectTo(QString());
        return;
    }
    // host, \\host, //host, user@host: as -H takes them; anything else goes to the manager
    // as typed, which says what is wrong with it.
    std::string canonical;
    ConnectTo(kvwin32::CanonicalMachineName(name.toLocal8Bit().toStdString(), canonical) ==
                      ERROR_SUCCESS
                  ? Local(canonical)
                  : name);
}

// At most one box is open at a time; later failures queue in failures_ in the order they came.
void ServicesWindow::ShowFailure(const Failure& failure) {
    if (modal_ || errorBox_ != nullptr) {
        failures_.push_back(failure);  // shown when the box or dialog open now has closed
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Services"),
                                Local(failure.Message()), QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("error"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The box waits for the user without holding the window up: no loop of its own, and
    // the table behind it keeps its refreshes and its keyboard.
    box->setWindowModality(Qt::NonModal);
    connect(box, &QDialog::finished, this, [this] {
        // The box deletes itself once closed, so the pointer is cleared here, and before the next
        // call, which opens nothing while it is set.
        errorBox_ = nullptr;
        ShowWaitingFailures();
    });
    errorBox_ = box;
    Trace("the error box opened");
    box->show();
}

// Shows one failure at most. Closing its box calls this again, so the queue empties box by box,
// oldest first.
void ServicesWindow::ShowWaitingFailures() {
    if (!modal_ && errorBox_ == nullptr && !failures_.empty()) {
        // A copy, since pop_front destroys the element.
        const Failure next = failures_.front();
        failures_.pop_front();
        ShowFailure(next);
    }
}

// Three ticks during one slow refresh lead to one further refresh, not three.
void ServicesWindow::RefreshNow() {
    if (!connected_) {
        return;
    }
    if (refreshing_) {
        refreshAgain_ = true;  // once more when the one under way is in, never two at once
        return;
    }
    refreshing_ = true;
    worker_.Post([this, sink = sink_](ServicesController& controller) {
        Refreshed refreshed;
        refreshed.failed = controller.Refresh(refreshed.rows);
        sink->Post([this, refreshed = std::move(refreshed)] { RefreshDone(refreshed); });
    });
}

// The order matters: the selected name is read, the rows are replaced, the table is filled around
// that name, and then the buttons and the log follow the new rows. A repeat comes last.
void ServicesWindow::RefreshDone(Refreshed refreshed) {
    refreshing_ = false;
    // Taken before the rows change under the table's selection.
    const std::string selected = SelectedService();
    if (trace_) {
        // Traces new services and changed states; a service that went away leaves no line.
        std::map<std::string, DWORD> before;
        for (const ServiceRow& row : rows_) {
            before[row.name] = row.state;
        }
        for (const ServiceRow& row : refreshed.rows) {
            const auto was = before.find(row.name);
            if (was == before.end() || was->second != row.state) {
                Trace("the table shows " + row.name + " " + kvsc::StateName(row.state));
            }
        }
    }
    rows_ = std::move(refreshed.rows);
    if (refreshed.failed) {
        // Every second: a line in the status bar, not a box.
        statusBar()->showMessage(
            Local(refreshed.failed.Message()).replace(QStringLiteral("\n\n"), " "));
    } else {
        statusBar()->showMessage(QStringLiteral("%1 services").arg(rows_.size()));
    }
    FillTable(selected);
    if (selectFirst_ && !rows_.empty()) {
        // Stays set while a refresh brings no rows, so the first one that does still selects.
        selectFirst_ = false;
        table->selectRow(0);
        table->setFocus();  // type-ahead picks a service of the machine just opened
    }
    UpdateButtons();
    // Another machine that no longer answers would hold the worker up for the connect
    // timeout of the log's own connection: its log waits for the next selection.
    if (!refreshed.failed || machine_.empty()) {
        // If the first row was selected just above, that has started a read already; this call
        // then sets logAgain_, and the repeat ends early when the newest record number has not
        // moved.
        ReloadLog(false);
    }
    if (refreshAgain_) {
        // Cleared before the call, so that a tick during the new refresh can set it again.
        refreshAgain_ = false;
        RefreshNow();
    }
}

// Writes rows_ and busy_ into the existing cells and keeps `selected` selected. Signals are
// blocked meanwhile, so callers must update the buttons and the log themselves where the rows
// changed.
void ServicesWindow::FillTable(const std::string& selected) {
    const QSignalBlocker blocker(table);
    table->setRowCount(static_cast<int>(rows_.size()));
    for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
        const ServiceRow& row = rows_[r];
        const auto busy = busy_.find(kvwin32::FoldName(row.name));
        // In the order of the column headers. What is not known or does not apply stays blank: a
        // start type that could not be queried, process 0, usage that is missing. 1536000 bytes
        // show as "1500 KiB" and 12340 ms as "12.3 s".
        const QString texts[kColumnCount] = {
            Local(row.name),
            Local(row.displayName),
            busy != busy_.end() ? busy->second : QString::fromUtf8(kvsc::StateTitle(row.state)),
            row.startType == SERVICE_NO_CHANGE
                ? QString()
                : QString::fromUtf8(kvsc::StartTypeTitle(row.startType, row.delayed)),
            Local(row.account),
            row.processId != 0 ? QString::number(row.processId) : QString(),
            row.hasUsage ? QString::number(row.usage.processes) : QString(),
            row.hasUsage ? QStringLiteral("%1 KiB").arg(row.usage.memoryBytes / 1024) : QString(),
            row.hasUsage ? QStringLiteral("%1 s").arg(
                               static_cast<double>(row.usage.cpuMilliseconds) / 1000, 0, 'f', 1)
                         : QString(),
        };
        for (int c = 0; c < kColumnCount; ++c) {
            QTableWidgetItem* item = table->item(r, c);
            // New lines have no items yet. Existing ones are kept, and text that has not changed
            // is not set again, which spares the repaint and the measuring of columns on each
            // refresh.
            if (item == nullptr) {
                table->setItem(r, c, new QTableWidgetItem(texts[c]));
            } else if (item->text() != texts[c]) {
                item->setText(texts[c]);
            }
        }
    }
    // The same service stays selected wherever its line went.
    if (!selected.empty() && SelectedService() != selected) {
        table->clearSelection();
        for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
            if (kvwin32::FoldName(rows_[r].name) == kvwin32::FoldName(selected)) {
                table->selectRow(r);
                break;
            }
        }
    }
}

// Points into rows_, so it holds until the next refresh replaces them; callers copy what a later
// step needs. Null when nothing is selected.
const ServiceRow* ServicesWindow::SelectedRow() const {
    const QList<QTableWidgetItem*> items = table->selectedItems();
    if (items.isEmpty()) {
        return nullptr;
    }
    const int r = items.front()->row();
    // The range is tested because table and rows_ can differ in length for a moment, as when
    // ConnectDone clears rows_ first.
    return r >= 0 && r < static_cast<int>(rows_.size()) ? &rows_[r] : nullptr;
}

std::string ServicesWindow::SelectedService() const {
    const ServiceRow* row = SelectedRow();
    return row != nullptr ? row->name : std::string();
}

// Must be called after a change to the selection, the rows, busy_, connecting_ or
// readingSettings_, since the buttons follow none of them by themselves.
void ServicesWindow::UpdateButtons() {
    const ServiceRow* row = SelectedRow();
    const std::string key = row != nullptr ? kvwin32::FoldName(row->name) : std::string();
    // While another machine is being opened, a call would reach whichever manager the
    // worker holds when its turn comes: the rows shown wait until the connect has answered.
    const bool waiting = row != nullptr && (connecting_ || busy_.count(key) != 0);
    for (size_t i = 0; i < std::size(kActions); ++i) {
        // The null test comes first, as ActionAllowed gets the row by reference.
        actionButtons[i]->setEnabled(row != nullptr && !waiting &&
                                     ActionAllowed(*row, kActions[i]));
    }
    // A busy service still allows this: its settings are read on worker_, not behind the control
    // on controls_.
    propertiesButton->setEnabled(row != nullptr && !connecting_ && !readingSettings_);
}

// Marks a service as busy, or with an empty text ends that. The key is the folded name, as
// FillTable and UpdateButtons look it up.
void ServicesWindow::SetBusy(const std::string& name, const QString& text) {
    if (text.isEmpty()) {
        busy_.erase(kvwin32::FoldName(name));
    } else {
        busy_[kvwin32::FoldName(name)] = text;
    }
    FillTable(SelectedService());
    UpdateButtons();
}

// One action at a time per service; actions on different services may wait together, since only
// the selected one's mark is tested.
void ServicesWindow::Run(Action action) {
    const ServiceRow* row = SelectedRow();
    if (row == nullptr || connecting_ || busy_.count(kvwin32::FoldName(row->name)) != 0) {
        return;
    }
    // Copied, because a refresh may replace rows_ before the job or its result runs.
    const std::string name = row->name;
    SetBusy(name, BusyTitle(action));
    controls_.Post(
        [this, sink = sink_, name, action, machine = machine_](ServicesController& controller) {
            // The machine is the one shown at the click, so the control goes there even if the
            // window moves on before the job's turn.
            Failure failed = FollowMachine(controller, machine);
            std::vector<kvsc::DependentService> dependents;
            if (!failed) {
                failed = controller.Control(name, action);
                if (!failed && action == Action::Restart) {
                    failed = AwaitRestart(controller, name);
                }
            }
            if (failed.code == ERROR_DEPENDENT_SERVICES_RUNNING) {
                // Its own failure is not kept: the list then stays empty, and ControlDone shows
                // the refused stop as an ordinary error.
                controller.RunningDependents(name, dependents);
            }
            sink->Post([this, name, action, failed, dependents] {
                ControlDone(name, action, failed, dependents);
            });
        });
}

void ServicesWindow::ControlDone(const std::string& name, Action action, const Failure& failed,
                                 const std::vector<kvsc::DependentService>& dependents) {
    Trace(std::string(ActionVerb(action)) + " " + name + " returned");
    // Removed before the question about dependents, so the row shows its real state while that is
    // open; StopDependents marks it again on a yes.
    SetBusy(name, {});
    const bool stops = action == Action::Stop || action == Action::Restart;
    if (stops && failed.code == ERROR_DEPENDENT_SERVICES_RUNNING && !dependents.empty()) {
        StopDependents(name, action, dependents);
    } else if (failed) {
        ShowFailure(failed);
    }
    RefreshNow();
}

void ServicesWindow::StopDependents(const std::string& name, Action action,
                                    const std::vector<kvsc::DependentService>& dependents) {
    const bool restart = action == Action::Restart;
    QString display = Local(name);
    for (const ServiceRow& row : rows_) {
        // The name stands in where the table has no such row or the row has no display name.
        if (kvwin32::FoldName(row.name) == kvwin32::FoldName(name) && !row.displayName.empty()) {
            display = Local(row.displayName);
        }
    }
    QString text = QStringLiteral("These services depend on %1 and are running:\n\n").arg(display);
    for (const kvsc::DependentService& dependent : dependents) {
        text += Local(dependent.displayName.empty() ? dependent.name : dependent.displayName) +
                QStringLiteral("\n");
    }
    text += restart ? QStringLiteral("\nStop them too, and start them again after %1?").arg(display)
                    : QStringLiteral("\nStop them too?");
    bool yes = false;
    {
        ModalScope scope(modal_);
        // The table may be refreshed while the question is open, so no pointer into rows_ is kept
        // across it.
        yes = asker_(QStringLiteral("Services"), text);
    }
    ShowWaitingFailures();
    // Nothing to undo: ControlDone has already removed the mark.
    if (!yes) {
        return;
    }
    SetBusy(name, BusyTitle(action));
    // The dependents are marked too, which disables their own controls until the whole job is
    // back.
    for (const kvsc::DependentService& dependent : dependents) {
        SetBusy(dependent.name, QStringLiteral("Stopping\u2026"));
    }
    controls_.Post([this, sink = sink_, name, action, restart, dependents,
                    machine = machine_](ServicesController& controller) {
        Failure failed = FollowMachine(controller, machine);
        if (!failed) {
            // Takes just the name and finds the running dependents itself; the list captured here
            // serves to remove the marks.
            failed = controller.StopWithDependents(name, restart);
        }
        sink->Post([this, name, action, failed, dependents] {
            Trace(std::string(ActionVerb(action)) + " " + name + " with its dependents returned");
            for (const kvsc::DependentService& dependent : dependents) {
                // Erased directly, because SetBusy would fill the table once for each; the call
                // after the loop redraws them all.
                busy_.erase(kvwin32::FoldName(dependent.name));
            }
            SetBusy(name, {});
            if (failed) {
                ShowFailure(failed);
            }
            RefreshNow();
        });
    });
}

void ServicesWindow::OpenProperties() {
    const ServiceRow* row = SelectedRow();
    if (row == nullptr || connecting_ || readingSettings_) {
        return;
    }
    const std::string name = row->name;
    const DWORD state = row->state;
    // Set until the settings are in, so a second double-click meanwhile does not open a second
    // dialog.
    readingSettings_ = true;
    UpdateButtons();
    statusBar()->showMessage(QStringLiteral("Reading the settings of %1\u2026").arg(Local(name)));
    setCursor(Qt::BusyCursor);
    worker_.Post([this, sink = sink_, name, state](ServicesController& controller) {
        ServiceSettings settings;
        const Failure failed = controller.ReadSettings(name, settings);
        // The state passed on is the one at the time of the request; the dialog does not get it
        // from a later refresh.
        sink->Post([this, name, state, failed, settings] {
            readingSettings_ = false;
            unsetCursor();
            UpdateButtons();
            if (failed) {
                ShowFailure(failed);
                return;
            }
            {
                // exec runs its own event loop, so refreshes go on behind the dialog while
                // failures queue until the scope ends.
                ModalScope scope(modal_);
                PropertiesDialog dialog(worker_, name, settings, state, this);
                dialog.exec();
            }
            // Shows what was saved without waiting for the next tick.
            RefreshNow();
            ShowWaitingFailures();
        });
    });
}

// With `force` the entries are read even if the log has no newer record. Otherwise the job first
// compares the newest record number, which is much less to read.
void ServicesWindow::ReloadLog(bool force) {
    const std::string name = SelectedService();
    if (name.empty()) {
        // Forgotten, so that selecting the same service again counts as new and fills the emptied
        // pane.
        logService_.clear();
        logTitle->setText(QStringLiteral("Event log: no service selected"));
        log->clear();
        return;
    }
    if (logReading_) {
        logAgain_ = true;  // read again for what is selected then
        return;
    }
    // The pane is emptied for another service only; a repeat for the same one keeps its entries in
    // view while the job looks for newer ones.
    if (name != logService_) {
        logTitle->setText(
            QStringLiteral("Event log: reading the entries about %1\u2026").arg(Local(name)));
        log->clear();
    }
    logReading_ = true;
    // Copied here because the job must not read the window's members from the worker's thread.
    const std::string shown = logService_;
    const int64_t shownNewest = logNewest_;
    worker_.Post(
        [this, sink = sink_, name, force, shown, shownNewest](ServicesController& controller) {
            LogRead read;
            read.service = name;
            // Taken before the entries: one written in between has a higher number than this, so
            // the next call reads again instead of missing it.
            read.newest = NewestRecord(controller.Machine());
            // The number is that of the whole log: with 120 shown and 120 found nothing is read,
            // while 121 causes a read even if another service wrote it.
            read.unchanged = !force && name == shown && read.newest == shownNewest;
            if (!read.unchanged) {
                read.failed = controller.ReadLog(name, kLogEntries, read.records, &read.shown);
            }
            sink->Post([this, read = std::move(read)] { LogDone(read); });
        });
}

void ServicesWindow::LogDone(LogRead read) {
    logReading_ = false;
    // The selection may have moved during the read; entries of the former service are then
    // dropped.
    const bool current = read.service == SelectedService();
    if (!read.unchanged && current) {
        // Remembered after a failed read as well, so the error stays in the title until the newest
        // number changes or another service is selected.
        logService_ = read.service;
        logNewest_ = read.newest;
        log->clear();
        if (read.failed) {
            logTitle->setText(Local(read.failed.Message()).replace(QStringLiteral("\n\n"), " "));
        } else {
            logTitle->setText(QStringLiteral("Event log: the newest entries about ") +
                              Local(read.service));
            // Bound by both lists, as entry i needs its text at the same index.
            for (size_t i = 0; i < read.records.size() && i < read.shown.size(); ++i) {
                const kvwin32::EventLogRecord& r = read.records[i];
                auto* item = new QTreeWidgetItem(log);
                // Seconds since the epoch, shown in the local time of the machine the window runs
                // on.
                item->setText(0, QDateTime::fromSecsSinceEpoch(r.timeWritten)
                                     .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
                item->setText(1, Local(kvwin32::EventTypeName(r.eventType)));
                item->setText(2, Local(kvsc::EventSourceLabel(r)));
                item->setText(3, QString::number(r.eventId));
                item->setText(4, Local(read.shown[i]));
            }
        }
    }
    // A result for a service no longer selected also starts a read for the present one. With
    // nothing selected, ReloadLog empties the pane and the chain ends.
    if (logAgain_ || !current) {
        logAgain_ = false;
        ReloadLog(false);
    }
}

}  // namespace servicesui
