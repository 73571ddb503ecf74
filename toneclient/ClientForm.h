// The tone client's window on Linux (Qt Widgets): one button that plays the melody.
#pragma once

#include <QPushButton>
#include <QWidget>
#include <string>

namespace toneclient {

class TForm1 : public QWidget {
  public:
    // `directory` holds the data file (where the host writes it, with a trailing
    // separator); `title` captions the error box.
    TForm1(std::string directory, QString title, QWidget* parent = nullptr);

    QPushButton* Button1 = nullptr;

    // The button's click: plays the melody, or shows why it cannot.
    void Button1Click();

  private:
    std::string directory_;
    QString title_;
};

}  // namespace toneclient
