#pragma once

#include <QString>

#include <cstdint>

namespace vexlo::text {

// Removes white space and line breaks (Unicode included) at both ends.
QString trimmed(const QString &value);

// True when the text is empty after trimming.
bool isBlank(const QString &value);

// Number of user-perceived characters (extended grapheme clusters).
qsizetype characterCount(const QString &value);

// The first `count` user-perceived characters of the text.
QString prefixCharacters(const QString &value, qsizetype count);

// The last `count` user-perceived characters of the text.
QString suffixCharacters(const QString &value, qsizetype count);

// Rounds to the nearest whole number, halves away from zero.
std::int64_t roundHalfAwayFromZero(double value);

} // namespace vexlo::text
