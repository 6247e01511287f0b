#!/usr/bin/env python3
"""Plans and writes the batches a library's files are compiled in.

A file spends most of its compile on what it shares with its neighbours: the
same headers parsed and the same templates instantiated again for every
file. A batch is one translation unit that includes a few files in turn and
does that work once.

In a batch a file sees what the files before it left behind, which it does
not see compiled alone: their own names (an anonymous namespace's, `static`
ones, namespace-scope constants, anything declared in the file and in no
header of its), their macros and using-directives, and the headers they
included. A name of its own could then silently bind elsewhere: a
same-named helper of another file becoming an overload of its own, an
unqualified call finding a function of a header it never included. So a file
joins a batch only where no name can cross:
  - a file's own names are poisoned after it (`#pragma GCC poison`): naming
    one anywhere later in the batch is a compile error, never a rebinding.
    The plan puts no file after one whose names it mentions (other than as
    a member, x.name), nor whose names a header it is the first to include,
    or any header macro, mentions;
  - no file's own names are declared in a header another file of its batch
    brought in; no name it uses is declared there as a function, nor as
    anything in a namespace where its own headers do not declare it; no
    function it declares is a name an earlier file of the batch uses (which
    a template of that file could still reach when instantiated);
  - the macros a file defines are undefined after it;
  - a file that leaves behind what cannot be poisoned (a using-directive,
    an explicit specialization, an operator over types not its own) comes
    last in its batch;
  - a file the scanner cannot follow entirely (a construct it does not
    know, a macro at namespace scope, an include it cannot find), or whose
    meaning could depend on what comes before it (a macro defined before an
    include or one a header also defines, an #undef, a #pragma), is
    compiled alone.
Every file's headers are read with each branch of a conditional taken: what
a file may include counts where that is the safer side, what it surely
includes where that is. A batch starts with a few standard headers
(--prelude), those most files include anyway; as with a precompiled header,
what they add (names of std and fmt) is taken to change no file's meaning.

  unity_batches.py --target T --out DIR --cmake FILE [--size N]
                   [--include DIR]... [--system DIR]... [--prelude HEADER]...
                   [KEY:]SOURCE...

writes DIR/T_<n>.cpp for each batch (rewritten only when it changes, so that
an unchanged batch is not compiled again) and FILE, a CMake script setting
QDB_UNITY_BATCHES (the batch files), QDB_UNITY_MEMBERS_<n> (each batch's
files), QDB_UNITY_SINGLE (the files compiled alone, each with its reason in
a comment) and QDB_UNITY_READ (every project file the plan read: a change to
one plans again). --include gives the project's include directories (whose
headers are scanned), --system the others. Only files of one KEY share a
batch (files with compile options of their own). DIR/plan.cache keeps what
the plan read, by file size and time, and DIR/plan.inputs what it read
last: while none of it changes, the plan stands as written.
"""
import argparse
import copy
import json
import os
import pickle
import re
import sys

KEYWORDS = set(
    """alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
    char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
    co_return co_yield decltype default delete do double dynamic_cast else enum explicit export extern
    false float for friend goto if inline int long mutable namespace new noexcept not not_eq nullptr
    operator or or_eq private protected public register reinterpret_cast requires return short signed
    sizeof static static_assert static_cast struct switch template this thread_local throw true try
    typedef typeid typename union unsigned using virtual void volatile wchar_t while xor xor_eq
    __attribute__ __extension__ __int128 __restrict __restrict__ __thread __typeof__ __asm__""".split()
)
# Words that only specify a declaration.
SPECIFIERS = set(
    """const constexpr consteval constinit inline static extern thread_local volatile mutable virtual
    explicit friend typename unsigned signed long short int char bool double float void auto
    char8_t char16_t char32_t wchar_t __int128 __extension__ register""".split()
)
CLASS_KEYS = {"class", "struct", "union", "enum"}
# Words a parenthesized part follows that is no declarator's.
BRACKETED_SPECIFIERS = {"decltype", "alignas", "__attribute__", "noexcept", "__typeof__"}

ID_RE = re.compile(r"[A-Za-z_$][A-Za-z0-9_$]*")
STR_RE = re.compile(r'(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*"')
CHR_RE = re.compile(r"(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)*'")
INCLUDE_RE = re.compile(r'\s*(?:include|include_next)\s*([<"])([^>"]+)[>"]')
TOKEN_RE = re.compile(
    r"""(?P<nl>\n)
    |(?P<ws>[ \t\f\v\r]+)
    |(?P<comment>//[^\n]*|/\*.*?\*/)
    |(?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\ \n]{0,16})\()
    |(?P<str>(?:u8|u|U|L)?(?:"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*')(?:_[A-Za-z0-9_]*)?)
    |(?P<num>\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*)
    |(?P<id>[A-Za-z_$][A-Za-z0-9_$]*)
    |(?P<hash>\#(?!\#))
    |(?P<punct>>>=|<<=|<=>|\.\.\.|->\*|::|->|\+\+|--|<<|>>|<=|>=|==|!=|&&|\|\||\+=|-=|\*=|/=|%=|&=|\|=|\^=
       |\.\*|\#\#|[{}\[\]();:,.?~!+\-*/%^&|=<>])
    |(?P<other>.)""",
    re.X | re.S,
)
MACRO_RE = re.compile(r"_*[A-Z][A-Z0-9_]*")
DIRECTIVE_END_RE = re.compile(r"(?:[^\n/]|/(?![/*]))*")
# A header is only searched for words, includes and macros: its comments and
# literals go (an include's own "name" is kept, being matched first).
STRIP_RE = re.compile(
    r"""(^[ \t]*\#[ \t]*include(?:_next)?[ \t]*"[^"\n]*")|//[^\n]*|/\*.*?\*/
    |(?:u8|u|U|L)?R"([^()\\ \n]{0,16})\(.*?\)\2"|(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'""",
    re.S | re.M | re.X,
)
DIRECTIVE_RE = re.compile(r"^[ \t]*\#[ \t]*(include|include_next|define|if|ifdef|ifndef|endif)\b([^\n]*)", re.M)


