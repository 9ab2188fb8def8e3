#pragma once

#include "base/Error.h"

namespace vexlo::hub {

// Every failure of the hub client other than cancellation (which is
// vexlo::CancelledError). description() is a sentence for the user.
class HubError : public Error {
public:
    enum class Kind {
        RepositoryNotFound,
        RevisionNotFound,
        FileNotFound,
        Network,
        HttpStatus,
        BadResponse,
        UnsafeName,
        Incomplete,
        Integrity,
        Storage,
        NotCached,
        Busy,
    };

    HubError(Kind kind, QString description) : m_kind(kind), m_description(std::move(description)) {}
    Kind kind() const { return m_kind; }
    QString description() const override { return m_description; }

private:
    Kind m_kind;
    QString m_description;
};

// The model id given to a download is not "namespace/name"; nothing was sent.
class InvalidRepositoryIdError : public Error {
public:
    explicit InvalidRepositoryIdError(QString id) : m_id(std::move(id)) {}
    const QString &id() const { return m_id; }
    QString description() const override;

private:
    QString m_id;
};

} // namespace vexlo::hub
