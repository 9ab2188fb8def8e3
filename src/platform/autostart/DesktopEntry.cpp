/*
 * Converts between a program path and the value of an Exec= line. Two layers of escaping are
 * involved and their order matters: execValue() quotes the argument first and string-escapes the
 * result, while execArguments() undoes the string escapes first and then splits and unquotes.
 * Changing one direction alone breaks reading back what the other wrote.
 */
#include "platform/autostart/DesktopEntry.h"

namespace vexlo::platform::desktopentry {

namespace {

const QString kReserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");

QString escapeString(const QString &value) {
    QString out;
    for (const QChar c : value) {
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else
            out += c;
    }
    return out;
}

// Gives none when the value ends in a lone backslash. An unknown escape keeps its backslash, so \$
// is still \$ when execArguments() comes to unquote it.
std::optional<QString> unescapeString(const QString &value) {
    QString out;
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != QLatin1Char('\\')) {
            out += c;
            continue;
        }
        if (++i >= value.size())
            return std::nullopt;
        switch (value.at(i).unicode()) {
        case 's': out += QLatin1Char(' '); break;
        case 'n': out += QLatin1Char('\n'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'r': out += QLatin1Char('\r'); break;
        case '\\': out += QLatin1Char('\\'); break;
        default: out += QLatin1Char('\\'); out += value.at(i); break; // kept for the Exec level
        }
    }
    return out;
}

} // namespace

// For /opt/a$b the dollar sign forces quotes and gets a backslash, giving "/opt/a\$b"; the string
// escapes then double that backslash, so the file holds "/opt/a\\$b".
QString execValue(const QString &program) {
    QString argument = program;
    argument.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // An empty argument needs quotes as well, or there would be nothing to read back.
    bool needsQuotes = argument.isEmpty();
    for (const QChar c : argument)
        needsQuotes = needsQuotes || kReserved.contains(c);
    if (needsQuotes) {
        QString quoted = QStringLiteral("\"");
        for (const QChar c : argument) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                quoted += QLatin1Char('\\');
            quoted += c;
        }
        quoted += QLatin1Char('"');
        argument = quoted;
    }
    return escapeString(argument);
}

std::optional<QStringList> execArguments(const QString &value) {
    const std::optional<QString> exec = unescapeString(value);
    if (!exec)
        return std::nullopt;
    QStringList arguments;
    QString current;
    bool inArgument = false, quoted = false;
    for (int i = 0; i < exec->size(); ++i) {
        const QChar c = exec->at(i);
        if (quoted) {
            if (c == QLatin1Char('\\')) {
                if (++i >= exec->size())
                    return std::nullopt;
                current += exec->at(i);
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                current += c;
            }
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            if (inArgument)
                arguments << current;
            current.clear();
            inArgument = false;
        } else if (c == QLatin1Char('"')) {
            // Setting inArgument here makes a pair of quotes with nothing between them count as an
            // empty argument.
            quoted = inArgument = true;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (quoted)
        return std::nullopt;
    if (inArgument)
        arguments << current;
    // Only doubled percent signs are folded; a field code such as %U stays in the list as written.
    for (QString &argument : arguments)
        argument.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return arguments;
}

} // namespace vexlo::platform::desktopentry
