/*
 * Builds the fixed-size window, with its single button, and passes each click to PlayMelody with
 * the directory given at construction. A failed click becomes a modal error box, and the window
 * stays open for another try.
 */
#include "toneclient/ClientForm.h"

#include <QFontDatabase>
#include <QMessageBox>
#include <exception>

#include "toneclient/fmClient.h"

namespace toneclient {

namespace {

// "MS Sans Serif" at 8 points where the system has it, else the toolkit's sans-serif.
QFont FormFont() {
    if (QFontDatabase::families().contains(QStringLiteral("MS Sans Serif"))) {
        return QFont(QStringLiteral("MS Sans Serif"), 8);
    }
    // The general font brings its own size, so the 8 points are set again here.
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    return font;
}

}  // namespace

TForm1::TForm1(std::string directory, QString title, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      directory_(std::move(directory)),
      title_(std::move(title)) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("ClientForm"));
    setFont(FormFont());
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    move(368, 327);
    setFixedSize(324, 48);  // the client area; the border is not resizable

    // The form is the button's Qt parent and deletes it. The margins follow from 324 by 48: 16 +
    // 293 leaves 15 at the right, 12 + 25 leaves 11 below.
    Button1 = new QPushButton(QStringLiteral("Play >>"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(16, 12, 293, 25);
    Button1->setFocus();
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
}

void TForm1::Button1Click() {
    // Caught here because Qt does not support exceptions passing out of a slot.
    try {
        PlayMelody(directory_);
    } catch (const std::exception& error) {
        QMessageBox box(QMessageBox::Critical, title_,
                        QString::fromLocal8Bit(ErrorBoxText(error.what()).c_str()), QMessageBox::Ok,
                        this);
        box.exec();
    }
}

}  // namespace toneclient
