"""The converter's chat-template rendering: set up as transformers sets Jinja up (trim_blocks and
lstrip_blocks), and sandboxed, since the template comes with a download."""
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from convert.chat_template import render  # noqa: E402
from convert.errors import ConvertError  # noqa: E402

USER_AUDIO = {"role": "user", "content": [{"type": "audio", "audio": None}]}
TWO = [USER_AUDIO, {"role": "assistant", "content": "x"}]
CASES = [
    ("trim_blocks and lstrip_blocks", "{% for m in messages %}\n  <{{ m.role }}>\n{% endfor %}\n", {"messages": TWO},
     "  <user>\n  <assistant>\n"),
    ("whitespace marks", "a  {%- if true -%}  b  {%- endif -%}  c {{- ' d ' -}} e", {}, "abc d e"),
    ("loop fields and filters",
     "{% for x in items %}{{ loop.index }}/{{ loop.length }}{% if loop.first %}F{% elif loop.last %}L{% else %}-"
     "{% endif %}{{ x | upper }} {% endfor %}{{ items | join(',') }} {{ items | length }}",
     {"items": ["a", "b", "c"]}, "1/3FA 2/3-B 3/3LC a,b,c 3"),
    ("short circuit skips what would fail",
     "{% if m.content is string and m.content.startswith('<t>') %}T{% else %}N{% endif %}"
     "{{ 'y' if m.content is string else m.content | length }}", {"m": USER_AUDIO}, "N1"),
    ("namespace set across a loop",
     "{% set ns = namespace(n=0, last=none) %}{% for m in messages[::-1] %}{% set ns.n = ns.n + 1 %}"
     "{% if ns.last is none %}{% set ns.last = m.role %}{% endif %}{% endfor %}{{ ns.n }} {{ ns.last }}",
     {"messages": TWO}, "2 assistant"),
    ("undefined names and string methods",
     "[{{ missing }}]{% if missing is not defined %}U{% endif %}{{ ' ab '.strip() ~ 'x:y'.split(':')[-1] }}"
     "{{ 'role' in m }}", {"m": USER_AUDIO}, "[]UabyTrue"),
]


class ChatTemplate(unittest.TestCase):
    def test_renders_as_jinja_does(self):
        for label, template, values, want in CASES:
            with self.subTest(label):
                self.assertEqual(render(template, values), want)

    def test_a_template_that_fails_or_reaches_outside_is_refused(self):
        for template, says in (("{% if true %}open", "endif"), ("{{ raise_exception('no audio') }}", "no audio"),
                               ("{{ ''.__class__.__mro__[1].__subclasses__() }}", "unsafe"),
                               ("{% set x = [] %}{{ x.append(1) }}", "unsafe")):
            with self.subTest(says):
                with self.assertRaises(ConvertError) as e:
                    render(template, {"x": "a"})
                self.assertIn(says, str(e.exception))

    def test_the_bounds_leave_room_for_what_templates_do(self):
        # Up to each bound renders; one past it is refused in one line (test_hostile runs the rest).
        for template, want in (("{{ range(10000) | list | length }}", "10000"),
                               ("{{ ('x' * 65536) | length }}", "65536"),
                               ("{{ ('ab' ~ 'cd') * 2 }}", "abcdabcd"), ("{{ 2 ** 64 }}", str(2 ** 64)),
                               ("{{ '%5d|%-3s' % (42, 'a') }}", "   42|a  "), ("{{ '{:>4}'.format(7) }}", "   7"),
                               ("{{ 'a b' | replace(' ', '--') | center(7) }}", "  a--b ")):
            with self.subTest(template):
                self.assertEqual(render(template, {}), want)
        for template, says in (("{{ range(10001) | list | length }}", "range() of 10001 items"),
                               ("{{ ('x' * 65537) | length }}", "a string of 65537 characters"),
                               ("{{ 'x' | center(65537) }}", "it passes 65537 to a call")):
            with self.subTest(template):
                with self.assertRaises(ConvertError) as e:
                    render(template, {})
                self.assertIn(says, str(e.exception))
                self.assertNotIn("\n", str(e.exception))


if __name__ == "__main__":
    unittest.main()