class Unsupported(Exception):
    """A construct the scanner does not follow."""


def strip_literals(s):
    return CHR_RE.sub(" ", STR_RE.sub(" ", s))


def tokenize(text):
    """The code tokens of a file, each (kind, text) with kind id, num, str or
    punct, and its directives, each (position, name, rest, identifiers) with
    position the number of code tokens before it."""
    text = text.replace("\\\n", "")
    tokens, directives = [], []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        m = TOKEN_RE.match(text, i)
        kind = m.lastgroup
        i = m.end()
        if kind == "nl":
            line_start = True
        elif kind in ("ws", "comment"):
            pass
        elif kind == "hash" and line_start:
            # To the end of the line, without its comments (a block comment
            # may carry it over a line break).
            parts = []
            while i < n and text[i] != "\n":
                e = DIRECTIVE_END_RE.match(text, i).end()
                parts.append(text[i:e])
                i = e
                if text.startswith("//", i):
                    e = text.find("\n", i)
                    i = n if e < 0 else e
                elif text.startswith("/*", i):
                    e = text.find("*/", i + 2)
                    i = n if e < 0 else e + 2
                    parts.append(" ")
            body = "".join(parts).strip()
            name = ID_RE.match(body)
            name = name.group(0) if name else ""
            rest = body[len(name) :]
            directives.append((len(tokens), name, rest, set(ID_RE.findall(strip_literals(rest)))))
        else:
            line_start = False
            if kind == "raw":
                end = text.find(")" + m.group("delim") + '"', i)
                if end < 0:
                    raise Unsupported("an unterminated raw string")
                i = end + len(m.group("delim")) + 2
                tokens.append(("str", ""))
            elif kind == "str":
                tokens.append(("str", ""))
            elif kind in ("hash", "other"):
                tokens.append(("punct", m.group(0)))
            else:
                tokens.append((kind, m.group(0)))
    return tokens, directives


CLOSE = {"(": ")", "[": "]", "{": "}"}


class Group:
    """A bracketed part of a declaration, kept whole: ( ), [ ] or { }."""

    def __init__(self, bracket, inner):
        self.bracket = bracket
        self.inner = inner  # the (kind, text) tokens inside

    def __eq__(self, other):
        return isinstance(other, Group) and other.bracket == self.bracket

    def __hash__(self):
        return hash(self.bracket)


PARENS, SQUARE, BRACES = Group("(", []), Group("[", []), Group("{", [])


def group_end(tokens, i):
    """The index after the bracket group opening at tokens[i]."""
    depth = 0
    for j in range(i, len(tokens)):
        kind, t = tokens[j]
        if kind != "punct":
            continue
        if t in CLOSE:
            depth += 1
        elif t in (")", "]", "}"):
            depth -= 1
            if depth == 0:
                return j + 1
    raise Unsupported("an unbalanced bracket")


def angles_end(items, i):
    """The index after a template argument list opening at items[i] ('<')."""
    depth = 0
    for j in range(i, len(items)):
        t = items[j]
        if t == "<":
            depth += 1
        elif t == ">":
            depth -= 1
        elif t == ">>":
            depth -= 2
        elif t in (";", BRACES):
            break
        if depth == 0:
            return j + 1
        if depth < 0:
            break
    raise Unsupported("a template argument list the scanner cannot follow")


def is_id(item):
    return isinstance(item, str) and ID_RE.fullmatch(item) is not None and item not in KEYWORDS


