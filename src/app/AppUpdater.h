#pragma once

// The update check behind the tray menu's "Check for Updates...": a small
// updater of our own. The feed address comes from the build settings
// (VEXLO_UPDATE_FEED_URL); without one, or with one that is not HTTPS, the
// application cannot check. The feed is a JSON object {"version": "1.2.3",
// "url": "https://..."}; a newer version than this build's is reported with
// its address, nothing is downloaded or run. canCheckForUpdates is false while
// a check runs. One shared instance per process, made on first use.

#include <QObject>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;

namespace vexlo {

class AppUpdater : public QObject {
    Q_OBJECT
public:
    static AppUpdater &shared();

    // feed: the feed's address (empty: none); currentVersion: this build's.
    AppUpdater(QString feed, QString currentVersion, QNetworkAccessManager *network = nullptr,
               QObject *parent = nullptr);

    bool canCheckForUpdates() const { return m_canCheck; }
    // Starts a check when one can start; the outcome arrives as checkFinished.
    void checkForUpdates();

    // -1, 0 or 1 as a is older than, the same as or newer than b ("1.10" > "1.9";
    // missing parts count as 0; anything after the numbers is ignored).
    static int compareVersions(const QString &a, const QString &b);
    // The sentence for a feed document; none when it cannot be read.
    static std::optional<QString> describeFeed(const QByteArray &body, const QString &currentVersion);

signals:
    void canCheckForUpdatesChanged();
    // The sentence to show the user.
    void checkFinished(const QString &message);

private:
    bool feedUsable() const;
    void setCanCheck(bool can);

    QUrl m_feed;
    QString m_currentVersion;
    QNetworkAccessManager *m_network;
    bool m_canCheck = false;
    bool m_checking = false;
};

} // namespace vexlo
