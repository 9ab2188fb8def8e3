#pragma once

// The onboarding page: a title, a progress row over the four setup steps (AI,
// Screen, Paste, First Run) with a counter, exactly one step card (the current
// step, or a completion card once everything is done) and a footer with "Skip
// for Now" (Escape) or "Continue" (Return). It holds no step state: every
// refresh recomputes chips, card and footer from the permissions model, the
// provider settings, the local model selection, the downloader and the capture
// coordinator, and every button calls one of those owners.

#include <QWidget>

class QLabel;
class QPushButton;
class QShortcut;
class QVBoxLayout;

namespace vexlo {

class AppState;
class AISetupStep;
class LocalModelDownloader;
class LocalModelSelection;
namespace setupstyle {
class Capsule;
}

class PermissionsOnboardingView : public QWidget {
    Q_OBJECT
public:
    static inline const QSize pageSize{620, 560};

    PermissionsOnboardingView(AppState &app, LocalModelSelection &selection, LocalModelDownloader &downloader,
                              QWidget *parent = nullptr);

    void refresh();

    // What the page shows, for tests.
    QString shownCard() const { return m_cardKey.section(QLatin1Char('|'), 0, 0); }
    QStringList chipTexts() const;
    QList<bool> chipsDone() const;
    QString counterText() const;
    bool showsSkip() const;
    QPushButton *skipButton() const { return m_skip; }
    QPushButton *continueButton() const { return m_continue; }
    AISetupStep *aiSetupStep() const { return m_ai; }

private:
    QWidget *buildCard(const QString &kind);
    QWidget *buildFirstRunCard();
    QWidget *buildCompletionCard();

    AppState &m_app;
    LocalModelSelection &m_selection;
    LocalModelDownloader &m_downloader;
    QList<setupstyle::Capsule *> m_chips;
    QList<bool> m_chipDone;
    QLabel *m_counter = nullptr;
    QVBoxLayout *m_stepArea = nullptr;
    QWidget *m_card = nullptr;
    AISetupStep *m_ai = nullptr;
    QString m_cardKey;
    QWidget *m_skipRow = nullptr;
    QWidget *m_continueRow = nullptr;
    QPushButton *m_skip = nullptr;
    QPushButton *m_continue = nullptr;
    QShortcut *m_escape = nullptr;
    QList<QShortcut *> m_returnKeys;
};

} // namespace vexlo