class Declarations:
    """The names a file declares at namespace scope.

    Each is (namespace, name, kind, local): namespace the tuple of the
    named namespaces around it (an anonymous one adds nothing: its names are
    its parent's to lookup); kind True for a function, "unchecked" for a
    template or inline one, "namespace" for a namespace, False for anything
    else; local when it has internal linkage or declares what is defined
    elsewhere. Raises Unsupported where the file is not followed entirely;
    notes in `tail` what it leaves behind that cannot be poisoned.
    """

    def __init__(self, tokens, macros):
        self.found = []
        self.tail = []
        self.macros = macros  # macro names: one at namespace scope may declare anything
        self.walk(tokens)

    def walk(self, tokens):
        stack = []  # (name parts, anonymous) of each open namespace
        decl = []
        operators = []  # (namespace, anonymous, the words of its parameters)
        i, n = 0, len(tokens)
        while i < n:
            kind, t = tokens[i]
            word = t if kind != "str" else '""'
            ns = tuple(p for parts, _ in stack for p in parts)
            anonymous = any(a for _, a in stack)
            if kind == "punct" and t == "}" and not decl:
                if not stack:
                    raise Unsupported("a '}' closing nothing")
                stack.pop()
                i += 1
                continue
            if kind == "punct" and t == ";":
                if decl:
                    self.declaration(decl, ns, anonymous)
                decl = []
                i += 1
                continue
            if kind == "punct" and t in ("(", "["):
                j = group_end(tokens, i)
                decl.append(Group(t, tokens[i + 1 : j - 1]))
                i = j
                continue
            if kind == "punct" and t == "{":
                if "namespace" in decl[:2]:
                    names = decl[decl.index("namespace") + 1 :]
                    if any(not (is_id(w) or w == "::") for w in names) or decl[:1] not in (["namespace"], ["inline"]):
                        raise Unsupported("a namespace head the scanner cannot follow")
                    parts = tuple(w for w in names if w != "::")
                    for k in range(len(parts)):
                        # Every file opening it opens the same namespace.
                        self.found.append((ns + parts[:k], parts[k], "namespace", False))
                    stack.append((parts, not parts))
                    decl = []
                    i += 1
                    continue
                if decl == ["extern", '""']:
                    stack.append(((), False))
                    decl = []
                    i += 1
                    continue
                j = group_end(tokens, i)
                body = Group("{", tokens[i + 1 : j - 1])
                i = j
                if self.opens_function_body(decl):
                    decl.append(body)
                    self.declaration(decl, ns, anonymous)
                    decl = []
                    continue
                head = self.class_head(decl)
                if head is not None and head[0] == "enum" and "=" not in decl:
                    self.enumerators(head, body, ns, anonymous)
                decl.append(body)
                continue
            if word == "operator":
                j = i + 1
                if tokens[j : j + 2] in ([("punct", "("), ("punct", ")")], [("punct", "["), ("punct", "]")]):
                    j += 2
                while j < n and tokens[j] != ("punct", "("):
                    j += 1
                if decl[-1:] != ["::"] and j < n:
                    params = {t for k, t in tokens[j : group_end(tokens, j)] if k == "id"}
                    operators.append((ns, anonymous, params))
                decl.append("operator")
                i = j
                continue
            if word in self.macros and "=" not in decl:
                raise Unsupported(f"a macro at namespace scope ({word})")
            decl.append(word)
            i += 1
        if decl:
            raise Unsupported("a declaration left open at the end")
        if stack:
            raise Unsupported("a namespace left open at the end")
        # An operator taking a type of the file's own applies to that type's
        # values, which no other file holds without the file's types; which
        # expressions any other operator could take over is not for the
        # scanner to tell.
        own_types = {name for _, name, kind, _ in self.found if kind is False}
        for ns, anonymous, params in operators:
            if not params & own_types:
                self.tail.append("an operator at namespace scope")
                self.found.append((ns, "operator", True, anonymous))

    @staticmethod
    def strip_prefix(decl):
        """The declaration without its template heads and attributes, and whether
        a head was an explicit specialization's (template <>); None for an
        explicit instantiation."""
        d = list(decl)
        special = False
        while d:
            if d[0] == "template":
                if d[1:2] != ["<"]:
                    return None, False
                if d[2:3] == [">"]:
                    special = True
                d = d[angles_end(d, 1) :]
                if d[:1] == ["requires"]:
                    d = d[Declarations.constraint_end(d, 1) :]
                continue
            if d[0] == SQUARE and d[0].inner[:1] == [("punct", "[")]:
                d = d[1:]
                continue
            if d[0] in ("alignas", "__attribute__") and d[1:2] == [PARENS]:
                d = d[2:]
                continue
            break
        return d, special

    @staticmethod
    def constraint_end(d, i):
        """The index after the constraint of a requires-clause starting at d[i]
        (the end, while the declaration is still being read)."""
        while i < len(d):
            while d[i : i + 1] == ["!"]:
                i += 1
            if d[i : i + 1] == ["requires"]:
                i += 1
                if d[i : i + 1] == [PARENS]:
                    i += 1
                if i == len(d):
                    return i
                if d[i] != BRACES:
                    raise Unsupported("a requires-clause the scanner cannot follow")
                i += 1
            elif d[i : i + 1] == [PARENS]:
                i += 1
            elif i < len(d) and (is_id(d[i]) or d[i] == "::"):
                while i < len(d) and (is_id(d[i]) or d[i] == "::"):
                    i += 1
                if d[i : i + 1] == ["<"]:
                    i = angles_end(d, i)
            else:
                raise Unsupported("a requires-clause the scanner cannot follow")
            if d[i : i + 1] in (["&&"], ["||"]):
                i += 1
                continue
            return i
        return i

    def class_head(self, decl):
        """The declaration from its class key on, when it declares a class or an
        enumeration (not a function returning one)."""
        d, _ = self.strip_prefix(decl)
        if not d:
            return None
        while d and d[0] in ("typedef", "const", "constexpr", "static", "inline", "extern"):
            d = d[1:]
        if not d or d[0] not in CLASS_KEYS:
            return None
        body = d.index(BRACES) if BRACES in d else len(d)
        i = 1
        while i < body and (d[i] in (SQUARE, PARENS) or d[i] in ("class", "struct", "alignas", "__attribute__")):
            i += 1
        while i < body and (is_id(d[i]) or d[i] == "::"):
            i += 1
        if i < body and d[i] == "<":
            i = angles_end(d, i)
        if i < body and d[i] == PARENS:
            return None  # struct S make();
        return d

    def opens_function_body(self, decl):
        """Whether a '{' after these items opens a function's body (rather than
        a class's, an enumeration's or an initializer)."""
        if "=" in decl or PARENS not in decl or self.class_head(decl) is not None:
            return False
        # In a constructor's initializer list, x_{...} comes before the body.
        if ":" in decl[decl.index(PARENS) :] and (is_id(decl[-1]) or decl[-1] == ">"):
            return False
        return True

    def enumerators(self, head, body, ns, anonymous):
        if head[1:2] in (["class"], ["struct"]):
            return
        expect, depth = True, 0
        for kind, t in body.inner:
            if kind == "punct" and t in CLOSE:
                depth += 1
            elif kind == "punct" and t in (")", "]", "}"):
                depth -= 1
            elif depth == 0 and kind == "punct" and t == ",":
                expect = True
            elif depth == 0 and expect:
                if kind == "id":
                    self.found.append((ns, t, False, anonymous))
                expect = False

    def declaration(self, decl, ns, anonymous):
        d, special = self.strip_prefix(decl)
        if not d:
            return
        templated = decl[:1] == ["template"]
        if special:
            self.tail.append("an explicit specialization")
            return
        if d[0] == "static_assert":
            return
        if d[:2] == ["extern", '""']:
            d = d[2:]
        if d[0] == "using":
            if d[1:2] == ["namespace"]:
                self.tail.append("a using-directive")
            elif d[1:2] == ["enum"]:
                self.tail.append("a using-enum-declaration")
            elif "=" in d:
                if not is_id(d[1]):
                    raise Unsupported("an alias declaration the scanner cannot follow")
                self.found.append((ns, d[1], False, anonymous))
            else:
                if not is_id(d[-1]):
                    raise Unsupported("a using-declaration the scanner cannot follow")
                self.found.append((ns, d[-1], False, True))
            return
        if d[0] == "namespace":
            if len(d) >= 3 and is_id(d[1]) and d[2] == "=":
                self.found.append((ns, d[1], False, True))
                return
            raise Unsupported("a namespace declaration the scanner cannot follow")
        if d[0] == "typedef":
            if PARENS in d or BRACES in d or not is_id(d[-1]):
                raise Unsupported("a typedef the scanner cannot follow")
            self.found.append((ns, d[-1], False, anonymous))
            return
        head = self.class_head(d)
        if head is not None:
            self.class_declaration(head, d, ns, anonymous)
            return
        self.declarators(d, ns, anonymous, templated)

    def class_declaration(self, head, d, ns, anonymous):
        i = 2 if head[0] == "enum" and head[1:2] in (["class"], ["struct"]) else 1
        while i < len(head) and (head[i] in (SQUARE, PARENS) or head[i] in ("alignas", "__attribute__")):
            i += 1
        name = head[i] if i < len(head) and is_id(head[i]) else None
        if name and head[i + 1 : i + 2] == ["::"]:
            name = None  # a nested class defined outside its enclosing one
        elif name and head[i + 1 : i + 2] == ["<"]:
            self.tail.append("a partial specialization")
            name = None
        if name:
            self.found.append((ns, name, False, anonymous))
        if BRACES in head:
            rest = head[head.index(BRACES) + 1 :]
            if rest:
                # struct S { ... } s, t;  declares variables too.
                specs = [w for w in d[: d.index(head[0])] if w in SPECIFIERS]
                self.declarators(specs + ["S"] + rest, ns, anonymous)
        elif name is None and head[i + 1 : i + 2] != ["::"]:
            raise Unsupported("a class declaration the scanner cannot follow")

    def declarators(self, d, ns, anonymous, templated=False):
        if PARENS in d and ":" in d[d.index(PARENS) :]:
            # A constructor's initializer list names members, not declarations.
            d = d[: d.index(":", d.index(PARENS))] + [BRACES]
        specifiers = set()
        for k, part in enumerate(self.split_declarators(d)):
            name, qualified, function = self.declarator_id(part, k == 0, specifiers)
            if qualified or name == "operator":
                continue  # an operator is noted once its file is read
            local = anonymous or "static" in specifiers
            if not function and specifiers & {"const", "constexpr"} and not specifiers & {"extern", "inline"}:
                local = True  # a namespace-scope constant has internal linkage
            if "extern" in specifiers and "=" not in part or function and BRACES not in part and "=" not in part:
                # A declaration of what is defined elsewhere, given where no
                # header says so: the file's own.
                local = True
            if function and (templated or specifiers & {"inline", "constexpr", "consteval"}):
                # A function GCC's -Wmissing-declarations does not check.
                function = "unchecked"
            self.found.append((ns, name, function, local))

    @staticmethod
    def split_declarators(d):
        """A declaration's declarators, split at commas outside template lists;
        the first keeps the specifiers."""
        parts, cur, i = [], [], 0
        initializer = False
        while i < len(d):
            t = d[i]
            if t == "=":
                initializer = True
            elif t == "," and (initializer or "<" not in cur):
                parts.append(cur)
                cur, initializer = [], False
                i += 1
                continue
            elif t == "<" and cur and (not initializer or is_id(cur[-1])):
                # In an initializer a '<' after a name may open a template
                # list or compare; a list that does not close is a comparison.
                try:
                    j = angles_end(d, i)
                except Unsupported:
                    if not initializer:
                        raise
                    j = i + 1
                cur.extend(d[i:j])
                i = j
                continue
            cur.append(t)
            i += 1
        parts.append(cur)
        return parts

    @staticmethod
    def declarator_id(part, first, specifiers):
        """The name a declarator declares, whether it is qualified, and whether
        it declares a function."""
        i = 0
        while i < len(part):
            t = part[i]
            if t in BRACKETED_SPECIFIERS and part[i + 1 : i + 2] == [PARENS]:
                i += 2
                continue
            if t == SQUARE and t.inner[:1] == [("punct", "[")]:
                i += 1
                continue
            if t == "<":
                i = angles_end(part, i)
                continue
            if t in (PARENS, SQUARE, BRACES, "=", ":", ";"):
                break
            if first and t in SPECIFIERS:
                specifiers.add(t)
            i += 1
        name = part[i - 1] if i > 0 else None
        if name == "operator":
            return name, i >= 2 and part[i - 2] == "::", True
        if name == "~" or i >= 2 and part[i - 2] == "~":
            return None, True, True
        if not is_id(name):
            raise Unsupported("a declarator the scanner cannot follow")
        qualified = i >= 2 and part[i - 2] == "::"
        function = i < len(part) and part[i] == PARENS
        return name, qualified, function


