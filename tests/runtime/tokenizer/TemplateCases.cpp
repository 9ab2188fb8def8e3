// The rows of TemplateTest::renders, kept out of the test class's file so
// that moc does not have to read their raw string literals.

#include <QByteArray>
#include <QString>
#include <QtTest/QtTest>

// The column names and types have to match the QFETCH lines in TemplateTest::renders. A plain
// literal is streamed as a QString, which is why the context, a JSON object in text form, is
// wrapped in a QByteArray in each row.
void addTemplateRows() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QByteArray>("context");
        QTest::addColumn<QString>("expected");

        // Attributes of a namespace outlive the loop body, so n adds up as 0 + 1 + 2 + 3 = 6.
        // Booleans print in Python's spelling.
        QTest::newRow("namespace attribute assignment")
            << "{% set ns = namespace(n=0, seen=false) %}{% for x in [1, 2, 3] %}{% set ns.n = ns.n + x %}{% set ns.seen = true %}{% endfor %}{{ ns.n }} {{ ns.seen }}"
            << QByteArray("{}") << "6 True";
        // The inner set makes a new variable for the loop body: 2 is printed inside, and the outer
        // 1 is still there afterwards.
        QTest::newRow("set inside a loop stays in the loop")
            << "{% set a = 1 %}{% for x in [1] %}{% set a = 2 %}{{ a }}{% endfor %}{{ a }}" << QByteArray("{}") << "21";
        QTest::newRow("if elif else")
            << "{% for x in [1, 2, 3] %}{% if x == 1 %}one{% elif x == 2 %}two{% else %}many{% endif %},{% endfor %}"
            << QByteArray("{}") << "one,two,many,";
        // For 'b' the fields are index 2, index0 1, first False, last False, length 3, revindex 2
        // and previtem a. The first item has no previtem, and that prints as nothing.
        QTest::newRow("loop variables")
            << "{% for x in 'abc' %}{{ loop.index }}{{ loop.index0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}{{ loop.revindex }}{{ loop.previtem }}|{% endfor %}"
            << QByteArray("{}") << "10TrueFalse33|21FalseFalse32a|32FalseTrue31b|";
        // The context passes through a QJsonObject, which sorts its keys, so a comes before b
        // although the JSON text has b first. The second loop prints 1 + 2 and 3 + 4, giving "37".
        QTest::newRow("unpacking")
            << "{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}{% for a, b in [[1, 2], (3, 4)] %}{{ a + b }}{% endfor %}"
            << QByteArray(R"({"d": {"b": 1, "a": 2}})") << "a=2;b=1;37";
        // The filter lets 2 and 4 through, so the first else is skipped. An else branch runs only
        // when the loop body never did.
        QTest::newRow("loop filter and else")
            << "{% for x in [1, 2, 3, 4] if x is even %}{{ x }}{% else %}none{% endfor %}|{% for x in [] %}x{% else %}empty{% endfor %}"
            << QByteArray("{}") << "24|empty";
        // 3 is skipped by continue, and 6 ends the loop before it is printed.
        QTest::newRow("break and continue")
            << "{% for x in range(10) %}{% if x == 3 %}{% continue %}{% endif %}{% if x > 5 %}{% break %}{% endif %}{{ x }}{% endfor %}"
            << QByteArray("{}") << "01245";
        QTest::newRow("macros with defaults")
            << "{% macro greet(name, punct='!') %}Hi {{ name }}{{ punct }}{% endmacro %}{{ greet('A') }} {{ greet('B', '?') }} {{ greet(name='C', punct='.') }}"
            << QByteArray("{}") << "Hi A! Hi B? Hi C.";
        // Passing c by name leaves b at its default, and an unpassed c prints as None.
        QTest::newRow("macros with several defaults")
            << "{% macro f(a, b='B', c=none) %}{{ a }}{{ b }}{{ c }}{% endmacro %}{{ f(1) }}|{{ f(1, c=3) }}"
            << QByteArray("{}") << "1BNone|1B3";
        QTest::newRow("generation block is a no-op")
            << "a{% generation %}kept{{ 1 }}{% endgeneration %}b" << QByteArray("{}") << "akept1b";
        // Two spaces survive: the one inside the literal ' d' and the one between the two output
        // tags, which have no minus sign on those sides.
        QTest::newRow("whitespace control")
            << "a  {%- if true -%}  b  {%- endif -%}  c {{- ' d' }} {{ 'e' -}}  f" << QByteArray("{}") << "abc d ef";
        // The minus sign strips the ideographic space, the no-break space and the em space as
        // well, so a strip that knows only ASCII blanks would fail here.
        QTest::newRow("whitespace control takes wide spaces on both sides")
            << "a\u3000{%- if true -%}\u3000\u00a0b{{- '' -}}\u2003c{% endif %}" << QByteArray("{}") << "abc";
        // The indentation before a block tag and the newline after it are dropped, while the
        // indentation of y stays. The single newline at the end of the template goes too.
        QTest::newRow("block tags trim their line")
            << "x\n  {% if true %}\n  y\n  {% endif %}\nz\n" << QByteArray("{}") << "x\n  y\nz";
        // Both the pair \r\n and a lone \r count as one newline, and this has to happen before
        // block tags trim their lines, or a stray \r would be left behind.
        QTest::newRow("carriage returns read as newlines")
            << "a\r\n{% if true %}\r\nb\r\n{% endif %}\r\nc\rd\r\n" << QByteArray("{}") << "a\nb\nc\nd";
        QTest::newRow("plus keeps the indentation before a block tag")
            << "x\n  {%+ if true %}y{% endif %}" << QByteArray("{}") << "x\n  y";
        QTest::newRow("comments")
            << "a{# c #}b {#- c -#} c" << QByteArray("{}") << "abc";
        // Strings are sliced by character and not by byte, so é stays whole when the text is
        // reversed. A start past the end, as in 'ab'[5:], gives an empty text and no error.
        QTest::newRow("slices")
            << "{{ [1, 2, 3, 4][::-1] }}{{ 'hello'[1:3] }}{{ 'héllo'[::-1] }}{{ [1, 2, 3][-2:] }}{{ 'abcdef'[::2] }}{{ 'ab'[5:] }}"
            << QByteArray("{}") << "[4, 3, 2, 1]elolléh[2, 3]ace";
        // Asking whether a missing element is defined gives False. Reading an attribute of such an
        // element is an error, which TemplateTest::errorsNameTheLine covers.
        QTest::newRow("indexing")
            << "{{ messages[0]['role'] }} {{ messages[-1].content }} {{ 'héllo'[1] }} {{ messages[5] is defined }}"
            << QByteArray(R"({"messages": [{"role": "system", "content": "a"}, {"role": "user", "content": "b"}]})")
            << "system b é False";
        // The one False near the end comes from "1 is true": that test accepts only the boolean
        // itself, not a number that merely counts as true.
        QTest::newRow("tests")
            << "{{ x is defined }}{{ y is defined }}{{ none is none }}{{ 'a' is string }}{{ 3 is number }}{{ [1] is iterable }}{{ {} is mapping }}{{ 4 is divisibleby 2 }}{{ 3 is odd }}{{ x is not none }}{{ false is false }}{{ 1 is true }}{{ 2 is equalto 2 }}"
            << QByteArray(R"({"x": 1})") << "TrueFalseTrueTrueTrueTrueTrueTrueTrueTrueTrueFalseTrue";
        // A filter binds tighter than +, so '3' | int + 1 is 3 + 1 = 4. With true as its second
        // argument, default also replaces an empty text, which gives "xy".
        QTest::newRow("filters")
            << "{{ '  a b  ' | trim }}|{{ 'ab' | upper }}|{{ [3, 1, 2] | sort | join(',') }}|{{ items | map(attribute='n') | join }}|{{ missing | default('dflt') }}|{{ 'xé' | length }}|{{ [1, 2] | first }}{{ [1, 2] | last }}|{{ 'a-b' | replace('-', '+') }}|{{ items | selectattr('n', 'equalto', 2) | list | length }}|{{ [1, 2, 2] | unique | list }}|{{ 'x' | default('y', true) }}{{ '' | default('y', true) }}|{{ [1, 2] | reverse | list }}|{{ '3' | int + 1 }}|{{ 'hello' | capitalize }}"
            << QByteArray(R"({"items": [{"n": 1}, {"n": 2}]})") << "a b|AB|1,2,3|12|dflt|2|12|a+b|1|[1, 2]|xy|[2, 1]|4|Hello";
        // Of 'A' and 'a', unique keeps the spelling met first. The last batch may be shorter than
        // the others, here [3].
        QTest::newRow("sort and unique ignore case, batch, booleans are numbers")
            << "{{ ['b', 'a', 'C'] | sort | join }}|{{ ['b', 'A', 'a'] | unique | join }}|{{ [1, 2, 3] | batch(2) | list }}|{{ true is number }}"
            << QByteArray("{}") << "abC|bA|[[1, 2], [3]]|True";
        // Both é and < come out unescaped, while quotes and newlines inside a text are escaped as
        // JSON needs.
        QTest::newRow("tojson")
            << "{{ obj | tojson }}|{{ obj | tojson(indent=2) }}|{{ 'é<' | tojson }}"
            << QByteArray(R"({"obj": {"a": null, "b": [1, "x", true], "u": "é\"\n"}})")
            << "{\"a\": null, \"b\": [1, \"x\", true], \"u\": \"é\\\"\\n\"}|{\n  \"a\": null,\n  \"b\": [\n    1,\n    \"x\",\n    true\n  ],\n  \"u\": \"é\\\"\\n\"\n}|\"é<\"";
        // Splitting at ',' keeps the empty piece between two commas, but split() without an
        // argument treats a run of blanks as one separator. The limit in split(' ', 1) counts
        // cuts, so it gives two pieces.
        QTest::newRow("string methods")
            << "{{ 'a,b,,c'.split(',') }}|{{ ' x '.strip() }}|{{ 'xxhixx'.strip('x') }}|{{ 'Hello'.startswith('He') }}{{ 'Hello'.endswith(('x', 'lo')) }}|{{ 'hello world'.title() }}|{{ 'abc'.replace('b', 'B') }}|{{ ' a b  c'.split() }}|{{ 'AbC'.lower() }}|{{ '\\n\\nx\\n'.lstrip('\\n') }}|{{ 'a</think>b'.split('</think>')[-1] }}|{{ 'a b c'.split(' ', 1) }}"
            << QByteArray("{}") << "['a', 'b', '', 'c']|x|hi|TrueTrue|Hello World|aBc|['a', 'b', 'c']|abc|x\n|b|['a', 'b c']";
        // Division and remainder round down as in Python: -7 // 2 is -4 and -7 % 3 is 2. An inline
        // if without an else prints nothing when its condition is false.
        QTest::newRow("operators")
            << "{{ 7 // 2 }}{{ -7 // 2 }}{{ 7 % 3 }}{{ -7 % 3 }}{{ 2 ** 10 }}{{ 1 / 2 }}{{ 'a' ~ 1 }}{{ 'ab' in 'cabd' }}{{ 3 not in [1, 2] }}{{ 'x' if false else 'y' }}{{ 'z' if true }}{{ 'n' if false }}{{ [1] + [2] }}{{ 'ab' * 2 }}{{ not 1 == 2 }}{{ 1 < 2 and 2 <= 2 or false }}"
            << QByteArray("{}") << "3-41210240.5a1TrueTrueyz[1, 2]ababTrueTrue";
        QTest::newRow("typed content parts with images")
            << "{% for m in messages %}{% if m.content is string %}{{ m.content }}{% else %}{% for p in m.content %}{% if p.type == 'image' %}<img>{% else %}{{ p.text }}{% endif %}{% endfor %}{% endif %}{% endfor %}"
            << QByteArray(R"({"messages": [{"role": "user", "content": [{"type": "image"}, {"type": "text", "text": "hi"}]}, {"role": "user", "content": "yo"}]})")
            << "<img>hiyo";
        QTest::newRow("set block and filter block")
            << "{% set s %}in{{ 1 }}{% endset %}[{{ s }}]{% filter upper %}abc{% endfilter %}" << QByteArray("{}") << "[in1]ABC";
        // The dictionary prints in the order it was written. Its get method returns the second
        // argument, 'n', for the missing key z.
        QTest::newRow("dictionaries")
            << "{% set d = {'a': 1, 'b': [2]} %}{{ d.get('a') }}{{ d.get('z', 'n') }}{{ d['b'][0] }}{{ d | length }}{{ 'a' in d }}{{ d.keys() | list }}{{ d }}"
            << QByteArray("{}") << "1n22True['a', 'b']{'a': 1, 'b': [2]}";
        // None prints as a word but an undefined name prints as nothing, and texts get quotes only
        // inside a list.
        QTest::newRow("printing values")
            << "{{ none }}|{{ true }}|{{ 1.0 }}|{{ 2.5 }}|{{ undefined_name }}|{{ ['a', 1] }}" << QByteArray("{}")
            << "None|True|1.0|2.5||['a', 1]";
        // Only the length is compared because the date changes daily: 4 + 1 + 2 + 1 + 2 = 10
        // characters.
        QTest::newRow("strftime_now")
            << "{{ strftime_now('%Y-%m-%d') | length }}" << QByteArray("{}") << "10";
        QTest::newRow("chat variables")
            << "{{ bos_token }}{% for m in messages %}{{ m.role }}{% endfor %}{% if add_generation_prompt %}>{% endif %}{% if enable_thinking is defined and not enable_thinking %}!{% endif %}{{ tools | length }}"
            << QByteArray(R"({"bos_token": "<s>", "messages": [{"role": "user"}], "add_generation_prompt": true, "enable_thinking": false, "tools": [{}]})")
            << "<s>user>!1";
    }
