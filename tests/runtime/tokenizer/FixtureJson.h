#pragma once

// Reads fixture JSON keeping the order of object keys (QJsonObject sorts
// them, and key order shows in rendered templates).

#include "base/Json.h"

#include <QString>

namespace vexlo::test {

json::Value readOrderedJson(const QString &path);
json::Value orderedMember(const json::Value &object, const QString &key);

} // namespace vexlo::test