class Source:
    """What one source file of the library is, for the plan."""

    def __init__(self, path):
        self.path = path
        self.ids = set()  # every word of the file, its directives' included
        self.reach = set()  # the words used other than as a member (x.name, p->name)
        self.macros = set()  # the macros it defines
        self.found = []  # its namespace-scope declarations, as Declarations has them
        self.tail = []  # reasons it comes last in its batch
        self.single = []  # reasons it is compiled alone
        self.scanned_with = None  # the macros it uses, when its declarations were scanned
        self.unfollowed = None  # why its declarations could not be followed
        self.local = set()  # the names poisoned after it, once the plan has its headers
        self.functions = set()

    def text(self):
        return open(self.path, encoding="utf-8").read()

    def read(self):
        try:
            tokens, directives = tokenize(self.text())
        except Unsupported as e:
            self.single.append(str(e))
            return
        self.ids = {t for k, t in tokens if k == "id"}
        self.reach = {t for (k, t), (_, b) in zip(tokens, [("", "")] + tokens) if k == "id" and b not in (".", "->")}
        last_include = -1
        for pos, name, rest, ids in directives:
            self.ids |= ids
            self.reach |= ids
            if name in ("include", "include_next"):
                if not INCLUDE_RE.match(name + rest):
                    self.single.append("a computed include")
                last_include = pos
                depth = 0
                for kind, t in tokens[:pos]:
                    if kind == "punct" and t in ("(", "["):
                        depth += 1
                    elif kind == "punct" and t in (")", "]"):
                        depth -= 1
                if depth:
                    self.single.append("an include inside a declaration")
        for pos, name, rest, ids in directives:
            if name == "define":
                macro = ID_RE.match(rest.strip())
                if macro:
                    self.macros.add(macro.group(0))
                if pos <= last_include:
                    self.single.append("a macro defined before an include")
            elif name == "undef":
                self.single.append("an #undef")
            elif name == "pragma" and rest.split()[:1] != ["once"]:
                self.single.append("a #pragma")

    def declare(self, macros):
        """Scans the declarations, given every macro the file can see (those
        it uses decide: one at namespace scope may declare anything)."""
        used = frozenset((macros | self.macros) & self.ids)
        if self.scanned_with == used:
            return
        self.scanned_with = used
        self.found, self.tail, self.unfollowed = [], [], None
        try:
            d = Declarations(tokenize(self.text())[0], used)
        except Unsupported as e:
            self.unfollowed = str(e)
        else:
            self.found, self.tail = d.found, d.tail


