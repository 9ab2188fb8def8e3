#pragma once

#include "base/Error.h"

#include <QString>

namespace vexlo::tokenizer {

// Any failure of the tokenizer library: a missing or malformed file, a
// component it cannot run, a template that fails to render.
class TokenizerError : public Error {
public:
    explicit TokenizerError(QString message) : m_message(std::move(message)) {}
    QString description() const override { return m_message; }

private:
    QString m_message;
};

// The tokenizer file names a component (model, normalizer, pre-tokenizer,
// post-processor or decoder) that this library does not implement.
class UnsupportedComponentError : public TokenizerError {
public:
    UnsupportedComponentError(QString kind, QString type)
        : TokenizerError(QStringLiteral("The tokenizer uses the %1 “%2”, which is not supported.").arg(kind, type)),
          m_kind(std::move(kind)), m_type(std::move(type)) {}
    QString kind() const { return m_kind; }
    QString type() const { return m_type; }

private:
    QString m_kind;
    QString m_type;
};

// The model folder has no chat template (neither in tokenizer_config.json nor
// as chat_template.jinja).
class MissingChatTemplateError : public TokenizerError {
public:
    MissingChatTemplateError() : TokenizerError(QStringLiteral("The model has no chat template.")) {}
};

// A chat template failed to parse or to render; line is 1-based (0 when unknown).
class TemplateError : public TokenizerError {
public:
    TemplateError(const QString &message, int line)
        : TokenizerError(line > 0 ? QStringLiteral("Chat template error at line %1: %2").arg(line).arg(message)
                                  : QStringLiteral("Chat template error: %1").arg(message)),
          m_reason(message), m_line(line) {}
    QString reason() const { return m_reason; }
    int line() const { return m_line; }

private:
    QString m_reason;
    int m_line;
};

// raise_exception() called by a template: its message is the template's own.
class TemplateRaisedError : public TemplateError {
public:
    using TemplateError::TemplateError;
};

} // namespace vexlo::tokenizer
