#pragma once

#include <QObject>

class QSocketNotifier;

namespace vexlo {

// Turns SIGINT and SIGTERM into a normal application quit on the GUI thread,
// so the preferences are flushed on the way out.
class SignalQuitter : public QObject {
    Q_OBJECT
public:
    explicit SignalQuitter(QObject *parent = nullptr);
    ~SignalQuitter() override;

signals:
    void quitRequested(int signalNumber);

private:
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace vexlo