class Headers:
    """The headers the library's files include: their words, includes, macros
    and declarations, kept between plans by file size and time."""

    def __init__(self, include_dirs, system_dirs):
        self.include_dirs = include_dirs
        self.system_dirs = system_dirs
        self.project_roots = tuple(d + os.sep for d in include_dirs)
        self.texts = {}  # path -> (words, includes, macros, words of the macros)
        self.decls = {}  # path -> its Declarations' found, or None
        self.sources = {}  # path -> Source, before its declarations are scanned
        self.resolved = {}
        self.edge_cache = {}
        self.closures = {}
        self.missing = {}  # file -> the includes of it not found
        self.project_macros = set()
        self.read = set()

    TABLES = ("texts", "decls", "sources")

    def load(self, path):
        try:
            with open(path, "rb") as f:
                stored = pickle.load(f)
        except (OSError, EOFError, pickle.PickleError, AttributeError, ValueError, TypeError):
            return
        if stored.get("tool") != self.stamp(__file__):
            return  # what it keeps is what another version of the plan read
        for kind in self.TABLES:
            table = getattr(self, kind)
            for p, (stamp, value) in stored.get(kind, {}).items():
                if self.stamp(p) == stamp:
                    if kind == "sources":
                        s = Source(p)
                        s.__dict__.update(value)
                        value = s
                    table[p] = value
                    self.read.add(p)

    def save(self, path):
        stored = {"tool": self.stamp(__file__)}
        for kind in self.TABLES:
            stored[kind] = {
                p: (self.stamp(p), vars(v) if kind == "sources" else v) for p, v in getattr(self, kind).items()
            }
        with open(path + ".tmp", "wb") as f:
            pickle.dump(stored, f)
        os.replace(path + ".tmp", path)

    @staticmethod
    def stamp(path):
        try:
            st = os.stat(path)
        except OSError:
            return None
        return (st.st_mtime_ns, st.st_size)

    def in_project(self, path):
        return path.startswith(self.project_roots)

    def source(self, path):
        if path not in self.sources:
            s = Source(path)
            s.read()
            self.sources[path] = s
            self.read.add(path)
        return self.sources[path]

    def text(self, path):
        """A header's words, includes (kind, name, is include_next, under a
        condition), macros and the words its macros expand to."""
        if path not in self.texts:
            try:
                text = open(path, encoding="utf-8", errors="replace").read()
            except OSError:
                text = ""
            self.read.add(path)
            text = STRIP_RE.sub(lambda m: m.group(1) or " ", text.replace("\\\n", ""))
            includes, macros, macro_ids = [], set(), set()
            depth = 0
            for m in DIRECTIVE_RE.finditer(text):
                name, rest = m.group(1), m.group(2)
                if name in ("if", "ifdef", "ifndef"):
                    depth += 1
                elif name == "endif":
                    depth -= 1
                elif name == "define":
                    macro = ID_RE.match(rest.strip())
                    if macro:
                        macro_ids |= set(ID_RE.findall(rest))
                        body = rest.strip()[macro.end() :]
                        # An object-like macro standing for specifiers and
                        # attributes ([[gnu::always_inline]] inline) declares
                        # nothing.
                        words = ID_RE.findall(re.sub(r"\[\[.*?\]\]", " ", body))
                        if body[:1] == "(" or not set(words) <= SPECIFIERS:
                            macros.add(macro.group(0))
                else:
                    inc = INCLUDE_RE.match(name + rest)
                    if inc:
                        kind = "sys" if inc.group(1) == "<" else "quote"
                        includes.append((kind, inc.group(2), name == "include_next", depth > 0))
            self.texts[path] = (set(ID_RE.findall(text)), includes, macros, macro_ids)
        return self.texts[path]

    def words(self, path):
        return self.text(path)[0]

    def declared(self, path):
        """A project header's namespace-scope declarations, or None where the
        scanner cannot tell (then any of its words may be one)."""
        if not self.in_project(path):
            return None
        used = frozenset(self.project_macros & self.words(path))
        if path not in self.decls or self.decls[path][0] != used:
            found = None
            try:
                tokens, _ = tokenize(open(path, encoding="utf-8", errors="replace").read())
                found = Declarations(tokens, used).found
            except (OSError, Unsupported):
                pass
            self.decls[path] = (used, found)
        return self.decls[path][1]

    def resolve(self, kind, name, from_dir, after=None):
        key = (kind, name, from_dir if kind == "quote" else None, after)
        if key not in self.resolved:
            dirs = ([from_dir] if kind == "quote" else []) + self.include_dirs + self.system_dirs
            if after is not None:
                dirs = dirs[dirs.index(after) + 1 :] if after in dirs else []
            self.resolved[key] = (None, None)
            for d in dirs:
                p = os.path.normpath(os.path.join(d, name))
                if os.path.isfile(p):
                    self.resolved[key] = (p, d)
                    break
        return self.resolved[key]

    def edges(self, path, found_in):
        """The headers a file includes, each with the directory it was found in
        and whether it is included under a condition."""
        key = (path, found_in)
        if key not in self.edge_cache:
            out = []
            for kind, name, is_next, conditional in self.text(path)[1]:
                q, d = self.resolve(kind, name, os.path.dirname(path), found_in if is_next else None)
                if q:
                    out.append((q, d, conditional))
                elif not conditional or self.in_project(path) or path in self.sources:
                    self.missing.setdefault(path, []).append(name)
            self.edge_cache[key] = out
        return self.edge_cache[key]

    def closure(self, path, surely=False):
        """Every header a file may include, directly or through others, each
        branch of a conditional taken; or, surely, those it includes whatever
        the conditions."""
        key = (path, surely)
        if key not in self.closures:
            seen, todo = set(), [(path, None)]
            while todo:
                p, found_in = todo.pop()
                for q, d, conditional in self.edges(p, found_in):
                    if q not in seen and not (surely and conditional):
                        seen.add(q)
                        todo.append((q, d))
            seen.discard(path)
            self.closures[key] = frozenset(seen)
        return self.closures[key]


