#pragma once

#include <QLoggingCategory>

// Every log category of the application is "com.ardelsun.vexlo.<category>".
#define VEXLO_LOG_NAME(category) "com.ardelsun.vexlo." category

// Defines a logging category function `ident` for the category name, e.g.
// VEXLO_LOGGING_CATEGORY(lcPresetStore, "PresetStore")
#define VEXLO_LOGGING_CATEGORY(ident, category) Q_LOGGING_CATEGORY(ident, VEXLO_LOG_NAME(category))
#define VEXLO_DECLARE_LOGGING_CATEGORY(ident) Q_DECLARE_LOGGING_CATEGORY(ident)
