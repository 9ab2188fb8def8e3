/*
 * Turns user text into a checked namespace and name pair and derives the cache folder from it.
 * parse() cuts the text in two and passes both halves to isHubName(), returning nothing if either
 * is refused. folderName() does no checking itself, so it relies on ids that came through parse().
 */
#include "runtime/hub/RepoId.h"

#include <QStringList>

namespace vexlo::hub {

namespace {

bool isHubName(const QString &piece) {
    if (piece.isEmpty() || piece.size() > 96)
        return false;
    for (const QChar c : piece) {
        const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                        (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') ||
                        c == QLatin1Char('_') || c == QLatin1Char('.');
        if (!ok)
            return false;
    }
    // Barring "--" inside a piece keeps the "--" that folderName() puts between namespace and name
    // unambiguous.
    if (piece.contains(QLatin1String("--")) || piece.contains(QLatin1String("..")))
        return false;
    const QChar first = piece.front();
    const QChar last = piece.back();
    if (first == QLatin1Char('-') || first == QLatin1Char('.') || last == QLatin1Char('-') || last == QLatin1Char('.'))
        return false;
    return true;
}

} // namespace

QString RepoId::folderName() const {
    return QStringLiteral("models--") + ns + QStringLiteral("--") + name;
}

std::optional<RepoId> RepoId::parse(const QString &text) {
    // Split at the first separator that ends a non-empty piece; leading or
    // doubled separators produce no empty pieces.
    QStringList pieces;
    qsizetype start = 0;
    qsizetype i = 0;
    for (; i < text.size(); ++i) {
        if (text.at(i) != QLatin1Char('/'))
            continue;
        if (i > start) {
            pieces.append(text.mid(start, i - start));
            start = i + 1;
            break;
        }
        start = i + 1;
    }
    if (pieces.isEmpty()) {
        if (start < text.size())
            pieces.append(text.mid(start));
    } else if (start < text.size()) {
        // The rest is taken whole: "a/b/c" gives "a" and "b/c", and isHubName() refuses the second
        // for its slash.
        pieces.append(text.mid(start));
    }
    if (pieces.size() != 2)
        return std::nullopt;
    if (!isHubName(pieces[0]) || !isHubName(pieces[1]))
        return std::nullopt;
    return RepoId{pieces[0], pieces[1]};
}

} // namespace vexlo::hub