class Batch:
    def __init__(self, headers, prelude, prelude_may):
        self.headers = headers
        self.files = []
        self.may = set(prelude_may)  # the headers it may include
        self.surely = set(prelude)  # the headers it includes whatever the conditions
        self.local = set()  # its files' own names
        self.reach = set()  # the words its files use other than as members
        self.closed = False  # by a file that must come last

    def add(self, f, sources):
        self.files.append(f)
        self.may |= self.headers.closure(f)
        self.surely |= self.headers.closure(f, surely=True)
        self.local |= sources[f].local
        self.reach |= sources[f].reach


class Planner:
    def __init__(self, args):
        self.args = args
        self.headers = Headers(args.include, args.system)
        os.makedirs(args.out, exist_ok=True)
        self.cache = os.path.join(args.out, "plan.cache")
        self.headers.load(self.cache)
        h = self.headers
        # The prelude's headers come first in every batch.
        self.prelude, self.prelude_may = set(), set()
        for name in args.prelude:
            path, _ = h.resolve("sys", name, None)
            if path is None:
                sys.exit(f"unity_batches.py: the prelude's {name} is not found")
            self.prelude |= h.closure(path, surely=True) | {path}
            self.prelude_may |= h.closure(path) | {path}
        # A header macro may expand to any of its words in a later file; one
        # at namespace scope may declare anything.
        self.macro_ids, h.project_macros = set(), set()
        visible = {}
        for src in args.sources:
            visible[src] = set()
            for header in h.closure(src):
                _, _, defined, expands = h.text(header)
                visible[src] |= defined
                if h.in_project(header):
                    self.macro_ids |= expands
                    h.project_macros |= defined
        self.sources = {}
        for src in args.sources:
            # The project's macros, and the capitalised ones of system
            # headers (a system header's lower-case macros, bool or stat, are
            # its C or large-file forms, not the names of C++ code).
            h.source(src).declare({m for m in visible[src] if m in h.project_macros or MACRO_RE.fullmatch(m)})
            self.sources[src] = s = copy.deepcopy(h.source(src))
            macros = visible[src]
            if s.unfollowed:
                s.single.append(s.unfollowed)
            if s.macros & macros:
                s.single.append("a macro a header defines too")
            for header in [src, *h.closure(src)]:
                for name in h.missing.get(header, [])[:1]:
                    s.single.append(f"an include not found by the plan: {name}")
            self.own_names(src, s, macros)
        # What its headers surely declare, for each file: (namespace, name).
        self.known = {}

    def own_names(self, src, s, macros):
        """The names poisoned after a file: all it declares but what is a
        header's of its, defined here."""
        public = set()
        for header in self.headers.closure(src):
            found = self.headers.declared(header)
            if found is not None:
                public |= {(ns, name) for ns, name, _, _ in found}
        s.local = {
            name for ns, name, kind, local in s.found if kind != "namespace" and (local or (ns, name) not in public)
        }
        s.local -= macros | s.macros | KEYWORDS
        s.functions = {name for _, name, function, _ in s.found if function in (True, "unchecked")}

    def known_to(self, f):
        if f not in self.known:
            k = {(ns, name) for ns, name, _, _ in self.sources[f].found}
            for header in self.headers.closure(f, surely=True):
                found = self.headers.declared(header)
                if found is not None:
                    k |= {(ns, name) for ns, name, _, _ in found}
            self.known[f] = k
        return self.known[f]

    def clashes(self, batch, f, every=False):
        """The names by which f and the batch's files could reach what is not
        theirs; the first found, unless every."""
        h, s = self.headers, self.sources[f]
        found = set()

        def done():
            return found and not every

        # The batch's own names, in f or in a header f is the first to include.
        found |= batch.local & (s.reach | self.macro_ids)
        for header in h.closure(f) - batch.surely:
            if done():
                return found
            found |= batch.local & h.words(header)
        # f's functions, which a template of the batch could reach.
        found |= s.functions & batch.reach
        if done():
            return found
        # What the batch's headers and files declare that f would not see alone.
        # The batch's files declare the rest of their own names, poisoned,
        # and define what a header declares first (-Wmissing-declarations
        # holds them to it), but for templates and inline functions.
        extra = [m for m in batch.files] + sorted(batch.may - self.prelude_may - h.closure(f, surely=True))
        known = None
        for header in extra:
            if done():
                return found
            if header in self.sources:
                decls = [d for d in self.sources[header].found if d[2] == "unchecked" and not d[3]]
            else:
                decls = h.declared(header)
            if decls is None:
                found |= (s.local | s.reach) & h.words(header) if h.in_project(header) else s.local & h.words(header)
                continue
            for ns, name, function, _ in decls:
                if name == "operator":
                    # Which of f's expressions it could take over is not for
                    # the scanner to tell.
                    found.add("operator")
                elif name in s.local:
                    found.add(name)
                elif name in s.reach:
                    if known is None:
                        known = self.known_to(f)
                    if function in (True, "unchecked") or (ns, name) not in known:
                        found.add(name)
        return found

    def plan(self):
        """Batches, each a list of files, and the files compiled alone with why."""
        groups = {}
        for src in self.args.sources:
            groups.setdefault(self.args.keys.get(src, ""), []).append(src)
        batches, alone = [], {}
        for key in sorted(groups):
            members = [f for f in groups[key] if not self.sources[f].single]
            for f in groups[key]:
                if self.sources[f].single:
                    alone[f] = "; ".join(dict.fromkeys(self.sources[f].single))
            group = []
            # In path order, so that a batch's files share their headers, each
            # file joins one of the last few batches that has room and with
            # which it clashes in nothing. Then the files that must come last,
            # each closing a batch (allowed one beyond the size), one of their
            # own folder first.
            for f in members:
                if self.sources[f].tail:
                    continue
                for b in group[-self.args.window :]:
                    if len(b.files) < self.args.size and not self.clashes(b, f):
                        break
                else:
                    b = Batch(self.headers, self.prelude, self.prelude_may)
                    group.append(b)
                b.add(f, self.sources)
            for f in members:
                if not self.sources[f].tail:
                    continue
                here = os.path.dirname(f)
                for b in sorted(group, key=lambda b: os.path.dirname(b.files[0]) != here):
                    if not b.closed and not self.clashes(b, f):
                        break
                else:
                    b = Batch(self.headers, self.prelude, self.prelude_may)
                    group.append(b)
                b.add(f, self.sources)
                b.closed = True
            for b in group:
                if len(b.files) == 1:
                    f = b.files[0]
                    near = [c for c in group if c is not b and os.path.dirname(c.files[0]) == os.path.dirname(f)]
                    names = sorted(set().union(*(self.clashes(c, f, every=True) for c in near)))
                    if names:
                        alone[f] = "shares names with its folder's batches: " + " ".join(names[:12])
                    elif self.sources[f].tail:
                        alone[f] = "leaves behind " + "; ".join(dict.fromkeys(self.sources[f].tail))
                    else:
                        alone[f] = "no batch with room"
                else:
                    batches.append(b.files)
        batches.sort()
        return batches, alone

    def write(self, batches, alone):
        args = self.args
        self.headers.save(self.cache)
        written = []
        for k, b in enumerate(batches):
            out = os.path.join(args.out, f"{args.target}_{k}.cpp")
            lines = [f"// A batch of {args.target}'s files, written by tools/unity_batches.py: do not edit."]
            lines += [f"#include <{name}>" for name in args.prelude]
            for j, m in enumerate(b):
                # Relative, so that the batch reads the same in every checkout.
                lines.append(f'#include "{os.path.relpath(m, args.out)}"')
                if j + 1 == len(b):
                    break
                # A later file may name one of these only as a member (x.name).
                later = set().union(*(self.sources[f].ids for f in b[j + 1 :]))
                names = sorted(self.sources[m].local - later)
                for c in range(0, len(names), 8):
                    lines.append("#pragma GCC poison " + " ".join(names[c : c + 8]))
                for macro in sorted(self.sources[m].macros):
                    lines.append(f"#undef {macro}")
            write_if_changed(out, "\n".join(lines) + "\n")
            written.append(out)
        for stale in os.listdir(args.out):
            p = os.path.join(args.out, stale)
            if stale.startswith(args.target + "_") and stale.endswith(".cpp") and p not in written:
                os.remove(p)

        def cmake_list(items):
            return " ".join(f'"{x}"' for x in items)

        lines = [f"# {args.target}'s batches, planned by tools/unity_batches.py."]
        lines.append(f"set(QDB_UNITY_BATCHES {cmake_list(written)})")
        for k, b in enumerate(batches):
            lines.append(f"set(QDB_UNITY_MEMBERS_{k} {cmake_list(b)})")
            for m in b:
                if self.sources[m].tail:
                    why = "; ".join(dict.fromkeys(self.sources[m].tail))
                    lines.append(f"# last of its batch: {m}: {why}")
        for f in sorted(alone):
            lines.append(f"# alone: {f}: {alone[f]}")
        lines.append(f"set(QDB_UNITY_SINGLE {cmake_list(sorted(alone))})")
        read = sorted(p for p in self.headers.read if self.headers.in_project(p) or p in self.sources)
        lines.append(f"set(QDB_UNITY_READ {cmake_list(read)})")
        write_if_changed(args.cmake, "\n".join(lines) + "\n")
        return written + [args.cmake]


