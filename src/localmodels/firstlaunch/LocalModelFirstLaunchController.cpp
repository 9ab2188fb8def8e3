/*
 * Offers and follows a model download in a small setup window. decide() reduces the downloader's
 * states to one card state, FirstLaunchView draws that state, and the controller owns the window
 * around the view. Clicks go out through the context's callbacks, and progress comes back as state
 * changes that trigger rebuild(). A close by the user reaches handleWindowClosed() through the
 * event loop and ends in onWindowClosed, while close() cuts that path first.
 */
#include "localmodels/firstlaunch/LocalModelFirstLaunchController.h"

#include "app/onboarding/SetupStyle.h"
#include "app/onboarding/SetupWindow.h"
#include "base/Async.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace vexlo {

using namespace setupstyle;
using DownloadKind = LocalModelDownloader::DownloadState::Kind;

// Ranks the states: a completed model anywhere in the category wins over a running download, which
// wins over a failure. With model A failed, B downloading and C completed, the result is completed
// with C's name. Within a rank the first model found gives the name.
FirstLaunchSetupState FirstLaunchSetupState::decide(
    LocalModelCategory category, const std::function<LocalModelDownloader::DownloadState(const QString &)> &stateOf) {
    const auto models = LocalModelDescriptor::models(category);
    for (const auto &model : models)
        if (stateOf(model.id).kind() == DownloadKind::completed)
            return {FirstLaunchSetupState::Kind::completed, model.displayName, {}};
    for (const auto &model : models)
        if (stateOf(model.id).kind() == DownloadKind::downloading)
            return {FirstLaunchSetupState::Kind::downloading, model.displayName, {}};
    // Only the default model's failure counts, because the card's download button concerns that
    // model alone. A failure of another model ends as notDownloaded.
    const auto fallback = LocalModelDescriptor::defaultModel(category);
    const auto state = stateOf(fallback.id);
    if (state.isFailed()) {
        // A reason made only of blanks would leave the card without an explanation, so it is
        // replaced by a general text.
        QString message = state.errorDescription().trimmed();
        if (message.isEmpty())
            message = QStringLiteral("The model download failed. Check your connection and try again.");
        return {FirstLaunchSetupState::Kind::failed, {}, message};
    }
    return {};
}

namespace {

// A fixed header and footer around one card. The constructor calls rebuild() last, because
// rebuild() writes to the subtitle, card and card layout created before it.
class FirstLaunchView : public QWidget {
public:
    FirstLaunchView(LocalModelFirstLaunchContext context, QWidget *parent)
        : QWidget(parent), m_context(std::move(context)) {
        setObjectName(QStringLiteral("localModelFirstLaunchView"));
        auto *outer = new QVBoxLayout(this);
        outer->setContentsMargins(20, 20, 20, 20);
        outer->setSpacing(16);
        auto *header = new QVBoxLayout;
        header->setSpacing(6);
        header->addWidget(label(QStringLiteral("Choose a model to download"), TextStyle::title3));
        m_subtitle = label({}, TextStyle::callout, secondaryText(), true);
        header->addWidget(m_subtitle);
        outer->addLayout(header);

        m_card = new CardFrame(this);
        m_cardLayout = new QVBoxLayout(m_card);
        m_cardLayout->setContentsMargins(14, 14, 14, 14);
        m_cardLayout->setSpacing(8);
        outer->addWidget(m_card);
        outer->addStretch(1);

        auto *footer = new QHBoxLayout;
        footer->setSpacing(8);
        auto *browse = button(QStringLiteral("Browse all models in Settings"), {}, ButtonKind::bordered);
        connect(browse, &QPushButton::clicked, this, [this] { call(m_context.browseAllModels); });
        footer->addWidget(browse);
        footer->addStretch(1);
        auto *notNow = button(QStringLiteral("Not now"), {}, ButtonKind::borderless);
        connect(notNow, &QPushButton::clicked, this, [this] { call(m_context.notNow); });
        footer->addWidget(notNow);
        outer->addLayout(footer);

        if (m_context.downloader)
            connect(m_context.downloader, &LocalModelDownloader::downloadStateChanged, this, [this] { rebuild(); });
        // A new desktop palette: the card is built again in its colours.
        onPaletteChange(this, [this] {
            // The state itself is unchanged by a new palette, so without this reset rebuild()
            // would return early and keep the old colours.
            m_shown.reset();
            rebuild();
        });
        rebuild();
    }

