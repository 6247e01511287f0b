#!/usr/bin/env python3
"""The batch planner's rules: files that could reach each other's names
never share a batch, and what a file leaves behind is undone after it."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unity_batches.py")


def plan(files, size=8):
    """Plans the .cpp files of `files` (path -> text, headers beside them in
    inc/) and answers (batches as lists of names, alone as name -> reason,
    batch texts)."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        out, cmake = os.path.join(root, "out"), os.path.join(root, "plan.cmake")
        sources = sorted(os.path.join(root, p) for p in files if p.endswith(".cpp"))
        subprocess.run(
            [sys.executable, TOOL, "--target", "t", "--out", out, "--cmake", cmake, "--size", str(size),
             "--include", os.path.join(root, "inc"), *sources],
            check=True,
        )
        text = open(cmake, encoding="utf-8").read()
        name = lambda p: os.path.relpath(p, root)
        batches = [[name(p) for p in re.findall(r'"([^"]+)"', m)]
                   for m in re.findall(r"set\(QDB_UNITY_MEMBERS_\d+ (.*)\)", text)]
        alone = {name(p): why for p, why in re.findall(r"# alone: (\S+): (.*)", text)}
        bodies = [open(os.path.join(out, f), encoding="utf-8").read()
                  for f in sorted(os.listdir(out)) if f.endswith(".cpp")]
        return batches, alone, bodies


def together(batches, a, b):
    return any(a in x and b in x for x in batches)


class Apart(unittest.TestCase):
    """Pairs of files one batch must not hold."""

    CASES = [
        # Two helpers of one name would overload each other.
        ("same helper", {
            "a.cpp": "namespace q { namespace { int fail(int) { return 1; } } int a() { return fail(1); } }",
            "b.cpp": "namespace q { namespace { int fail(long) { return 2; } } int b() { return fail(1L); } }",
        }),
        # b calls a helper of its header's; a's static one of that name would join the overloads.
        ("static helper against a header's", {
            "inc/h.h": "#pragma once\nnamespace q { int pick(double); }",
            "a.cpp": "namespace q { static int pick(int) { return 1; } int a() { return pick(1); } }",
            "b.cpp": '#include "h.h"\nnamespace q { int b() { return pick(1); } }',
        }),
        # a's header declares what b's own helper is named: b's describe(1)
        # would call describe(int).
        ("own helper against another's header", {
            "inc/a.h": "#pragma once\nnamespace q { int describe(int); }",
            "a.cpp": '#include "a.h"\nnamespace q { int a() { return 1; } }',
            "b.cpp": "namespace q { namespace { int describe(long) { return 2; } } int b() { return describe(1); } }",
        }),
        # b's own type of the name a's header gives one.
        ("own type against another's header", {
            "inc/a.h": "#pragma once\nnamespace q { struct Row { int n; }; }",
            "a.cpp": '#include "a.h"\nnamespace q { int a() { return 1; } }',
            "b.cpp": "namespace q { namespace { struct Row { long n; }; } long b() { return Row{2}.n; } }",
        }),
        # b names a's variable, whatever it means by it.
        ("a name of another file", {
            "a.cpp": "namespace q { namespace { int counter = 1; } int a() { return counter; } }",
            "b.cpp": "namespace q { int b(int counter) { return counter; } }",
        }),
        # a's header declares, in b's namespace, a name b takes from an outer one.
        ("a name hidden by another's header", {
            "inc/a.h": "#pragma once\nnamespace q::x { constexpr int kLimit = 1; }",
            "inc/b.h": "#pragma once\nnamespace q { constexpr int kLimit = 2; }",
            "a.cpp": '#include "a.h"\nnamespace q::x { int a() { return kLimit; } }',
            "b.cpp": '#include "b.h"\nnamespace q::x { int b() { return kLimit; } }',
        }),
        # A function of a's header that b names could be a new overload of b's.
        ("a function of another's header", {
            "inc/a.h": "#pragma once\nnamespace q { int encode(long); }",
            "inc/b.h": "#pragma once\nnamespace q { int encode(double); }",
            "a.cpp": '#include "a.h"\nnamespace q { int a() { return encode(1L); } }',
            "b.cpp": '#include "b.h"\nnamespace q { int b() { return encode(1); } }',
        }),
        # a's template could reach, when instantiated, a function b declares.
        ("a function a template of another's could reach", {
            "a.cpp": "namespace q { template <class T> int a(T t) { return visit(t); } }",
            "b.cpp": "namespace q { struct V {}; static int visit(V) { return 1; } int b() { return visit(V{}); } }",
        }),
        # A header b is the first to include names a's helper.
        ("a helper named in a later header", {
            "inc/h.h": "#pragma once\nnamespace q { struct S { int tally() const; }; }",
            "a.cpp": "namespace q { namespace { int tally() { return 1; } } int a() { return tally(); } }",
            "b.cpp": '#include "h.h"\nnamespace q { int b(const S& s) { return s.tally(); } }',
        }),
    ]

    def test_kept_apart(self):
        for what, files in self.CASES:
            batches, _, _ = plan(files)
            self.assertFalse(together(batches, "a.cpp", "b.cpp"), what)


