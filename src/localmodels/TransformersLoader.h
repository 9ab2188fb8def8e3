#pragma once

// The language-model runtime's tokenizer loader over the tokenizer library:
// turns a downloaded model folder into a tokenizer the runtime can use.

#include "localmodels/TokenizerBridge.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace vexlo {

// The runtime's tokenizer-loader interface.
class RuntimeTokenizerLoader {
public:
    virtual ~RuntimeTokenizerLoader() = default;
    virtual QCoro::Task<std::shared_ptr<RuntimeTokenizer>> load(QString modelFolder) const = 0;
};

// Builds the tokenizer with the library's shared hub settings and its strict
// mode on (a component the library does not know fails the load, naming it).
// The files are read and parsed on a worker thread. Failures of the library
// are passed on unchanged. Holds no state.
class TransformersLoader final : public RuntimeTokenizerLoader {
public:
    QCoro::Task<std::shared_ptr<RuntimeTokenizer>> load(QString modelFolder) const override;
};

} // namespace vexlo
