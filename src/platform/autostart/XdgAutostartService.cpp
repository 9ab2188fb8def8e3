#include "platform/autostart/AutostartService.h"

#include "base/Error.h"
#include "platform/autostart/DesktopEntry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace vexlo::platform {

namespace {

// The XDG autostart entry $XDG_CONFIG_HOME/autostart/com.ardelsun.vexlo.desktop,
// whose Exec= starts the running executable. An entry switched off by the
// desktop (Hidden=true, X-GNOME-Autostart-enabled=false) counts as not
// registered; one that starts another program, or cannot be read, as not found.
class XdgAutostartService final : public AutostartService {
public:
    Status status() const override {
        QFile file(entryPath());
        if (!file.exists())
            return Status::notRegistered;
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return Status::notFound;
        bool inMainGroup = false;
        std::optional<QString> exec;
        bool switchedOff = false;
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine()).trimmed();
            if (line.startsWith(QLatin1Char('['))) {
                inMainGroup = line == QLatin1String("[Desktop Entry]");
                continue;
            }
            if (!inMainGroup || line.startsWith(QLatin1Char('#')))
                continue;
            const int equals = line.indexOf(QLatin1Char('='));
            if (equals < 0)
                continue;
            const QString key = line.left(equals).trimmed();
            const QString value = line.mid(equals + 1).trimmed();
            if (key == QLatin1String("Exec"))
                exec = value;
            else if ((key == QLatin1String("Hidden") && value == QLatin1String("true")) ||
                     (key == QLatin1String("X-GNOME-Autostart-enabled") && value == QLatin1String("false")))
                switchedOff = true;
        }
        if (switchedOff)
            return Status::notRegistered;
        if (!exec)
            return Status::notFound;
        const std::optional<QStringList> arguments = desktopentry::execArguments(*exec);
        if (!arguments || arguments->isEmpty())
            return Status::notFound;
        return QFileInfo(arguments->first()) == QFileInfo(QCoreApplication::applicationFilePath()) ? Status::enabled
                                                                                                  : Status::notFound;
    }

    void setEnabled(bool enabled) override {
        const QString path = entryPath();
        if (!enabled) {
            QFile file(path);
            if (file.exists() && !file.remove())
                throw MessageError(QStringLiteral("The autostart entry %1 could not be removed: %2")
                                       .arg(path, file.errorString()));
            return;
        }
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            throw MessageError(QStringLiteral("The folder %1 could not be created.").arg(QFileInfo(path).absolutePath()));
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
            throw MessageError(QStringLiteral("The autostart entry %1 could not be written: %2").arg(path, file.errorString()));
        const QString content = QStringLiteral("[Desktop Entry]\n"
                                               "Type=Application\n"
                                               "Name=Vexlo\n"
                                               "Exec=%1\n"
                                               "Terminal=false\n"
                                               "X-GNOME-Autostart-enabled=true\n")
                                    .arg(desktopentry::execValue(QCoreApplication::applicationFilePath()));
        file.write(content.toUtf8());
        if (!file.commit())
            throw MessageError(QStringLiteral("The autostart entry %1 could not be written: %2").arg(path, file.errorString()));
    }

private:
    static QString entryPath() {
        return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
               QStringLiteral("/autostart/com.ardelsun.vexlo.desktop");
    }
};

} // namespace

std::unique_ptr<AutostartService> makeXdgAutostartService() { return std::make_unique<XdgAutostartService>(); }

} // namespace vexlo::platform
