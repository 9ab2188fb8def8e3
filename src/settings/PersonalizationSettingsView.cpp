/*
 * Shows the user's profile fields for editing next to a live preview of the line built from them,
 * followed by static help on placeholders and samples. A user's edit goes from the control to
 * editField(), which caps it, writes the whole profile to the store and calls refresh(); the
 * store's profileChanged signal leads to the same refresh(). The store holds the only copy of the
 * profile, and the controls are compared with it and rewritten only where they differ, which keeps
 * the caret still while typing. The store is held by reference and must outlive the view.
 */
#include "settings/PersonalizationSettingsView.h"

#include "base/Text.h"
#include "generation/UserProfile.h"
#include "settings/SettingsStyle.h"

#include <QFontDatabase>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace vexlo::settings {

// These are the same five names, in the same order, as
// PresetEditorView::supportedPlaceholderNames, which holds them without braces. The two lists are
// separate, so a new placeholder has to be entered in both. The order here is the order of the
// rows in the table.
const QList<PersonalizationSettingsView::PlaceholderReferenceEntry> PersonalizationSettingsView::placeholderEntries = {
    {QStringLiteral("{{my_name}}"), QStringLiteral("Display name from About You. Left as-is if the field is blank.")},
    {QStringLiteral("{{my_role}}"), QStringLiteral("Role from About You. Left as-is if the field is blank.")},
    {QStringLiteral("{{my_signoff}}"), QStringLiteral("Sign-off from About You. Left as-is if the field is blank.")},
    {QStringLiteral("{{date}}"), QStringLiteral("Today's date as YYYY-MM-DD (e.g. 2026-05-21).")},
    {QStringLiteral("{{time}}"), QStringLiteral("Current local time, short style (e.g. 4:32 PM).")},
};

namespace {

// A value of exactly the limit passes unchanged; with a limit of 64, a value of 65 characters
// keeps its first 64. The count comes from text::characterCount() and not from QString::size(),
// which counts UTF-16 units.
QString capped(const QString &value, int limit) {
    return text::characterCount(value) > limit ? text::prefixCharacters(value, limit) : value;
}

} // namespace

