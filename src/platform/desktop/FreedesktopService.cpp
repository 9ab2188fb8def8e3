#include "platform/desktop/DesktopService.h"

#include "base/Logging.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>

VEXLO_LOGGING_CATEGORY(lcDesktop, "desktop")

namespace vexlo::platform {

namespace {

const QString kFileManagerService = QStringLiteral("org.freedesktop.FileManager1");

// The file manager through its D-Bus interface (ShowItems selects the file),
// else the folder opened with the desktop's default handler; addresses with
// the desktop's default handler; a new instance by starting this executable
// again, detached.
class FreedesktopService final : public DesktopService {
public:
    bool revealInFileManager(const QString &path) override {
        const QFileInfo info(path);
        const QUrl file = QUrl::fromLocalFile(info.absoluteFilePath());
        if (showItems(file))
            return true;
        const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
        return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    }

    bool openUrl(const QUrl &url) override { return url.isValid() && QDesktopServices::openUrl(url); }

    std::optional<QString> startNewInstance() override {
        const QString program = QCoreApplication::applicationFilePath();
        const QStringList arguments = QCoreApplication::arguments().mid(1);
        QProcess process;
        process.setProgram(program);
        process.setArguments(arguments);
        qint64 pid = 0;
        if (!process.startDetached(&pid))
            return QStringLiteral("Could not start %1: %2").arg(program, process.errorString());
        return std::nullopt;
    }

private:
    static bool showItems(const QUrl &file) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected() || !bus.interface())
            return false;
        const QStringList activatable = bus.interface()->activatableServiceNames().value();
        if (!bus.interface()->isServiceRegistered(kFileManagerService).value() &&
            !activatable.contains(kFileManagerService))
            return false;
        QDBusMessage call = QDBusMessage::createMethodCall(kFileManagerService, QStringLiteral("/org/freedesktop/FileManager1"),
                                                           kFileManagerService, QStringLiteral("ShowItems"));
        call << QStringList{file.toString()} << QString();
        const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            qCInfo(lcDesktop, "the file manager refused ShowItems: %s", qPrintable(reply.errorMessage()));
            return false;
        }
        return true;
    }
};

} // namespace

std::unique_ptr<DesktopService> makeFreedesktopService() { return std::make_unique<FreedesktopService>(); }

} // namespace vexlo::platform
