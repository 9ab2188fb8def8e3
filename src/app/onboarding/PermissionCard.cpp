/*
 * Turns one step's content into a finished card in a single pass: the status picks a badge, the
 * texts fill a column beside the icon, and the actions present become buttons. The widgets are
 * built in the constructor and are not updated afterwards, so showing a new status takes a new
 * card.
 */
#include "app/onboarding/PermissionCard.h"

#include "app/onboarding/SetupStyle.h"
#include "settings/SettingsStyle.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace vexlo {

using namespace setupstyle;

PermissionBadge permissionBadge(PermissionStatus status) {
    switch (status) {
    case PermissionStatus::granted:
        return {QStringLiteral("checkmark.circle.fill"), QStringLiteral("Granted"), color(Tint::green)};
    case PermissionStatus::notGranted:
        return {QStringLiteral("circle.dashed"), QStringLiteral("Not Granted"), color(Tint::orange)};
    case PermissionStatus::needsRelaunch:
        return {QStringLiteral("arrow.clockwise.circle.fill"), QStringLiteral("Needs Relaunch"), color(Tint::blue)};
    }
    // Reached only with a value outside the enum; the badge then has empty strings and an invalid
    // colour.
    return {};
}

// `content` is moved from in the initializer, so the body must read `m_content` and never the
// parameter.
PermissionCard::PermissionCard(PermissionCardContent content, QWidget *parent)
    : QWidget(parent), m_content(std::move(content)) {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *frame = new CardFrame(this);
    outer->addWidget(frame);

    auto *column = new QVBoxLayout(frame);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);

    auto *top = new QHBoxLayout;
    top->setSpacing(10);
    auto *icon = new settings::SymbolLabel(m_content.icon, 22, frame);
    icon->setTint(color(Tint::accent));
    icon->setFixedSize(24, 24);
    top->addWidget(icon, 0, Qt::AlignTop);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    auto *title = label(m_content.title, TextStyle::headline);
    title->setObjectName(QStringLiteral("cardTitle"));
    titleRow->addWidget(title);
    titleRow->addStretch(1);
    const PermissionBadge badge = permissionBadge(m_content.status);
    auto *badgeWidget = new Capsule(badge.symbol, badge.label, badge.color);
    badgeWidget->setObjectName(QStringLiteral("statusBadge"));
    titleRow->addWidget(badgeWidget);
    texts->addLayout(titleRow);
    texts->addWidget(label(m_content.benefit, TextStyle::callout, std::nullopt, true));
    texts->addWidget(label(m_content.withoutNote, TextStyle::caption, secondaryText(), true));
    if (m_content.helperText) {
        auto *helper = label(*m_content.helperText, TextStyle::caption2, secondaryText(), true);
        helper->setObjectName(QStringLiteral("helperText"));
        texts->addWidget(helper);
    }
    top->addLayout(texts, 1);
    column->addLayout(top);

    const bool anyAction = m_content.primaryAction || m_content.secondaryAction || m_content.tertiaryAction;
    if (anyAction) {
        auto *row = new QHBoxLayout;
        // 34 is the icon's width of 24 plus the row's spacing of 10, so the buttons start under
        // the texts; change the three together.
        row->setContentsMargins(34, 0, 0, 0);
        row->setSpacing(8);
        // An absent action adds nothing, so later buttons move left instead of leaving a gap.
        auto add = [&](const std::optional<PermissionAction> &action, ButtonKind kind) {
            if (!action)
                return;
            auto *b = button(action->label, action->systemImage, kind);
            b->setToolTip(action->helpText);
            b->setObjectName(QStringLiteral("actionButton"));
            // The click lambda holds its own copy of the function, so it does not depend on the
            // `action` reference outliving this call. An empty function makes the button do
            // nothing instead of throwing.
            const auto handler = action->handler;
            connect(b, &QPushButton::clicked, b, [handler] {
                if (handler)
                    handler();
            });
            row->addWidget(b);
        };
        add(m_content.primaryAction, ButtonKind::prominent);
        add(m_content.secondaryAction, ButtonKind::bordered);
        add(m_content.tertiaryAction, ButtonKind::bordered);
        row->addStretch(1);
        column->addLayout(row);
    }
}

} // namespace vexlo