def write_if_changed(path, text):
    try:
        if open(path, encoding="utf-8").read() == text:
            return
    except OSError:
        pass
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--target", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--cmake", required=True)
    p.add_argument("--size", type=int, default=8)
    p.add_argument("--window", type=int, default=4, help="how many of the latest batches a file may join")
    p.add_argument("--include", action="append", default=[])
    p.add_argument("--system", action="append", default=[])
    p.add_argument("--prelude", action="append", default=[])
    p.add_argument("sources", nargs="+")
    args = p.parse_args()
    args.include = [os.path.normpath(d) for d in args.include]
    args.system = [os.path.normpath(d) for d in args.system]
    args.keys = {}
    sources = []
    for arg in args.sources:
        key, sep, path = arg.partition(":/")
        if sep and not arg.startswith("/"):
            arg = "/" + path
            args.keys[os.path.normpath(arg)] = key
        sources.append(os.path.normpath(arg))
    args.sources = sorted(sources)
    # Where no file the last plan read has changed, that plan stands.
    inputs = os.path.join(args.out, "plan.inputs")
    try:
        last = json.load(open(inputs, encoding="utf-8"))
        if last["argv"] == sys.argv[1:] and last["tool"] == list(Headers.stamp(__file__)):
            if all(os.path.exists(p) for p in last["written"]) and all(
                Headers.stamp(p) == (tuple(st) if st else None) for p, st in last["read"].items()
            ):
                return
    except (OSError, ValueError, KeyError, TypeError):
        pass
    planner = Planner(args)
    written = planner.write(*planner.plan())
    read = {p: Headers.stamp(p) for p in sorted(planner.headers.read | set(args.sources))}
    write_if_changed(
        inputs, json.dumps({"argv": sys.argv[1:], "tool": Headers.stamp(__file__), "read": read, "written": written})
    )


if __name__ == "__main__":
    main()
