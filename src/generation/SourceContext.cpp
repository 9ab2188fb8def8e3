/*
 * Guesses what kind of content a capture holds, first from the application's identifier and then
 * from the text. The application table settles the answer whenever a row matches; otherwise a
 * series of text tests runs, and their order decides between competing signs. The document and
 * code contexts come only from the application table, since the text tests yield email, chat or
 * unknown. A separate name table converts contexts to and from their raw strings.
 */
#include "generation/SourceContext.h"

#include "base/Text.h"

#include <QRegularExpression>
#include <QStringView>

#include <unicode/uchar.h>

namespace vexlo {

namespace {

const std::pair<const char *, SourceContext> kRawValues[] = {
    {"email", SourceContext::email},       {"chat", SourceContext::chat}, {"document", SourceContext::document},
    {"code", SourceContext::code},         {"unknown", SourceContext::unknown},
};

// Identifiers must be lower case, because detect lower-cases its input and the comparison is
// exact. A row also covers longer identifiers that continue with a dot, but "com.microsoft.teams2"
// and "code-oss" do not continue that way and need rows of their own.
const std::pair<const char *, SourceContext> kApplications[] = {
    {"com.apple.mail", SourceContext::email},
    {"com.microsoft.outlook", SourceContext::email},
    {"com.readdle.smartemail-mac", SourceContext::email},
    {"com.tinyspeck.slackmacgap", SourceContext::chat},
    {"com.apple.messages", SourceContext::chat},
    {"com.apple.imessage", SourceContext::chat},
    {"net.whatsapp.whatsapp", SourceContext::chat},
    {"desktop.telegram", SourceContext::chat},
    {"ru.keepcoder.telegram", SourceContext::chat},
    {"org.telegram.desktop", SourceContext::chat},
    {"com.hnc.discord", SourceContext::chat},
    {"com.microsoft.teams", SourceContext::chat},
    {"com.microsoft.teams2", SourceContext::chat},
    {"com.apple.notes", SourceContext::document},
    {"md.obsidian", SourceContext::document},
    {"net.shinyfrog.bear", SourceContext::document},
    {"com.apple.dt.xcode", SourceContext::code},
    {"com.microsoft.vscode", SourceContext::code},
    {"com.todesktop.230313mzl4w4u92", SourceContext::code},
    // On this desktop an application is known by its window's lower-cased
    // WM_CLASS class name: the common Linux clients of the same kinds.
    {"thunderbird", SourceContext::email},
    {"evolution", SourceContext::email},
    {"geary", SourceContext::email},
    {"mailspring", SourceContext::email},
    {"slack", SourceContext::chat},
    {"discord", SourceContext::chat},
    {"telegramdesktop", SourceContext::chat},
    {"signal", SourceContext::chat},
    {"element", SourceContext::chat},
    {"teams-for-linux", SourceContext::chat},
    {"whatsapp-for-linux", SourceContext::chat},
    {"obsidian", SourceContext::document},
    {"libreoffice-writer", SourceContext::document},
    {"code", SourceContext::code},
    {"code-oss", SourceContext::code},
    {"vscodium", SourceContext::code},
    {"cursor", SourceContext::code},
};

// (*ANY): any Unicode line break ends a line for ^, as in ICU's multi-line mode.
constexpr auto kPatternOptions = QRegularExpression::UseUnicodePropertiesOption;

// Compiled once, on first use. The match may start on any line, so a mail signature at the end of
// the text is found as well.
const QRegularExpression &sentFromPattern() {
    static const QRegularExpression re(QStringLiteral("(*ANY)(?im)^\\s*sent from\\b"), kPatternOptions);
    return re;
}

// The word boundary keeps "History" from matching "hi". Everything after it is optional, so a
// greeting without a comma, or alone on its line, is enough.
const QRegularExpression &greetingPattern() {
    static const QRegularExpression re(QStringLiteral("(*ANY)(?im)^\\s*(hi|hello|hey|dear|greetings)\\b[^\\n]*[,:]?"),
                                       kPatternOptions);
    return re;
}

bool hasChatEmoji(const QString &text) {
    // Converting to UCS-4 joins surrogate pairs, so an emoji outside the basic plane is tested as
    // one code point.
    for (const char32_t scalar : QStringView(text).toUcs4()) {
        // The lower bound is needed because Unicode gives the emoji property to plain digits, "#"
        // and "*" too; without it, "See you at 5" would count as having an emoji.
        if (scalar >= 0x238D && u_hasBinaryProperty(UChar32(scalar), UCHAR_EMOJI))
            return true;
    }
    return false;
}

} // namespace

QString toString(SourceContext context) {
    for (const auto &[raw, value] : kRawValues) {
        if (value == context)
            return QString::fromLatin1(raw);
    }
    return {};
}

// Exact and case-sensitive: "email" is found, while "Email" gives no value.
std::optional<SourceContext> sourceContextFromRawValue(const QString &rawValue) {
    for (const auto &[raw, value] : kRawValues) {
        if (rawValue == QLatin1String(raw))
            return value;
    }
    return std::nullopt;
}

QList<SourceContext> allSourceContexts() {
    QList<SourceContext> all;
    for (const auto &entry : kRawValues)
        all.append(entry.second);
    return all;
}

namespace sourceContext {

std::optional<SourceContext> contextForBundleID(const QString &bundleID) {
    for (const auto &[identifier, context] : kApplications) {
        const QLatin1String row(identifier);
        // Requires a dot right after the row's text. "com.apple.mail.helper" matches
        // "com.apple.mail", but "com.apple.mailbox" does not. The size test guards the at() call.
        if (bundleID == row || (bundleID.startsWith(row) && bundleID.size() > row.size() &&
                                bundleID.at(row.size()) == QLatin1Char('.')))
            return context;
    }
    return std::nullopt;
}

SourceContext contextForText(const QString &text) {
    const QString trimmed = text::trimmed(text);
    if (trimmed.isEmpty())
        return SourceContext::unknown;
    // Tested before length and emoji, so a long letter is still email, and so is a short "Hi"
    // followed by an emoji.
    if (sentFromPattern().match(trimmed).hasMatch() || greetingPattern().match(trimmed).hasMatch())
        return SourceContext::email;
    // Exactly 200 characters still go on to the chat tests; 201 give unknown.
    if (text::characterCount(trimmed) > 200)
        return SourceContext::unknown;
    // Comes before the blank-line test, so a short text that has both an emoji and a blank line is
    // chat.
    if (hasChatEmoji(trimmed))
        return SourceContext::chat;
    if (trimmed.contains(QStringLiteral("\n\n")))
        return SourceContext::unknown;
    // What remains is short text without a blank line, such as "See you at 5".
    return SourceContext::chat;
}

SourceContext detect(const std::optional<QString> &bundleID, const QString &text) {
    // An identifier without a row is not an answer in itself: it falls through to the text, just
    // as a missing one does.
    if (bundleID) {
        if (const auto context = contextForBundleID(bundleID->toLower()))
            return *context;
    }
    return contextForText(text);
}

} // namespace sourceContext

} // namespace vexlo
