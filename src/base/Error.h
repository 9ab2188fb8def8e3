#pragma once

#include <QString>

#include <exception>
#include <string>

namespace vexlo {

// Base of every error the application reports. description() is the sentence a
// user reads; what() is the same text in UTF-8 for logs and test output.
class Error : public std::exception {
public:
    Error() = default;
    ~Error() override = default;
    virtual QString description() const = 0;
    const char *what() const noexcept override;

private:
    mutable std::string m_what;
};

// Thrown by a task that noticed its cancellation. Callers that started the task
// treat it as "nothing happened", never as a failure to show.
class CancelledError : public Error {
public:
    QString description() const override;
};

// An error that only carries its sentence.
class MessageError : public Error {
public:
    explicit MessageError(QString message) : m_message(std::move(message)) {}
    QString description() const override { return m_message; }

private:
    QString m_message;
};

} // namespace vexlo
