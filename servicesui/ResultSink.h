// How a job of the ServicesWorker hands its result to a widget: as a call queued on the
// widget's thread, for as long as the widget lives. The widget calls Close() first thing in
// its destructor; Qt drops the calls still queued for it when it goes.
#pragma once

#include <QObject>
#include <memory>
#include <mutex>
#include <utility>

namespace servicesui {

class ResultSink {
  public:
    explicit ResultSink(QObject* target) : target_(target) {}

    static std::shared_ptr<ResultSink> For(QObject* target) {
        return std::make_shared<ResultSink>(target);
    }

    // From the widget's thread: no call is queued after this one returns.
    void Close() {
        std::lock_guard lock(mutex_);
        target_ = nullptr;
    }

    // From any thread: runs `call` on the widget's thread unless the widget has gone.
    template <typename Call>
    void Post(Call&& call) {
        std::lock_guard lock(mutex_);
        if (target_ != nullptr) {
            QMetaObject::invokeMethod(target_, std::forward<Call>(call), Qt::QueuedConnection);
        }
    }

  private:
    std::mutex mutex_;
    QObject* target_;
};

}  // namespace servicesui
