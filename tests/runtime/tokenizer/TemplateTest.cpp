// The chat-template interpreter on small templates of our own: every feature
// the real chat templates use, errors that name the line, and the sandbox.

#include "FixtureJson.h"
#include "TestSupport.h"

#include "base/Json.h"
#include "runtime/tokenizer/Jinja.h"
#include "runtime/tokenizer/TokenizerError.h"
#include "runtime/tokenizer/Utf8.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace vexlo;
using namespace vexlo::tokenizer;

namespace {

// Each top-level key of the context becomes a global. Text that does not parse to a JSON object
// yields an empty context and no failure, and errors from parsing or rendering the template pass
// through to the caller.
std::string render(const QString &source, const QByteArray &contextJson = "{}") {
    std::vector<std::pair<std::string, jinja::Value>> globals;
    const QJsonObject context = QJsonDocument::fromJson(contextJson).object();
    for (auto it = context.begin(); it != context.end(); ++it)
        globals.emplace_back(it.key().toStdString(), jinja::Value::fromJson(json::Value::fromQt(it.value())));
    jinja::Template t(source.toStdString());
    return t.render(globals);
}

// Renders with the context's values as outside values; the output's outside
// ranges are shown as «...».
QString renderMarked(const QString &source, const QByteArray &contextJson) {
    std::vector<std::pair<std::string, jinja::Value>> globals;
    const QJsonObject context = QJsonDocument::fromJson(contextJson).object();
    for (auto it = context.begin(); it != context.end(); ++it)
        globals.emplace_back(it.key().toStdString(), jinja::Value::fromOutsideJson(json::Value::fromQt(it.value())));
    const jinja::Template::Rendered rendered = jinja::Template(source.toStdString()).renderTracked(globals);
    std::string marked;
    // End of the last range copied. The ranges are byte offsets into the text, begin included and
    // end excluded, and must be in ascending order without overlap. For "<s>x" with the range 3 to
    // 4, the loop writes "<s>" and then "«x»".
    size_t at = 0;
    for (const auto &[begin, end] : rendered.outside) {
        marked += rendered.text.substr(at, begin - at) + "«" + rendered.text.substr(begin, end - begin) + "»";
        at = end;
    }
    // Copies what follows the last range, or the whole text when nothing came from outside.
    marked += rendered.text.substr(at);
    return QString::fromStdString(marked);
}

} // namespace

// Defined in TemplateCases.cpp. The declaration has to stay outside the unnamed namespace, or it
// would name a different function and the link would fail.
void addTemplateRows();

// Qt Test runs the private slots as tests. Where a slot of the same name ending in _data exists,
// it is called first and the test then runs once for each row added there.
class TemplateTest : public QObject {
    Q_OBJECT

private slots:
    void renders_data() { addTemplateRows(); }

