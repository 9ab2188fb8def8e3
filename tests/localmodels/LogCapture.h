#pragma once

// Records the log lines of the categories under a prefix while it lives (and
// keeps them off the test's output); every other line goes on to the handler
// that was installed before. One capture at a time.

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <QtGlobal>

namespace vexlo::test {

class LogCapture {
public:
    struct Line {
        QString category;
        QtMsgType type;
        QString message;
    };

    explicit LogCapture(QString categoryPrefix) : m_prefix(std::move(categoryPrefix)) {
        current() = this;
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() {
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const QList<Line> &lines() const { return m_lines; }
    void clear() { m_lines.clear(); }

    // The messages of one category (its name after the prefix), as "debug: …"
    // or "warning: …".
    QStringList messages(const QString &category) const {
        QStringList out;
        for (const Line &line : m_lines) {
            if (line.category != m_prefix + category)
                continue;
            out.append((line.type == QtDebugMsg     ? QStringLiteral("debug: ")
                        : line.type == QtWarningMsg ? QStringLiteral("warning: ")
                                                    : QStringLiteral("other: ")) +
                       line.message);
        }
        return out;
    }

private:
    static LogCapture *&current() {
        static LogCapture *capture = nullptr;
        return capture;
    }

    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message) {
        LogCapture *capture = current();
        const QString category = QString::fromUtf8(context.category ? context.category : "");
        if (capture && category.startsWith(capture->m_prefix)) {
            capture->m_lines.append({category, type, message});
            return;
        }
        if (capture && capture->m_previous)
            capture->m_previous(type, context, message);
    }

    QString m_prefix;
    QtMessageHandler m_previous = nullptr;
    QList<Line> m_lines;
};

} // namespace vexlo::test
