#pragma once

// The real tokenizer files installed by scripts/test.d/tokenizer-fixtures.sh
// into a cache folder outside the repository.

#include "runtime/tokenizer/Tokenizer.h"

#include <QString>

#include <memory>

namespace vexlo::test {

// The folder holding tokenizer.json and tokenizer_config.json of a packaged
// model ("qwen3", "gemma3"), or an empty text when it is not installed.
QString realTokenizerFolder(const QString &model);
// The loaded tokenizer (loaded once per test run), or null when missing.
std::shared_ptr<tokenizer::Tokenizer> realTokenizer(const QString &model);
// True when missing files must fail the test (on CI) instead of skipping it.
bool realFilesRequired();

} // namespace vexlo::test

// Skips (or, on CI, fails) the current test when the files are not installed.
#define VEXLO_REQUIRE_REAL_TOKENIZER(var, model)                                                                   \
    auto var = ::vexlo::test::realTokenizer(model);                                                                \
    if (!var) {                                                                                                    \
        if (::vexlo::test::realFilesRequired())                                                                    \
            QFAIL(qPrintable(QStringLiteral("The %1 tokenizer files are missing; run scripts/test.d/tokenizer-fixtures.sh").arg(model))); \
        QSKIP("Real tokenizer files not installed (scripts/test.d/tokenizer-fixtures.sh installs them)");         \
    }