PersonalizationSettingsView::PersonalizationSettingsView(UserProfileStore &store, QWidget *parent)
    : QWidget(parent), m_store(store) {
    setObjectName(QStringLiteral("personalization"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    column->addWidget(sectionTitle(QStringLiteral("About You"), this));
    column->addWidget(caption(QStringLiteral("These fields are appended to every prompt so generations sound like you. "
                                             "Leave any field blank to skip it."),
                              this));

    auto *fields = new SectionPanel(this);
    // Adds label, field and help text in that order and returns the field, so the caller can keep
    // it in a member. The fields therefore appear in the order of the calls.
    auto addLine = [&](const QString &label, const QString &placeholder, const QString &help, Field field) {
        fields->body()->addWidget(caption(label, fields));
        auto *edit = new QLineEdit(fields);
        outlineField(edit);
        edit->setPlaceholderText(placeholder);
        fields->body()->addWidget(edit);
        fields->body()->addWidget(footnote(help, fields));
        // textEdited is emitted for the user's edits only, so the setText() in refresh() does not
        // come back here as an edit. The inner lambda copies field because it lives on after
        // addLine has returned.
        connect(edit, &QLineEdit::textEdited, this, [this, field](const QString &value) { editField(field, value); });
        return edit;
    };
    m_displayName = addLine(QStringLiteral("Display name"), QStringLiteral("e.g. Rovan"),
                            QStringLiteral("How you sign or refer to yourself"), Field::displayName);
    m_displayName->setObjectName(QStringLiteral("displayName"));
    m_role = addLine(QStringLiteral("Role"), QStringLiteral("e.g. Product Manager"), QStringLiteral("Your job or context"),
                     Field::role);
    m_role->setObjectName(QStringLiteral("role"));
    fields->body()->addWidget(caption(QStringLiteral("Writing style"), fields));
    m_writingStyle = new QPlainTextEdit(fields);
    outlineField(m_writingStyle);
    m_writingStyle->setObjectName(QStringLiteral("writingStyle"));
    // Tab moves on to the sign-off field instead of inserting a tab character.
    m_writingStyle->setTabChangesFocus(true);
    m_writingStyle->setMinimumHeight(72);
    m_writingStyle->setMaximumHeight(160);
    fields->body()->addWidget(m_writingStyle);
    fields->body()->addWidget(footnote(QStringLiteral("Describe how you write (tone, formality, quirks)"), fields));
    connect(m_writingStyle, &QPlainTextEdit::textChanged, this, [this] {
        // QPlainTextEdit has no signal for user edits alone. Comparing with the stored text drops
        // notices that bring nothing new, so they cause no write to the store.
        if (m_writingStyle->toPlainText() != m_store.profile().writingStyle)
            editField(Field::writingStyle, m_writingStyle->toPlainText());
    });
    m_signoff = addLine(QStringLiteral("Sign-off"), QStringLiteral("e.g. Best, Rovan"),
                        QStringLiteral("How you end a message"), Field::signoff);
    m_signoff->setObjectName(QStringLiteral("signoff"));
    column->addWidget(fields);

    column->addSpacing(8);
    column->addWidget(caption(QStringLiteral("Appended to every prompt as"), this));
    m_previewLine = plainLabel(QString(), this);
    m_previewLine->setObjectName(QStringLiteral("profileLine"));
    m_previewLine->setWordWrap(true);
    m_previewLine->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_previewLine->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_previewLine->setMargin(8);
    // A label does not paint its own background by default; without this the Window colour set
    // below would not show.
    m_previewLine->setAutoFillBackground(true);
    followScheme(m_previewLine, QStringLiteral("fill"), [line = m_previewLine] {
        QPalette palette = line->palette();
        // The fill is the scheme's text colour at 8 percent opacity, which gives a faint tint on
        // light and dark schemes alike.
        QColor fill = schemePalette(line).color(QPalette::WindowText);
        fill.setAlphaF(0.08);
        palette.setColor(QPalette::Window, fill);
        line->setPalette(palette);
    });
    column->addWidget(m_previewLine);
    m_previewEmpty = caption(QStringLiteral("Nothing yet \u2014 fill in any field above and it will appear here."), this);
    m_previewEmpty->setObjectName(QStringLiteral("profileLineEmpty"));
    column->addWidget(m_previewEmpty);

    column->addSpacing(8);
    column->addWidget(sectionTitle(QStringLiteral("Supported placeholders"), this));
    column->addWidget(caption(QStringLiteral("Use these tokens inside any prompt template or tone instruction. Unknown "
                                             "placeholders are left untouched and flagged in the preset preview."),
                              this));
    auto *table = new SectionPanel(this, 6);
    table->setObjectName(QStringLiteral("vexloPanel"));
    for (int i = 0; i < placeholderEntries.size(); ++i) {
        auto *row = new QHBoxLayout;
        row->setSpacing(12);
        auto *token = plainLabel(placeholderEntries[i].token, table);
        token->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        token->setTextInteractionFlags(Qt::TextSelectableByMouse);
        token->setFixedWidth(140);
        row->addWidget(token);
        row->addWidget(caption(placeholderEntries[i].description, table), 1);
        table->body()->addLayout(row);
        // Dividers go between rows and not after the last one: five entries get four dividers.
        if (i + 1 < placeholderEntries.size()) {
            table->body()->addWidget(divider(Qt::Horizontal, table));
        }
    }
    column->addWidget(table);

    column->addSpacing(8);
    column->addWidget(sectionTitle(QStringLiteral("Writing samples"), this));
    column->addWidget(caption(QStringLiteral("Paste 2-5 of your own past replies inside any tone\u2019s \u201CExamples\u201D "
                                             "disclosure (in the Presets section\u2019s tone editor) so generations imitate "
                                             "your style. Up to %1 per tone; samples longer than %2 characters are "
                                             "truncated when sent.")
                                  .arg(5)
                                  .arg(800),
                              this));
    column->addStretch(1);

    connect(&m_store, &UserProfileStore::profileChanged, this, &PersonalizationSettingsView::refresh);
    // Fills the fields and picks between preview line and empty hint for the first time, once all
    // the widgets it touches exist.
    refresh();
}

// Works on a copy of the whole profile and replaces one field, so the other three are written back
// as they were stored.
void PersonalizationSettingsView::editField(Field field, const QString &value) {
    UserProfile profile = m_store.profile();
    switch (field) {
    case Field::displayName:
        profile.displayName = capped(value, displayNameLimit);
        break;
    case Field::role:
        profile.role = capped(value, roleLimit);
        break;
    case Field::writingStyle:
        profile.writingStyle = capped(value, writingStyleLimit);
        break;
    case Field::signoff:
        profile.signoff = capped(value, signoffLimit);
        break;
    }
    m_store.setProfile(profile);
    // Puts a capped value back into its control. When 70 characters are pasted as a display name,
    // 64 are stored and the field is cut to the same 64, even if the store emits no signal for the
    // write.
    refresh();
}

void PersonalizationSettingsView::refresh() {
    const UserProfile &profile = m_store.profile();
    auto setLine = [](QLineEdit *edit, const QString &value) {
        // Rewriting equal text would still send the caret to the end, so typing in the middle of a
        // word would break at each keystroke.
        if (edit->text() != value) {
            const QSignalBlocker blocker(edit);
            edit->setText(value);
        }
    };
    setLine(m_displayName, profile.displayName);
    setLine(m_role, profile.role);
    setLine(m_signoff, profile.signoff);
    if (m_writingStyle->toPlainText() != profile.writingStyle) {
        // setPlainText() emits textChanged, which would run the edit handler for a change that
        // came from the store.
        const QSignalBlocker blocker(m_writingStyle);
        m_writingStyle->setPlainText(profile.writingStyle);
        // setPlainText() leaves the caret at the start. Moving it to the end lets a user who has
        // just run into the limit stay where the text stops.
        m_writingStyle->moveCursor(QTextCursor::End);
    }
    // No value means there is no profile line. The label is then emptied and hidden and the hint
    // shown in its place, so exactly one of the two is visible.
    const auto line = profile.profilePromptLine();
    m_previewLine->setText(line.value_or(QString()));
    m_previewLine->setVisible(line.has_value());
    m_previewEmpty->setVisible(!line.has_value());
}

} // namespace vexlo::settings
