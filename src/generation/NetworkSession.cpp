/*
 * Hands out one network manager for the process, created on first use, unless an override is
 * installed. Both pointers are function-local statics read and written without a lock, so calls
 * belong on the application's thread.
 */
#include "generation/NetworkSession.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QThread>

namespace vexlo {

namespace {

// Becomes null when the application object deletes the manager, so no dangling pointer is returned
// and the next call creates another.
QPointer<QNetworkAccessManager> &sharedManager() {
    static QPointer<QNetworkAccessManager> manager;
    return manager;
}

QNetworkAccessManager *&overrideManager() {
    static QNetworkAccessManager *manager = nullptr;
    return manager;
}

} // namespace

QNetworkAccessManager *NetworkSession::shared() {
    if (auto *manager = overrideManager())
        return manager;
    auto &manager = sharedManager();
    if (!manager) {
        auto *app = QCoreApplication::instance();
        Q_ASSERT(app && QThread::currentThread() == app->thread());
        manager = new QNetworkAccessManager(app);
        // Every request decides its own redirects; nothing is ever followed to
        // another origin behind a caller's back.
        manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    return manager;
}

// The previous override is saved before it is replaced, so nested guards must end in reverse
// order.
NetworkSession::Override::Override(QNetworkAccessManager *manager) : m_previous(overrideManager()) {
    overrideManager() = manager;
}

NetworkSession::Override::~Override() { overrideManager() = m_previous; }

} // namespace vexlo
