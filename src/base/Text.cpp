/*
 * Trims, counts and cuts text, and turns a double into a 64-bit integer. Counting and cutting
 * share one walk over grapheme boundaries, so a user-perceived character made of several UTF-16
 * units is kept whole. The suffix is found by counting the characters and measuring the prefix
 * that has to go.
 */
#include "base/Text.h"

#include <QTextBoundaryFinder>

#include <cmath>
#include <limits>

namespace vexlo::text {

namespace {

bool isTrimmable(QChar c) {
    // QChar::isSpace covers the Unicode separators, tabs, line feeds, carriage
    // returns, vertical tab, form feed and NEL.
    return c.isSpace();
}

// Offsets (in UTF-16 units) of every grapheme boundary after the start.
template <typename Visit>
void forEachBoundary(const QString &value, Visit visit) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, value);
    finder.toStart();
    for (qsizetype pos = finder.toNextBoundary(); pos != -1; pos = finder.toNextBoundary()) {
        if (!visit(pos))
            break;
    }
}

} // namespace

QString trimmed(const QString &value) {
    qsizetype start = 0;
    qsizetype end = value.size();
    while (start < end && isTrimmable(value.at(start)))
        ++start;
    while (end > start && isTrimmable(value.at(end - 1)))
        --end;
    return value.mid(start, end - start);
}

bool isBlank(const QString &value) {
    for (QChar c : value) {
        if (!isTrimmable(c))
            return false;
    }
    return true;
}

qsizetype characterCount(const QString &value) {
    qsizetype count = 0;
    forEachBoundary(value, [&](qsizetype) {
        ++count;
        return true;
    });
    return count;
}

QString prefixCharacters(const QString &value, qsizetype count) {
    if (count <= 0)
        return {};
    qsizetype seen = 0;
    // Stays at the full length when the text has fewer than count characters, so the whole text
    // comes back.
    qsizetype cut = value.size();
    forEachBoundary(value, [&](qsizetype pos) {
        if (++seen == count) {
            cut = pos;
            return false;
        }
        return true;
    });
    return value.left(cut);
}

QString suffixCharacters(const QString &value, qsizetype count) {
    if (count <= 0)
        return {};
    const qsizetype total = characterCount(value);
    if (count >= total)
        return value;
    // size() turns a character count into a UTF-16 offset: for the last 2 of 5 characters, the
    // first 3 are measured and skipped.
    return value.mid(prefixCharacters(value, total - count).size());
}

std::int64_t roundHalfAwayFromZero(double value) {
    if (std::isnan(value))
        return 0;
    const double rounded = std::round(value); // std::round rounds halves away from zero
    // The maximum becomes 2^63 as a double, one more than the integer can hold, so equality has to
    // saturate too; casting it would be undefined.
    if (rounded >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max();
    if (rounded <= static_cast<double>(std::numeric_limits<std::int64_t>::min()))
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

} // namespace vexlo::text