    // Reads the category, the default model and the states anew on each call. The subtitle is set
    // every time, the card only after a change of state or default model.
    void rebuild() {
        const LocalModelCategory category = m_context.category ? m_context.category() : LocalModelCategory::text;
        const LocalModelDescriptor model = LocalModelDescriptor::defaultModel(category);
        const QString size = model.downloadSizeText();
        m_subtitle->setText(QStringLiteral("Local (MLX) needs a one-time model download (~") + size +
                            QStringLiteral(") before it can generate drafts."));
        auto *downloader = m_context.downloader;
        const auto state = FirstLaunchSetupState::decide(category, [downloader](const QString &id) {
            return downloader ? downloader->stateOf(id) : LocalModelDownloader::DownloadState::notDownloaded();
        });
        // The model id is compared too, because a notDownloaded state carries no name: going from
        // the text to the vision category can give equal states for different default models.
        if (m_shown && *m_shown == state && m_shownModel == model.id)
            return;
        m_shown = state;
        m_shownModel = model.id;

        while (QLayoutItem *item = m_cardLayout->takeAt(0)) {
            if (item->widget())
                item->widget()->deleteLater();
            delete item;
        }
        QColor tint;
        QString symbol;
        QString title;
        // Picks the heading's look only; the second switch adds the rows that go below it. The
        // downloading and completed titles take their name from the state, since that model need
        // not be the default one.
        switch (state.kind) {
        case FirstLaunchSetupState::Kind::notDownloaded:
            tint = color(Tint::accent);
            symbol = QStringLiteral("star.circle.fill");
            title = model.displayName;
            break;
        case FirstLaunchSetupState::Kind::downloading:
            tint = color(Tint::blue);
            symbol = QStringLiteral("arrow.down.circle.fill");
            title = QStringLiteral("Downloading ") + state.displayName;
            break;
        case FirstLaunchSetupState::Kind::completed:
            tint = color(Tint::green);
            symbol = QStringLiteral("checkmark.circle.fill");
            title = state.displayName + QStringLiteral(" downloaded");
            break;
        case FirstLaunchSetupState::Kind::failed:
            tint = color(Tint::orange);
            symbol = QStringLiteral("exclamationmark.triangle.fill");
            title = QStringLiteral("Download failed");
            break;
        }
        m_card->setTint(tint);
        auto *heading = symbolLabel(symbol, title, TextStyle::headline, tint);
        heading->setObjectName(QStringLiteral("cardTitle"));
        m_cardLayout->addWidget(heading);
        auto caption = [&](const QString &text) {
            m_cardLayout->addWidget(label(text, TextStyle::caption, secondaryText(), true));
        };
        auto downloadButton = [&](const QString &text) {
            auto *b = button(text, {}, ButtonKind::prominent);
            b->setObjectName(QStringLiteral("downloadButton"));
            connect(b, &QPushButton::clicked, this, [this] { call(m_context.downloadDefaultModel); });
            auto *row = new QHBoxLayout;
            row->addWidget(b);
            row->addStretch(1);
            m_cardLayout->addLayout(row);
        };
        switch (state.kind) {
        case FirstLaunchSetupState::Kind::notDownloaded:
            caption(model.paramCount + QStringLiteral(" \u2022 ") + model.quantization + QStringLiteral(" \u2022 ~") +
                    size);
            caption(model.qualityNotes);
            downloadButton(QStringLiteral("Download default model (") + size + QStringLiteral(")"));
            break;
        case FirstLaunchSetupState::Kind::downloading:
            m_cardLayout->addWidget(busyBar(tint));
            caption(QStringLiteral(
                "This can take a while. Vexlo will mark the model ready when the download finishes."));
            break;
        case FirstLaunchSetupState::Kind::completed:
            caption(QStringLiteral(
                "Setup is complete. You can now run Local (MLX) generations from the capture flow."));
            break;
        case FirstLaunchSetupState::Kind::failed:
            caption(state.message);
            downloadButton(QStringLiteral("Retry default model download (") + size + QStringLiteral(")"));
            break;
        }
    }

private:
    // An unset callback makes its button do nothing, where calling an empty std::function would
    // throw.
    static void call(const std::function<void()> &fn) {
        if (fn)
            fn();
    }

