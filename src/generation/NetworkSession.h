#pragma once

// The process-wide HTTP client: one QNetworkAccessManager living on the GUI
// thread, shared by every provider (the counterpart of a shared URL session).
// Tests may install their own manager for code that reaches for the shared one.

class QNetworkAccessManager;

namespace vexlo {

class NetworkSession {
public:
    // The shared manager; created on first use, on the GUI thread, owned by the
    // application object. An installed override wins.
    static QNetworkAccessManager *shared();

    // Installs `manager` as the shared one until the guard is destroyed (tests).
    class Override {
    public:
        explicit Override(QNetworkAccessManager *manager);
        ~Override();
        Override(const Override &) = delete;
        Override &operator=(const Override &) = delete;

    private:
        QNetworkAccessManager *m_previous;
    };
};

} // namespace vexlo