class Together(unittest.TestCase):
    def test_distinct_helpers_share_a_batch_poisoned_after(self):
        batches, _, bodies = plan({
            "a.cpp": "namespace q { namespace { int helper_a() { return 1; } } int a() { return helper_a(); } }",
            "b.cpp": "namespace q { namespace { int helper_b() { return 2; } } int b() { return helper_b(); } }",
        })
        self.assertEqual(batches, [["a.cpp", "b.cpp"]])
        self.assertRegex(bodies[0], r'#include "[^"]*a\.cpp"\n#pragma GCC poison (a )?helper_a\n#include "[^"]*b\.cpp"')

    def test_a_name_used_as_a_member_only_is_not_poisoned(self):
        batches, _, bodies = plan({
            "inc/h.h": "#pragma once\nnamespace q { struct B { int width; }; int a(); }",
            "a.cpp": '#include "h.h"\n'
                     "namespace q { namespace { int width() { return 1; } } int a() { return width(); } }",
            "b.cpp": '#include "h.h"\nnamespace q { int b(B x) { return x.width; } }',
        })
        self.assertEqual(batches, [["a.cpp", "b.cpp"]])
        self.assertNotIn("poison", bodies[0])

    def test_macros_are_undefined_after_their_file(self):
        _, _, bodies = plan({
            "a.cpp": "#define TWICE(x) ((x) * 2)\nnamespace q { int a() { return TWICE(1); } }",
            "b.cpp": "namespace q { int b() { return 2; } }",
        })
        self.assertRegex(bodies[0], r'a\.cpp"\n(#pragma GCC poison a\n)?#undef TWICE\n#include')

    def test_a_using_directive_comes_last(self):
        batches, _, _ = plan({
            "a.cpp": "namespace q { namespace w {} using namespace w; int a() { return 1; } }",
            "b.cpp": "namespace q { int b() { return 2; } }",
            "c.cpp": "namespace q { int c() { return 3; } }",
        })
        self.assertEqual(batches, [["b.cpp", "c.cpp", "a.cpp"]])


    def test_an_operator_comes_last_unless_it_takes_a_type_of_its_file(self):
        for op, last in [
            ("bool operator==(const Own& x, const Own& y) { return x.v == y.v; }", False),
            ("bool operator==(const Other& x, int y) { return x.v == y; }", True),
        ]:
            batches, _, _ = plan({
                "inc/h.h": "#pragma once\nnamespace q { struct Other { int v; }; }",
                "a.cpp": '#include "h.h"\nnamespace q { namespace { struct Own { int v; }; ' + op + " } }",
                "b.cpp": "namespace q { int b() { return 2; } }",
            })
            self.assertEqual(batches, [["b.cpp", "a.cpp"] if last else ["a.cpp", "b.cpp"]], op)


class Alone(unittest.TestCase):
    CASES = [
        ("#define CONFIG 1\n#include <h.h>\nnamespace q { int a() { return 1; } }",
         "a macro defined before an include"),
        ("#include <missing.h>\nnamespace q { int a() { return 1; } }", "an include not found by the plan: missing.h"),
        ("#define DECLARE(n) int n();\nnamespace q { DECLARE(a) }", "a macro at namespace scope (DECLARE)"),
        ("namespace q { int a() { return 1; } }\n#undef NDEBUG", "an #undef"),
        ("#pragma GCC optimize(\"O3\")\nnamespace q { int a() { return 1; } }", "a #pragma"),
    ]

    def test_compiled_alone(self):
        for text, why in self.CASES:
            batches, alone, _ = plan({"inc/h.h": "#pragma once\n", "a.cpp": text,
                                      "b.cpp": "namespace q { int b() { return 2; } }"})
            self.assertFalse(together(batches, "a.cpp", "b.cpp"), why)
            self.assertIn(why, alone.get("a.cpp", ""), text)


if __name__ == "__main__":
    unittest.main()
