#include "servicesui/ServicesWindow.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QMenuBar>
#include <QMessageBox>
#include <QSplitter>
#include <QStatusBar>
#include <QVBoxLayout>

#include "sctool/ScText.h"
#include "servicesui/PropertiesDialog.h"

namespace servicesui {

namespace {

constexpr size_t kLogEntries = 50;

const char* const kButtonTitles[] = {"&Start", "S&top", "&Pause", "&Continue", "&Restart"};
static_assert(std::size(kButtonTitles) == std::size(kActions));

QString Local(const std::string& text) {
    return QString::fromLocal8Bit(text.c_str());
}

// Keeps the timer from refreshing while a box or dialog is open, so that no second box
// comes up over the first.
class ModalScope {
  public:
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
        return 0;
    }
    return records.back().recordNumber;
}

}  // namespace

ServicesWindow::ServicesWindow(ServicesController& controller, int refreshMs, QWidget* parent)
    : QMainWindow(parent), controller_(controller) {
    setObjectName(QStringLiteral("ServicesWindow"));

    QMenu* machine = menuBar()->addMenu(QStringLiteral("&Machine"));
    machine->addAction(QStringLiteral("&Connect to another machine..."), this,
                       [this] { ConnectToAnother(); });
    machine->addAction(QStringLiteral("&Refresh"), QKeySequence::Refresh, this,
                       [this] { RefreshNow(); });
    machine->addSeparator();
    machine->addAction(QStringLiteral("E&xit"), QKeySequence::Quit, this, [this] { close(); });

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* buttonRow = new QHBoxLayout;
    for (size_t i = 0; i < std::size(kActions); ++i) {
        actionButtons[i] = new QPushButton(QString::fromUtf8(kButtonTitles[i]));
        actionButtons[i]->setObjectName(QStringLiteral("action_%1").arg(ActionVerb(kActions[i])));
        const Action action = kActions[i];
        connect(actionButtons[i], &QPushButton::clicked, this, [this, action] { Run(action); });
        buttonRow->addWidget(actionButtons[i]);
    }
    propertiesButton = new QPushButton(QStringLiteral("Pr&operties..."));
    connect(propertiesButton, &QPushButton::clicked, this, [this] { OpenProperties(); });
    buttonRow->addWidget(propertiesButton);
    buttonRow->addStretch(1);
    layout->addLayout(buttonRow);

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
    table->horizontalHeader()->setSectionResizeMode(kDisplayName, QHeaderView::Stretch);
    table->setTabKeyNavigation(false);
    connect(table, &QTableWidget::itemSelectionChanged, this, [this] {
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
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    layout->addWidget(splitter);
    setCentralWidget(central);
    resize(900, 560);
    table->setFocus();
    UpdateTitle();
    UpdateButtons();

    connect(&timer_, &QTimer::timeout, this, [this] {
        if (!modal_) {
            RefreshNow();
        }
    });
    timer_.start(refreshMs);
}

void ServicesWindow::UpdateTitle() {
    QString where = !controller_.Connected()        ? QStringLiteral("not connected")
                    : controller_.Machine().empty() ? QStringLiteral("this machine")
                                                    : Local(controller_.Machine());
    setWindowTitle(QStringLiteral("Services - ") + where);
}

bool ServicesWindow::ConnectTo(const QString& machine) {
    if (const Failure failed = controller_.Connect(machine.toLocal8Bit().toStdString())) {
        ShowFailure(failed);
        return false;
    }
    rows_.clear();
    table->setRowCount(0);
    logService_.clear();
    UpdateTitle();
    RefreshNow();
    if (!rows_.empty()) {
        table->selectRow(0);
    }
    return true;
}

void ServicesWindow::ConnectToAnother() {
    ModalScope scope(modal_);
    bool ok = false;
    const QString name = QInputDialog::getText(
        this, QStringLiteral("Connect to another machine"),
        QStringLiteral("Machine (for example \\\\host; empty for this machine):"),
        QLineEdit::Normal, QString(), &ok);
    if (ok) {
        ConnectTo(name.trimmed());
    }
}

void ServicesWindow::ShowFailure(const Failure& failure) {
    ModalScope scope(modal_);
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Services"), Local(failure.Message()),
                    QMessageBox::Ok, this);
    box.exec();
}

void ServicesWindow::RefreshNow() {
    if (!controller_.Connected()) {
        return;
    }
    // Taken before the rows change under the table's selection.
    const std::string selected = SelectedService();
    const Failure failed = controller_.Refresh(rows_);
    if (failed) {
        // Every second: a line in the status bar, not a box.
        statusBar()->showMessage(Local(failed.Message()).replace(QStringLiteral("\n\n"), " "));
    } else {
        QString line = QStringLiteral("%1 services").arg(rows_.size());
        for (const std::string& name : controller_.RestartsUnderWay()) {
            line += QStringLiteral("; restarting %1: waiting for its stop").arg(Local(name));
        }
        statusBar()->showMessage(line);
    }
    FillTable(selected);
    UpdateButtons();
    // Another machine that no longer answers would hold every tick up for the connect
    // timeout of the log's own connection: its log waits for the next selection.
    if (!failed || controller_.Machine().empty()) {
        ReloadLog(false);
    }
    for (const Failure& restart : controller_.TakeRestartFailures()) {
        ShowFailure(restart);
    }
}

void ServicesWindow::FillTable(const std::string& selected) {
    const QSignalBlocker blocker(table);
    table->setRowCount(static_cast<int>(rows_.size()));
    for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
        const ServiceRow& row = rows_[r];
        const QString texts[kColumnCount] = {
            Local(row.name),
            Local(row.displayName),
            QString::fromUtf8(kvsc::StateTitle(row.state)),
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

const ServiceRow* ServicesWindow::SelectedRow() const {
    const QList<QTableWidgetItem*> items = table->selectedItems();
    if (items.isEmpty()) {
        return nullptr;
    }
    const int r = items.front()->row();
    return r >= 0 && r < static_cast<int>(rows_.size()) ? &rows_[r] : nullptr;
}

std::string ServicesWindow::SelectedService() const {
    const ServiceRow* row = SelectedRow();
    return row != nullptr ? row->name : std::string();
}

void ServicesWindow::UpdateButtons() {
    const ServiceRow* row = SelectedRow();
    const bool restarting = row != nullptr && controller_.RestartPending(row->name);
    for (size_t i = 0; i < std::size(kActions); ++i) {
        actionButtons[i]->setEnabled(row != nullptr && !restarting &&
                                     ActionAllowed(*row, kActions[i]));
    }
    propertiesButton->setEnabled(row != nullptr);
}

void ServicesWindow::Run(Action action) {
    const std::string name = SelectedService();
    if (name.empty()) {
        return;
    }
    if (const Failure failed = controller_.Control(name, action)) {
        ShowFailure(failed);
    }
    RefreshNow();
}

void ServicesWindow::OpenProperties() {
    const ServiceRow* row = SelectedRow();
    if (row == nullptr) {
        return;
    }
    const std::string name = row->name;
    const DWORD state = row->state;
    ServiceSettings settings;
    if (const Failure failed = controller_.ReadSettings(name, settings)) {
        ShowFailure(failed);
        return;
    }
    ModalScope scope(modal_);
    PropertiesDialog dialog(controller_, name, std::move(settings), state, this);
    dialog.exec();
    RefreshNow();
}

void ServicesWindow::ReloadLog(bool force) {
    const std::string name = SelectedService();
    if (name.empty()) {
        logService_.clear();
        logTitle->setText(QStringLiteral("Event log: no service selected"));
        log->clear();
        return;
    }
    const int64_t newest = NewestRecord(controller_.Machine());
    if (!force && name == logService_ && newest == logNewest_) {
        return;
    }
    logService_ = name;
    logNewest_ = newest;
    std::vector<kvwin32::EventLogRecord> records;
    log->clear();
    if (const Failure failed = controller_.ReadLog(name, kLogEntries, records)) {
        logTitle->setText(Local(failed.Message()).replace(QStringLiteral("\n\n"), " "));
        return;
    }
    logTitle->setText(QStringLiteral("Event log: the newest entries about ") + Local(name));
    for (const kvwin32::EventLogRecord& r : records) {
        auto* item = new QTreeWidgetItem(log);
        item->setText(0, QDateTime::fromSecsSinceEpoch(r.timeWritten)
                             .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        item->setText(1, Local(kvwin32::EventTypeName(r.eventType)));
        item->setText(2, Local(kvsc::EventSourceLabel(r)));
        item->setText(3, QString::number(r.eventId));
        item->setText(4, Local(kvsc::EventMessage(r)));
    }
}

}  // namespace servicesui
