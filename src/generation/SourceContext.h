#pragma once

// Where a capture's text most likely comes from: from the identifier of the
// application the user came from (a fixed table), else from the text itself.

#include <QList>
#include <QString>

#include <optional>

namespace vexlo {

enum class SourceContext { email, chat, document, code, unknown };

// The raw value ("email", "chat", "document", "code", "unknown").
QString toString(SourceContext context);
// The context with exactly this raw value; none otherwise.
std::optional<SourceContext> sourceContextFromRawValue(const QString &rawValue);
QList<SourceContext> allSourceContexts();

namespace sourceContext {

// The context of a known application (identifier compared exactly; callers
// lower-case it); none for applications not in the table.
std::optional<SourceContext> contextForBundleID(const QString &bundleID);
// email, chat or unknown, from a few cheap heuristics on the text.
SourceContext contextForText(const QString &text);
// The detection after a recognition run or manual entry: the application's
// identifier first (lower-cased), then the text.
SourceContext detect(const std::optional<QString> &bundleID, const QString &text);

} // namespace sourceContext

} // namespace vexlo
