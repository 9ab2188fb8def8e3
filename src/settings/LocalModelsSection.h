#pragma once

// The "Local Model" section of the Advanced tab, shown while drafts are
// written by a local model. It lists the catalogue's models of the kind the
// capture mode needs (text models for "OCR Text", vision models for "Vision
// Image"), each as a card with a status badge and one button: download,
// cancel the download, make it the active model, or delete it. Only the
// active model can be deleted, after a confirmation, because deleting it also
// unloads it and makes the catalogue's default the active model again.
//
// Above the cards: the memory warning of a freshly chosen large model (with
// "Use it anyway"), and while no first download of this kind is recorded, a
// way back into the "Local Model Setup" window. Below them: the disk space the
// catalogue's models take, measured on a worker thread after every download
// change, so walking a large cache never holds up drawing.
//
// The downloader owns downloads, deletion and disk accounting; the model
// managers loading; ProviderSettingsViewModel which model is active and its
// persistence; LocalModelSelection picking a model, the warning and the
// first-launch window. The section only decides what each card shows and
// which of those a click runs. Cards are updated in place (never rebuilt
// under a click); the list is replaced only when the capture mode changes.

#include "companion/VisualKit.h"
#include "localmodels/LocalModelDescriptor.h"
#include "localmodels/LocalModelDownloader.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace vexlo {

class AppState;
class LocalModelSelection;
class ProviderSettingsViewModel;

namespace settings {

class SettingsDialogs;

// What a card's button does. (`deleteModel`: "delete" is taken by the language.)
enum class LocalModelActionState { download, cancelDownload, selectActive, deleteModel };

// What a card shows, computed afresh whenever it is drawn.
struct LocalModelRowState {
    QString badgeLabel;
    QString badgeSymbol;
    companion::VexloStatusTint badgeTint = companion::VexloStatusTint::neutral;
    QString actionLabel;
    LocalModelActionState action = LocalModelActionState::download;
    bool actionProminent = false;

    friend bool operator==(const LocalModelRowState &, const LocalModelRowState &) = default;
};

// The card of a model in download state `state`; `active` when it is the
// active model of its kind.
LocalModelRowState localModelRowState(const LocalModelDownloader::DownloadState &state, bool active);

// "%.1f GB" of decimal gigabytes; a negative count reads 0.0 GB.
QString localModelStorageText(qint64 bytes);

class LocalModelsSection : public QWidget {
    Q_OBJECT
public:
    LocalModelsSection(AppState &app, LocalModelSelection &selection, SettingsDialogs &dialogs,
                       QWidget *parent = nullptr);
    ~LocalModelsSection() override;

    // The models listed now, in catalogue order.
    QList<LocalModelDescriptor> listedModels() const;
    // The active model id of the kind listed now.
    QString activeModelID() const;
    LocalModelRowState localModelRowState(const LocalModelDescriptor &model) const;
    void performLocalModelAction(const LocalModelDescriptor &model, LocalModelActionState action);
    void confirmActiveModelDeletion();
    void dismissRAMWarning();
    const std::optional<LocalModelDescriptor> &pendingActiveModelDeletion() const { return m_pendingDeletion; }

    // Brings the cards, the warning and the help row up to date.
    void refresh();
    // Measures the disk space again (on a worker thread).
    void refreshStorage();

    QWidget *ramWarningCard() const { return m_ramCard; }
    QLabel *ramWarningText() const { return m_ramText; }
    QWidget *helpRow() const { return m_helpRow; }
    QPushButton *downloadGuideButton() const { return m_guide; }
    QLabel *storageValue() const { return m_storage; }
    // The card of a listed model (null when it is not listed).
    QWidget *card(const QString &modelID) const;
    QPushButton *actionButton(const QString &modelID) const;
    companion::VexloStatusBadge *badge(const QString &modelID) const;

signals:
    // The disk space was measured and shown.
    void storageMeasured(qint64 bytes);

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct Card;
    const Card *findCard(const QString &modelID) const;
    void rebuildCards();
    void updateCard(Card &card);
    void runAction(const QString &modelID);
    void setStorage(qint64 bytes, quint64 measurement);

    AppState &m_app;
    ProviderSettingsViewModel &m_settings;
    LocalModelSelection &m_selection;
    SettingsDialogs &m_dialogs;
    QPointer<LocalModelDownloader> m_downloader;
    QWidget *m_ramCard = nullptr;
    QLabel *m_ramText = nullptr;
    QWidget *m_helpRow = nullptr;
    QPushButton *m_guide = nullptr;
    QVBoxLayout *m_cardColumn = nullptr;
    QLabel *m_storage = nullptr;
    std::vector<Card> m_cards;
    std::optional<LocalModelCategory> m_listedCategory;
    std::optional<LocalModelDescriptor> m_pendingDeletion;
    quint64 m_measurement = 0;
};

} // namespace settings
} // namespace vexlo
