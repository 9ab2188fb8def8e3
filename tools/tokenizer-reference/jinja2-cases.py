#!/usr/bin/env python3
"""Renders the template cases below with Python's Jinja2, set up as the
transformers library sets it up for chat templates (sandboxed, trim_blocks and
lstrip_blocks on, loop controls, raise_exception, strftime_now, tojson through
json.dumps with ensure_ascii off), and writes what each renders (or that it
fails) to tests/runtime/tokenizer/fixtures/jinja2-cases.json.

Usage: python3 jinja2-cases.py   (needs python3-jinja2; commit the result)
"""

import json
import os
from datetime import datetime

import jinja2
import jinja2.ext
from jinja2.sandbox import ImmutableSandboxedEnvironment

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "tests", "runtime", "tokenizer", "fixtures", "jinja2-cases.json")

# (name, template, context); the context's key order is kept.
CASES = [
    # Undefined values.
    ("attribute of a missing list item", "{{ messages[99].role }}", {"messages": [{"role": "user"}]}),
    ("index of a missing list item", "{{ messages[0]['role'] }}", {"messages": []}),
    ("attribute of an undefined name", "{{ nothing.role }}", {}),
    ("index of an undefined name", "{{ nothing[0] }}", {}),
    ("attribute of a missing key", "{{ d.missing.x }}", {"d": {}}),
    ("attribute of none's attribute", "{{ none.x.y }}", {}),
    ("missing things print empty",
     "[{{ d.missing }}|{{ messages[5] }}|{{ none.x }}|{{ 'abc'.nosuch }}|{{ [1].nosuch }}|{{ nothing }}]",
     {"d": {}, "messages": []}),
    ("missing things are not defined",
     "{{ d.missing is defined }}{{ messages[5] is defined }}{{ messages[5] is undefined }}",
     {"d": {}, "messages": []}),
    ("tests of an undefined value",
     "{{ u is iterable }} {{ u is sequence }} {{ u is mapping }} {{ u is string }} {{ u is callable }} "
     "{{ u is none }} {{ u is number }} {{ u is defined }} {{ u is boolean }} {{ u is lower }}",
     {}),
    ("filters of an undefined value",
     "[{{ u | length }}|{{ u ~ 'a' }}|{{ u == none }}|{{ u | string }}|{{ u | upper }}|{{ u | list }}|{{ u | join }}"
     "|{{ u | first }}|{{ u | default('d') }}|{{ u | sort }}|{{ 'a' in u }}|{{ u | count }}|{{ u | min }}|{{ not u }}]",
     {}),
    ("undefined in a list prints as Undefined", "{{ [u, 1] }}", {}),
    ("tojson of an undefined value", "{{ u | tojson }}", {}),
    ("int of an undefined value", "{{ u | int }}", {}),
    ("round of an undefined value", "{{ u | round }}", {}),
    # round: the binary value, halves to even.
    ("round",
     "{{ 2.675 | round(2) }} {{ 2.5 | round }} {{ 3.5 | round }} {{ -2.5 | round }} {{ 0.125 | round(2) }} "
     "{{ 1234.5 | round(-2) }} {{ 2.675 | round(2, 'floor') }} {{ 2.1 | round(0, 'ceil') }} {{ 5 | round }} "
     "{{ 5 | round(1) }} {{ 1.0005 | round(3) }} {{ 7 | round(-1) }}",
     {}),
    # Case.
    ("title filter", "{{ \"don't stop\" | title }}|{{ 'hello WORLD 1st x2y' | title }}|{{ 'a-b (c) [d' | title }}", {}),
    ("title method", "{{ \"don't stop\".title() }}|{{ 'hello WORLD 1st x2y'.title() }}|{{ s.title() }}",
     {"s": "ǆemal ß 中a ÉCOLE"}),
    ("capitalize", "{{ 'hELLO World' | capitalize }}|{{ s | capitalize }}|{{ 'ǆemal'.capitalize() }}",
     {"s": "ßig"}),
    ("upper and lower", "{{ s | upper }}|{{ s.upper() }}|{{ t | lower }}", {"s": "straße ǆ", "t": "İSTANBUL ΣΑΣ"}),
    ("byte order mark survives case changes",
     "[{{ s | capitalize }}][{{ s | title }}][{{ s.title() }}][{{ s.capitalize() }}][{{ s | upper }}]",
     {"s": "\ufeffhello world"}),
    ("byte order mark at the start of the output", "\ufeff{{ s }}", {"s": "x"}),
    # printf formatting.
    ("format conversions",
     "{{ '%.2f|%5s|%-5s|%03d|%x' | format(3.14159, 'a', 'b', 7, 255) }}", {}),
    ("more format conversions",
     "{{ '%X %o %e %g %G %c %r %% %+d % d %5.1f|%-10.3e|%.3s|%i|%u' | format(255, 8, 12345.678, 0.0001, 1e20, 65, 'a', 5, 5, 3.14159, 1234.5, 'abcdef', 4, 9) }}",
     {}),
    ("format with names", "{{ '%(a)s-%(b)05.1f' | format(a='x', b=2) }}", {}),
    ("format with a star width", "{{ '[%*d]' | format(5, 42) }}", {}),
    ("format of values", "{{ '%s %s %s %d %s' | format(none, true, [1, 'a'], 3.9, 1.0) }}", {}),
    ("modulo operator", "{{ '%s and %s' % ('a', 'b') }}|{{ '%s' % [1, 2] }}|{{ '%s' % ((1, 2),) }}|{{ '%d%%' % 50 }}", {}),
    ("modulo with a dictionary", "{{ '%(x)s' % {'x': 1} }}", {}),
    ("format with too few values", "{{ '%s %s' | format('a') }}", {}),
    ("format with too many values", "{{ '%s' % ('a', 'b') }}", {}),
    ("format of text as a number", "{{ '%d' | format('x') }}", {}),
    # Tuples.
    ("tuples print as tuples", "{{ ('t', 1) }} {{ ('t',) }} {{ () }} {{ [(1, 2)] }} {{ {'k': (1,)} }}", {}),
    ("dictsort and items give tuples",
     "{{ d | dictsort }} {{ d | items | list }} {{ d.items() | list }} {% for p in d.items() %}{{ p }}{% endfor %} "
     "{{ d | dictsort(reverse=true) }} {{ d | dictsort(by='value') }}",
     {"d": {"b": 1, "a": 2}}),
    ("tuples against lists",
     "{{ (1, 2) == [1, 2] }} {{ (1, 2) == (1, 2) }} {{ (1, 2) + (3,) }} {{ (1, 2) | list }} {{ (1, 2) | tojson }} "
     "{{ (1, 2) is sequence }} {{ (1, 2)[1] }} {{ (1, 2, 3)[1:] }} {{ (3, 1, 2) | sort }} {{ [1, 2] in [(1, 2)] }}",
     {}),
    # raw.
    ("raw", "a\n{% raw %}\n{{ x }}{% if %}\n{% endraw %}\nb {%- raw -%}  {{ y }}  {%- endraw -%}  c", {"x": 1}),
    # splitlines.
    ("splitlines", "{{ s.splitlines() }}|{{ 'a\\n\\nb\\n'.splitlines() }}|{{ t.splitlines(true) }}|{{ t.splitlines(keepends=true) }}",
     {"s": "a\nb\r\nc\rd\x0be\x0cf\x1cg\x1dh\x1ei\x85j\u2028k\u2029l", "t": "a\r\nb\n"}),
    # Key order and JSON.
    ("keys keep their order",
     "{{ d | tojson }}|{{ d }}|{% for k in d %}{{ k }}{% endfor %}|{{ d.keys() | list }}",
     {"d": {"zeta": 1, "alpha": {"y": [1, {"b": 2, "a": 3}], "x": None}, "mid": "é"}}),
    ("tools as JSON",
     "{% for t in tools %}{{ t | tojson }}\n{% endfor %}{{ tools[0].function.parameters | tojson(indent=2) }}",
     {"tools": [{"type": "function", "function": {"name": "get_weather", "description": "Weather «now» \u2028 <b>",
                                                     "parameters": {"type": "object", "required": ["city"],
                                                                    "properties": {"unit": {"type": "string"}, "city": {"type": "string"}}}}}]}),
    ("tojson of text", "{{ s | tojson }}", {"s": "é<>&'\"\\/\n\t\u0001\u007f\u2028😀"}),
    ("tojson of numbers", "{{ [1.0, 0.5, 1e20, 1e-7, 123456789012345680000.0, -0.0, 3] | tojson }}", {}),
    ("printed numbers", "{{ 1.0 }} {{ 1e20 }} {{ 1e-7 }} {{ 0.1 + 0.2 }} {{ 1e16 }} {{ 123456789.0 }} {{ 2 ** 0.5 }}", {}),
]


def raise_exception(message):
    raise jinja2.exceptions.TemplateError(message)


def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)


def strftime_now(format):
    return datetime.now().strftime(format)


def environment():
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=[jinja2.ext.loopcontrols])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    return env


def main():
    env = environment()
    out = []
    for name, source, context in CASES:
        case = {"name": name, "source": source, "context": context}
        try:
            case["rendered"] = env.from_string(source).render(**context)
        except Exception as e:  # noqa: BLE001 - any failure is the expected outcome
            case["error"] = type(e).__name__
        out.append(case)
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False, indent=1)
        f.write("\n")
    print(f"{len(out)} cases written to {os.path.relpath(OUT)}")


if __name__ == "__main__":
    main()