    LocalModelFirstLaunchContext m_context;
    QLabel *m_subtitle = nullptr;
    CardFrame *m_card = nullptr;
    QVBoxLayout *m_cardLayout = nullptr;
    // Empty until the first rebuild() and after a palette change; an empty value forces the card
    // to be drawn.
    std::optional<FirstLaunchSetupState> m_shown;
    QString m_shownModel;
};

} // namespace

QWidget *makeLocalModelFirstLaunchView(LocalModelFirstLaunchContext context, QWidget *parent) {
    return new FirstLaunchView(std::move(context), parent);
}

LocalModelFirstLaunchController::LocalModelFirstLaunchController(QObject *parent) : QObject(parent) {}

// show() gives the window no parent, so the controller has to delete it. The QPointer is null here
// if the window was already destroyed.
LocalModelFirstLaunchController::~LocalModelFirstLaunchController() {
    if (m_window) {
        m_window->closeQuietly();
        delete m_window.data();
    }
}

QWidget *LocalModelFirstLaunchController::window() const { return m_window.data(); }

// Keeps at most one window: while one is held, a further call only presents it and drops the new
// context. To put other callbacks in use, call close() first.
void LocalModelFirstLaunchController::show(LocalModelFirstLaunchContext context) {
    if (m_window) {
        m_window->present();
        return;
    }
    auto *window = new SetupWindow(QStringLiteral("Local Model Setup"), windowSize,
                                   makeLocalModelFirstLaunchView(std::move(context)));
    window->setObjectName(QStringLiteral("localModelSetupWindow"));
    // The posted call runs after the signal has returned, so the window is not dropped in the
    // middle of its own emission. The controller may be gone by then, hence the guarded pointer.
    QPointer<LocalModelFirstLaunchController> self(this);
    connect(window, &SetupWindow::closedByUser, this, [self] {
        postToEventLoop([self] {
            if (self)
                self->handleWindowClosed();
        });
    });
    m_window = window;
    window->present();
}

void LocalModelFirstLaunchController::close() {
    if (!m_window)
        return;
    // The member is cleared first, so hasWindow() is already false during the steps below.
    // Disconnecting before closing keeps closedByUser from reaching this controller. deleteLater()
    // lets a click handler inside the window, such as that of "Not now", lead here and still
    // return to a living button.
    QPointer<SetupWindow> window = m_window;
    m_window = nullptr;
    window->disconnect(this);
    window->closeQuietly();
    window->deleteLater();
}

void LocalModelFirstLaunchController::refresh() {
    if (!m_window)
        return;
    // FirstLaunchView has no Q_OBJECT macro, so findChild cannot look for it by type. The cast
    // relies on this object name being given to that class alone; it must match the name set in
    // the view's constructor.
    if (auto *view = m_window->findChild<QWidget *>(QStringLiteral("localModelFirstLaunchView")))
        static_cast<FirstLaunchView *>(view)->rebuild();
}

// Clears the pointer before the callback, so that onWindowClosed may call show() and get a new
// window instead of the closed one. The callback runs even when no window is held any more.
void LocalModelFirstLaunchController::handleWindowClosed() {
    if (m_window) {
        m_window->deleteLater();
        m_window = nullptr;
    }
    if (onWindowClosed)
        onWindowClosed();
}

} // namespace vexlo
