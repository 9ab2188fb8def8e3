/*
 * Fetches a small JSON feed over HTTPS, compares its version with the running one and turns the
 * outcome into a sentence for the user. checkForUpdates sends the request; its reply handler
 * passes the body to describeFeed, which relies on compareVersions, and emits checkFinished.
 * m_checking and m_canCheck together keep a second check from starting while one runs.
 */
#include "app/AppUpdater.h"

#include "generation/NetworkSession.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>

#include "base/Async.h"

#ifndef VEXLO_UPDATE_FEED_URL
#define VEXLO_UPDATE_FEED_URL ""
#endif
#ifndef VEXLO_VERSION
#define VEXLO_VERSION "0"
#endif

namespace vexlo {

namespace {
// Only the first 65536 bytes of a reply are parsed; a JSON object cut off there is reported as
// unreadable.
constexpr qint64 kMaxFeedBytes = 64 * 1024;
}

AppUpdater &AppUpdater::shared() {
    // Never deleted, so no destructor runs during static destruction, when the Qt application
    // object may already be gone.
    static AppUpdater *updater =
        new AppUpdater(QString::fromUtf8(VEXLO_UPDATE_FEED_URL), QString::fromUtf8(VEXLO_VERSION));
    return *updater;
}

AppUpdater::AppUpdater(QString feed, QString currentVersion, QNetworkAccessManager *network, QObject *parent)
    : QObject(parent), m_feed(QUrl(feed.trimmed())), m_currentVersion(std::move(currentVersion)),
      m_network(network) {
    setCanCheck(feedUsable());
    // The updater's own notice of its state comes one turn later.
    QPointer<AppUpdater> self(this);
    // Nobody can be connected during construction, so the signal is sent again a turn later. A
    // check may have started by then, hence the test of m_checking.
    postToEventLoop([self] {
        if (self)
            self->setCanCheck(self->feedUsable() && !self->m_checking);
    });
}

bool AppUpdater::feedUsable() const {
    return m_feed.isValid() && m_feed.scheme() == QLatin1String("https") && !m_feed.host().isEmpty();
}

void AppUpdater::setCanCheck(bool can) {
    m_canCheck = can;
    emit canCheckForUpdatesChanged();
}

int AppUpdater::compareVersions(const QString &a, const QString &b) {
    // " v1.10-beta" yields 1 and 10. A text that does not start with a number yields an empty list
    // and compares like "0".
    static const QRegularExpression numbers(QStringLiteral("^\\s*v?(\\d+(?:\\.\\d+)*)"));
    auto parts = [](const QString &text) {
        QList<qint64> result;
        const auto match = numbers.match(text);
        if (match.hasMatch())
            for (const auto &part : match.captured(1).split(QLatin1Char('.')))
                result.append(part.toLongLong());
        return result;
    };
    const auto x = parts(a);
    const auto y = parts(b);
    // "1.2" against "1.2.1" is padded to 1.2.0 and gives -1 at the third part; "1.2" against
    // "1.2.0" gives 0.
    for (qsizetype i = 0; i < std::max(x.size(), y.size()); ++i) {
        const qint64 p = i < x.size() ? x.at(i) : 0;
        const qint64 q = i < y.size() ? y.at(i) : 0;
        if (p != q)
            return p < q ? -1 : 1;
    }
    return 0;
}

std::optional<QString> AppUpdater::describeFeed(const QByteArray &body, const QString &currentVersion) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return std::nullopt;
    const QJsonValue version = document.object().value(QStringLiteral("version"));
    if (!version.isString() || version.toString().trimmed().isEmpty())
        return std::nullopt;
    const QString latest = version.toString().trimmed();
    // A feed older than this build also counts as up to date: 1.9 against a running 1.10 compares
    // as -1.
    if (compareVersions(latest, currentVersion) <= 0)
        return QStringLiteral("Vexlo %1 is the latest version.").arg(currentVersion);
    QString message = QStringLiteral("Vexlo %1 is available (you have %2).").arg(latest, currentVersion);
    const QUrl url(document.object().value(QStringLiteral("url")).toString().trimmed());
    // Without a valid HTTPS address the new version is still announced, just without the download
    // sentence.
    if (url.isValid() && url.scheme() == QLatin1String("https"))
        message += QStringLiteral(" Download it from ") + url.toString() + QLatin1Char('.');
    return message;
}

void AppUpdater::checkForUpdates() {
    if (!m_canCheck || m_checking)
        return;
    m_checking = true;
    setCanCheck(false);
    QNetworkAccessManager *network = m_network ? m_network : NetworkSession::shared();
    QNetworkRequest request(m_feed);
    // Redirects are followed, but not from HTTPS down to HTTP.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // A transfer that stalls for 30 seconds is aborted and ends in the finished handler as an
    // error, so m_checking is cleared then too.
    request.setTransferTimeout(30000);
    QNetworkReply *reply = network->get(request);
    QPointer<AppUpdater> self(this);
    connect(reply, &QNetworkReply::finished, this, [self, reply] {
        // Deferred, because the reply is still emitting its signal and is read below.
        reply->deleteLater();
        if (!self)
            return;
        QString message;
        if (reply->error() != QNetworkReply::NoError) {
            message = QStringLiteral("Could not check for updates: ") + reply->errorString();
        } else {
            const QByteArray body = reply->read(kMaxFeedBytes);
            message = describeFeed(body, self->m_currentVersion)
                          .value_or(QStringLiteral("Could not check for updates: the update feed could not be read."));
        }
        // The state is restored before checkFinished, so a slot on that signal can start the next
        // check at once.
        self->m_checking = false;
        self->setCanCheck(self->feedUsable());
        emit self->checkFinished(message);
    });
}

} // namespace vexlo
