#pragma once

// The Exec= value of a Desktop Entry file: quoting one program path per the
// Desktop Entry specification, and reading the program back from a value.
// Quoting: an argument with a reserved character is put in double quotes,
// inside which ", `, $ and \ are escaped with a backslash; % is written %%;
// then the whole value gets the string escapes of the file format (\ -> \\).

#include <QString>
#include <QStringList>

#include <optional>

namespace vexlo::platform::desktopentry {

QString execValue(const QString &program);
// The arguments of an Exec= value as written in the file; none when it is malformed.
std::optional<QStringList> execArguments(const QString &value);

} // namespace vexlo::platform::desktopentry