    void renders() {
        QFETCH(QString, source);
        QFETCH(QByteArray, context);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(render(source, context)), expected);
    }

    // Which output came from outside values: joining keeps each part's origin,
    // anything else made from outside text is outside as a whole.
    void tracksTextFromOutside_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("expected");
        // m is the outside text "x". Joining marks only that part, and the repeated text forms a
        // single range.
        QTest::newRow("concatenation") << "{{ '<s>' ~ m }}|{{ '<s>' + m + '</s>' }}|{{ m * 2 }}" << "<s>«x»|<s>«x»</s>|«xx»";
        QTest::newRow("template text stays template text") << "a{{ 'b' | upper }}{{ ['c'] }}{{ 1 }}" << "aB['c']1";
        // Once a filter or % has worked on mixed text, the literal part can no longer be told
        // apart, so 'a' and the angle brackets are marked along with x.
        QTest::newRow("filters") << "{{ m | upper }}|{{ ('a' ~ m) | upper }}|{{ m | trim }}|{{ '<%s>' % m }}" << "«X»|«AX»|«x»|«<x>»";
        QTest::newRow("join keeps origins") << "{{ [m, 'lit'] | join('-') }}|{{ '+'.join([m, 'y']) }}|{{ m | string }}" << "«x»-lit|«x»+y|«x»";
        // Macro and set blocks pass the ranges on unchanged, while the filter block marks its
        // whole result, including the "!" from the template.
        QTest::newRow("macros and blocks")
            << "{% macro f(a) %}[{{ a }}]{% endmacro %}{{ f(m) }}{% set s %}<{{ m }}>{% endset %}{{ s }}{% filter upper %}{{ m }}!{% endfilter %}"
            << "[«x»]<«x»>«X!»";
        // A dictionary or list is marked together with its brackets and quotes, but the outside
        // number 3 prints unmarked.
        QTest::newRow("json and printed values") << "{{ d | tojson }}|{{ l }}|{{ n }}" << "«{\"k\": \"v\"}»|«['a']»|3";
        // The two loops over d each print k, and the neighbouring ranges show up as one, «kk».
        // From w, which is " ab ", come a, ab, ab and ab, again as one range.
        QTest::newRow("keys, characters, slices and methods")
            << "{% for k in d %}{{ k }}{% endfor %}{% for k, v in d | dictsort %}{{ k }}{% endfor %}|{% for c in m ~ 'y' %}{{ c }}{% endfor %}|{{ w[1] }}{{ w[1:3] }}{{ w.strip() }}{{ w.split() | first }}"
            << "«kk»|«x»y|«aababab»";
    }

    void tracksTextFromOutside() {
        QFETCH(QString, source);
        QFETCH(QString, expected);
        QCOMPARE(renderMarked(source, R"({"m": "x", "d": {"k": "v"}, "l": ["a"], "n": 3, "w": " ab "})"), expected);
    }

    // Cases rendered by Python's Jinja2 as chat templates are rendered there
    // (tools/tokenizer-reference/jinja2-cases.py): the same text, or an error.
    void rendersAsJinja2Does_data() {
        // A row holds only the position of its case. The test reads the file again and picks the
        // case by that index, so both functions must use the same file.
        QTest::addColumn<int>("index");
        const json::Value all = test::readOrderedJson(QStringLiteral(VEXLO_TEST_SOURCE_DIR "/fixtures/jinja2-cases.json"));
        // Has to come before std::get, which would throw if the fixture were not an array.
        QVERIFY(all.isArray());
        const auto &cases = std::get<json::Value::Array>(all.data());
        for (size_t i = 0; i < cases.size(); ++i)
            QTest::newRow(qPrintable(std::get<QString>(test::orderedMember(cases[i], QStringLiteral("name")).data())))
                << int(i);
    }

    void rendersAsJinja2Does() {
        QFETCH(int, index);
        const json::Value all = test::readOrderedJson(QStringLiteral(VEXLO_TEST_SOURCE_DIR "/fixtures/jinja2-cases.json"));
        const json::Value c = std::get<json::Value::Array>(all.data()).at(size_t(index));
        const QString source = std::get<QString>(test::orderedMember(c, QStringLiteral("source")).data());
        std::vector<std::pair<std::string, jinja::Value>> globals;
        const json::Value context = test::orderedMember(c, QStringLiteral("context"));
        for (const auto &[key, value] : std::get<json::Value::Object>(context.data()))
            globals.emplace_back(key.toStdString(), jinja::Value::fromJson(value));
        const json::Value expected = test::orderedMember(c, QStringLiteral("rendered"));
        // A null stands for a case in which an error is expected. Any TemplateError will do, as
        // neither its message nor its line is compared.
        if (expected.isNull()) {
            try {
                const std::string got = jinja::Template(source.toStdString()).render(globals);
                // QFAIL records the failure and leaves the function, so the handler below, which
                // only takes a TemplateError, cannot turn it into a pass.
                QFAIL(qPrintable(QStringLiteral("expected an error, got “%1”").arg(QString::fromStdString(got))));
            } catch (const TemplateError &) {
            }
            return;
        }
        try {
            QCOMPARE(utf8::toQString(jinja::Template(source.toStdString()).render(globals)),
                     std::get<QString>(expected.data()));
        } catch (const TemplateError &e) {
            // Reports the interpreter's own message, so that a failing case shows the reason along
            // with its row name.
            QFAIL(qPrintable(e.description()));
        }
    }

    void errorsNameTheLine_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("fragment");
        QTest::newRow("unknown filter") << "a\nb\n{{ x | nosuch }}" << 3 << "nosuch";
        QTest::newRow("syntax error") << "ok\n{% if %}" << 2 << "unexpected";
        QTest::newRow("unclosed if") << "{% if true %}\nx" << 2 << "endif";
        QTest::newRow("unknown statement") << "\n\n{% frobnicate %}" << 3 << "frobnicate";
        QTest::newRow("call of a non-function") << "x\n{{ 3() }}" << 2 << "cannot be called";
        QTest::newRow("type error in a loop")
            << "{% for m in messages %}\n{{ m.content + 1 }}\n{% endfor %}" << 2 << "unsupported operand";
        QTest::newRow("assignment to a non-namespace") << "{% set d = {} %}\n{% set d.x = 1 %}" << 2 << "namespace";
        QTest::newRow("include is not available") << "\n{% include 'other.jinja' %}" << 2 << "include";
        QTest::newRow("unclosed string") << "\n\n{{ 'abc }}" << 3 << "string";
        QTest::newRow("unclosed raw block") << "a\n{% raw %}\nb" << 2 << "raw";
        QTest::newRow("attribute of a missing item")
            << "{% raw %}\n{% endraw %}\n{{ messages[3].role }}" << 3 << "no element 3";
        QTest::newRow("attribute of an undefined name") << "\n{{ nothing.role }}" << 2 << "'nothing' is undefined";
        // The left side is -2^63, and dividing it by -1 gives 2^63, one more than a signed 64-bit
        // integer can hold. 2 ** 64 does not fit either.
        QTest::newRow("integer overflow")
            << "x\n{{ (-9223372036854775807 - 1) // -1 }}{{ 2 ** 64 }}" << 2 << "too large";
        // Forty doublings would make 2^40 characters, so the length has to be checked as the text
        // grows and not only when it is printed.
        QTest::newRow("text doubled in a loop")
            << "{% set ns = namespace(s='x') %}\n{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}" << 2
            << "too long";
        // The assignment on the first line is allowed. Printing on the second would follow ns.me
        // without end if the depth had no bound.
        QTest::newRow("namespace holding itself printed")
            << "{% set ns = namespace() %}{% set ns.me = ns %}\n{{ ns }}" << 2 << "nested";
        QTest::newRow("list shared a billion times printed")
            << "{% set ns = namespace(x=[1]) %}{% for i in range(30) %}{% set ns.x = [ns.x, ns.x] %}{% endfor %}\n{{ ns.x }}" << 2
            << "too large";
        QTest::newRow("list doubled in a loop")
            << "{% set ns = namespace(s=[1]) %}\n{% for i in range(40) %}{% set ns.s = ns.s + ns.s %}{% endfor %}" << 2
            << "too long";
    }

    void errorsNameTheLine() {
        QFETCH(QString, source);
        QFETCH(int, line);
        QFETCH(QString, fragment);
        try {
            // The one message serves the rows that use messages. The other rows ignore it.
            render(source, "{\"messages\": [{\"content\": \"a\"}]}");
            QFAIL("expected an error");
        } catch (const TemplateError &e) {
            QCOMPARE(e.line(), line);
            QVERIFY2(e.description().contains(fragment), qPrintable(e.description()));
            // The line must also be readable in the message itself, not only through line().
            QVERIFY(e.description().contains(QStringLiteral("line %1").arg(line)));
        }
    }

    void raiseExceptionCarriesTheTemplatesMessage() {
        try {
            render("{% if messages | length == 0 %}\n  {{ raise_exception('No messages given') }}\n{% endif %}", "{\"messages\": []}");
            QFAIL("expected an error");
        } catch (const TemplateRaisedError &e) {
            QCOMPARE(e.reason(), QStringLiteral("No messages given"));
            // The line is that of the raise_exception call, one below the if that encloses it.
            QCOMPARE(e.line(), 2);
        }
    }

    // The six lookups in the first check are all undefined and print as nothing, which leaves just
    // the brackets.
    void sandboxReachesNothingBeyondItsValues() {
        // Python-style introspection finds nothing: attributes exist only on
        // dictionaries (their keys and methods), lists and strings.
        QCOMPARE(QString::fromStdString(render("[{{ ''.__class__ }}{{ messages.__len__ }}{{ messages.pop }}{{ cycler }}{{ self }}{{ config }}]",
                                               "{\"messages\": []}")),
                 QStringLiteral("[]"));
        // Going further from there is an attribute of an undefined value.
        QVERIFY_THROWS_EXCEPTION(TemplateError, render("{{ ''.__class__.__mro__ }}"));
        // Lists cannot be changed from a template.
        QVERIFY_THROWS_EXCEPTION(TemplateError, render("{{ messages.append(1) }}", "{\"messages\": []}"));
        // Runaway output, loops and nesting are stopped.
        QVERIFY_THROWS_EXCEPTION(TemplateError, render("{{ 'x' * 100000000 }}"));
        // 2000 times 600 makes 1,200,000 inner passes that print nothing, so a limit on the output
        // alone would not end them.
        QVERIFY_THROWS_EXCEPTION(TemplateError,
                                 render("{% for a in range(2000) %}{% for b in range(600) %}{% endfor %}{% endfor %}"));
        // 2000 nested brackets must end in a TemplateError. A parser that recurses for each one
        // without a bound could exhaust the stack and crash the test program.
        QVERIFY_THROWS_EXCEPTION(TemplateError, render("{{ " + QString(2000, QLatin1Char('(')) + "1" + QString(2000, QLatin1Char(')')) + " }}"));
        // Unary signs nest just as brackets do, with no closing character, so they need a bound of
        // their own kind of depth.
        QVERIFY_THROWS_EXCEPTION(TemplateError, render("{{ " + QString(3000, QLatin1Char('-')) + "1 }}"));
        // The macro calls itself with no condition to stop it, so the depth of calls has to be
        // bounded while rendering.
        QVERIFY_THROWS_EXCEPTION(TemplateError, render("{% macro f(n) %}{{ f(n) }}{% endmacro %}{{ f(1) }}"));
    }
};

// The class with Q_OBJECT lives in a .cpp file, so the moc output has to be included here, after
// the class is complete.
VEXLO_TEST_CLASS(TemplateTest)
#include "TemplateTest.moc"
