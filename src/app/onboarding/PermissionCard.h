#pragma once

// One setup step of the onboarding, drawn as a card: the step's symbol, title
// and status badge, what the step gives and what happens without it, an
// optional line of small print, and up to three buttons (the first drawn as the
// prominent one). The card only draws; pressing a button runs its action's
// handler. Which step gets which texts is the onboarding page's business.

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace vexlo {

enum class PermissionStatus { granted, notGranted, needsRelaunch };

// The badge of a status: its symbol, label ("Granted", "Not Granted", "Needs
// Relaunch") and colour.
struct PermissionBadge {
    QString symbol;
    QString label;
    QColor color;
};
PermissionBadge permissionBadge(PermissionStatus status);

struct PermissionAction {
    QString label;
    QString systemImage;
    QString helpText;
    std::function<void()> handler;
};

struct PermissionCardContent {
    QString icon;
    QString title;
    QString benefit;
    QString withoutNote;
    PermissionStatus status = PermissionStatus::notGranted;
    std::optional<PermissionAction> primaryAction;
    std::optional<PermissionAction> secondaryAction;
    std::optional<PermissionAction> tertiaryAction;
    std::optional<QString> helperText;
};

class PermissionCard : public QWidget {
    Q_OBJECT
public:
    explicit PermissionCard(PermissionCardContent content, QWidget *parent = nullptr);
    const PermissionCardContent &content() const { return m_content; }

private:
    PermissionCardContent m_content;
};

} // namespace vexlo
