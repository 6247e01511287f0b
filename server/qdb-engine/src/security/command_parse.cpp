// The parser of the security administration statements, over the Cypher
// lexer's tokens. Every syntax failure is the one syntax error, with no
// position: the statements are short and may hold passwords.
#include <array>

#include "query/lexer.h"
#include "security/command.h"
#include "text/unicode.h"
#include "util/ascii.h"

namespace qdb {
namespace {

using Kind = Token::Kind;

// Compares ranges instead of asking the locale; bytes of 0x80 and above give false whether char is
// signed or not.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

Unexpected syntax() { return Unexpected(security_syntax_error()); }

// The text past leading white space and "//" comment lines. Only the
// characters walked are decoded: every RUN passes here, and a statement may
// be megabytes long. At a malformed sequence the walk stops; the lexer
// reports it.
std::string_view skip_lead(std::string_view s) {
  // Each round drops white space and then one comment line, as another blank or comment may
  // follow; it ends when no "//" is left in front.
  while (true) {
    std::size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      // The lead byte tells the length of the sequence: 0x20 gives 1, 0xC2 gives 2, 0xE2 gives 3,
      // 0xF0 gives 4. A stray continuation byte such as 0x80 gives 0 and stops the walk.
      const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
      // The bounds test must precede substr and the decoding, so that a sequence cut off by the
      // end of the text is not read past it.
      if (len == 0 || i + len > s.size() || (len > 1 && !utf8_valid(s.substr(i, len)))) break;
      std::size_t next = i;
      if (!is_white_space(decode_utf8(s, next))) break;
      i = next;
    }
    s.remove_prefix(i);
    if (!s.starts_with("//")) return s;
    const std::size_t nl = s.find('\n');
    // A comment without a newline runs to the end of the text, which leaves an empty view that the
    // next round returns.
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  }
}

// The word after the first one as the lexer would give it (lower-cased),
// when it is a plain ASCII identifier after ASCII white space; none leaves
// the decision to the lexer (comments, quotes, other characters).
std::optional<std::string> plain_second_word(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || (rest[i] >= '\t' && rest[i] <= '\r'))) ++i;
  // Without white space after the verb there is no plain second word: for CREATE(n) the rest
  // starts with the parenthesis, i stays 0 and the lexer decides.
  if (i == 0 || i >= rest.size() || !(is_ascii_letter(rest[i]) || rest[i] == '_')) return std::nullopt;
  std::size_t end = i;
  while (end < rest.size() && (is_ascii_letter(rest[end]) || rest[end] == '_' || (rest[end] >= '0' && rest[end] <= '9'))) {
    ++end;
  }
  // A non-ASCII byte right after the word may belong to the same identifier, so the ASCII part
  // alone must not be taken for the whole word.
  if (end < rest.size() && static_cast<unsigned char>(rest[end]) >= 0x80) return std::nullopt;
  return ascii_lower(rest.substr(i, end - i));
}

// Expects a lower-cased word. The list is wider than the grammar: SHOW ALL or SHOW POPULATED is
// claimed here and then ends as a syntax error, instead of being passed on as another kind of
// statement.
bool claims_second_word(std::string_view w) {
  static constexpr std::array<std::string_view, 9> kWords = {
      "all", "user", "role", "users", "roles", "current", "privilege", "populated", "privileges"};
  for (std::string_view k : kWords) {
    if (w == k) return true;
  }
  return false;
}

// A recursive descent over the tokens with one position. The accept methods move only on a match,
// while the expect and read methods turn a mismatch into the syntax error.
class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : t_(tokens) {}

  const Token& peek() const {
    // Stands in for the token past the end, so peek has something valid to return however far pos_
    // has moved.
    static const Token kEof(Kind::Eof);
    return pos_ < t_.size() ? t_[pos_] : kEof;
  }
  void advance() { ++pos_; }

  // The lexer gives some words kinds of their own, which are turned back into lower-case text here
  // so that the grammar can compare plain strings. Without the Create case, for instance, GRANT
  // CREATE USER could not be read as a phrase. Other tokens give nothing and are not consumed.
  std::optional<std::string> next_word() {
    const Token& t = peek();
    std::optional<std::string> w;
    switch (t.kind()) {
      case Kind::Ident: w = ascii_lower(t.text()); break;
      case Kind::Match: w = "match"; break;
      case Kind::Create: w = "create"; break;
      case Kind::Return: w = "return"; break;
      case Kind::Set: w = "set"; break;
      case Kind::As: w = "as"; break;
      case Kind::Or: w = "or"; break;
      case Kind::Not: w = "not"; break;
      default: return std::nullopt;
    }
    advance();
    return w;
  }
  // The word passed in must be lower case, as next_word lower-cases what it reads. On a mismatch
  // the position is put back, so alternatives can be tried one after another.
  bool accept_word(std::string_view word) {
    const std::size_t at = pos_;
    if (auto w = next_word(); w && *w == word) return true;
    pos_ = at;
    return false;
  }
  Result<> expect_word(std::string_view word) {
    if (!accept_word(word)) return syntax();
    return {};
  }
  bool accept(Kind k) {
    if (!peek().is(k)) return false;
    advance();
    return true;
  }
  // Keeps the spelling the token carries, unlike next_word, and takes identifiers only: a word
  // with its own token kind, such as a bare MATCH, is refused as a name.
  Result<std::string> read_name() {
    if (!peek().is(Kind::Ident)) return syntax();
    std::string name = peek().text();
    advance();
    return name;
  }
  // Needs at least one name, and a comma must be followed by another, so "a, b," fails. Repeated
  // names are kept.
  Result<std::vector<std::string>> read_name_list() {
    std::vector<std::string> names;
    names.push_back(QDB_TRY(read_name()));
    while (accept(Kind::Comma)) names.push_back(QDB_TRY(read_name()));
    return names;
  }
  // For a parameter the text is its name, not its value; resolve_password_value looks it up when
  // the statement is executed.
  Result<PasswordValue> read_password_value() {
    const Token& t = peek();
    if (!t.is(Kind::Str) && !t.is(Kind::Param)) return syntax();
    PasswordValue v{t.is(Kind::Str) ? PasswordValue::Kind::Literal : PasswordValue::Kind::Parameter, t.text()};
    advance();
    return v;
  }

  // Allows one closing semicolon and nothing after it, so DROP USER a; DROP USER b is refused as a
  // whole instead of running its first half.
  Result<SecurityCommand> statement() {
    SecurityCommand c = QDB_TRY(command());
    accept(Kind::Semicolon);
    if (!peek().is(Kind::Eof)) return syntax();
    return c;
  }

 private:
  Result<SecurityCommand> command() {
    const std::optional<std::string> verb = next_word();
    if (!verb) return syntax();
    if (*verb == "show") return show();
    if (*verb == "create" || *verb == "drop") return create_or_drop(*verb == "create");
    if (*verb == "alter") return alter();
    if (*verb == "grant" || *verb == "deny") return grant(*verb == "deny");
    if (*verb == "revoke") return revoke();
    return syntax();
  }

  Result<SecurityCommand> show() {
    using S = SecurityCommand;
    if (accept_word("current")) {
      QDB_TRY(expect_word("user"));
      return S{S::ShowUsers{true}};
    }
    // With neither user nor role filled in, the execution shows the principal's own privileges.
    if (accept_word("privileges") || accept_word("privilege")) return S{S::ShowPrivileges{}};
    const std::optional<std::string> w = next_word();
    if (!w) return syntax();
    if (*w == "user" || *w == "role") {
      S::ShowPrivileges p;
      // The word PRIVILEGES is tried before a name, so SHOW USER PRIVILEGES has no user name in
      // it, whereas SHOW USER bob PRIVILEGES stores bob.
      if (!accept_word("privileges")) {
        std::string name = QDB_TRY(read_name());
        QDB_TRY(expect_word("privileges"));
        (*w == "user" ? p.user : p.role) = std::move(name);
      }
      return S{std::move(p)};
    }
    if (*w == "users") return S{S::ShowUsers{false}};
    if (*w == "roles") {
      bool with_users = false;
      if (accept_word("with")) {
        QDB_TRY(expect_word("users"));
        with_users = true;
      }
      return S{S::ShowRoles{with_users}};
    }
    return syntax();
  }

  // Both verbs share the order object, name, IF clause. The object word is judged only at the end;
  // an unknown one is the same syntax error whatever follows it.
  Result<SecurityCommand> create_or_drop(bool create) {
    using S = SecurityCommand;
    const std::optional<std::string> object = next_word();
    if (!object) return syntax();
    std::string name = QDB_TRY(read_name());
    bool if_clause = false;
    if (accept_word("if")) {
      // CREATE takes IF NOT EXISTS and DROP takes IF EXISTS; the one flag then fills if_not_exists
      // or if_exists, depending on the command built.
      if (create) QDB_TRY(expect_word("not"));
      QDB_TRY(expect_word("exists"));
      if_clause = true;
    }
    if (*object == "user") {
      if (!create) return S{S::DropUser{std::move(name), if_clause}};
      // Having no options is accepted here; a missing password is reported by the execution of
      // CREATE USER, with an error of its own.
      UserOptions options = QDB_TRY(user_options());
      return S{S::CreateUser{std::move(name), if_clause, std::move(options)}};
    }
    if (*object == "role") {
      if (create) return S{S::CreateRole{std::move(name), if_clause}};
      return S{S::DropRole{std::move(name), if_clause}};
    }
    return syntax();
  }

  Result<SecurityCommand> alter() {
    using S = SecurityCommand;
    // Tried before USER, since this form has a fixed shape and takes no user name: the execution
    // applies it to the principal.
    if (accept_word("current")) {
      QDB_TRY(expect_word("user"));
      QDB_TRY(expect_word("set"));
      QDB_TRY(expect_word("password"));
      QDB_TRY(expect_word("from"));
      PasswordValue old_pw = QDB_TRY(read_password_value());
      QDB_TRY(expect_word("to"));
      PasswordValue new_pw = QDB_TRY(read_password_value());
      return S{S::AlterCurrentUserPassword{std::move(old_pw), std::move(new_pw)}};
    }
    QDB_TRY(expect_word("user"));
    std::string name = QDB_TRY(read_name());
    UserOptions options = QDB_TRY(user_options());
    // An ALTER USER with a name but no SET clause would change nothing and counts as a syntax
    // error.
    if (!options.any()) return syntax();
    return S{S::AlterUser{std::move(name), std::move(options)}};
  }

  // CHANGE [NOT] REQUIRED after the word CHANGE.
  Result<bool> change_tail() {
    // Returns whether the change is required: REQUIRED gives true, NOT REQUIRED gives false.
    const bool negated = accept_word("not");
    QDB_TRY(expect_word("required"));
    return !negated;
  }

  // Reads SET clauses in any order until another word comes; a repeated option overwrites the
  // earlier one. SET PASSWORD 'x' CHANGE NOT REQUIRED SET STATUS SUSPENDED gives the literal
  // password, change_required false and suspended true. An option not mentioned stays empty, which
  // the execution tells apart from false.
  Result<UserOptions> user_options() {
    UserOptions o;
    while (accept_word("set")) {
      const std::optional<std::string> w = next_word();
      if (!w) return syntax();
      if (*w == "password") {
        // A password value is a string or a parameter, never a word, so CHANGE at this place can
        // only mean the form that sets the flag and leaves the password alone.
        if (accept_word("change")) {
          o.change_required = QDB_TRY(change_tail());
        } else {
          o.password = QDB_TRY(read_password_value());
          if (accept_word("change")) o.change_required = QDB_TRY(change_tail());
        }
      } else if (*w == "status") {
        if (accept_word("suspended")) {
          o.suspended = true;
        } else if (accept_word("active")) {
          o.suspended = false;
        } else {
          return syntax();
        }
      } else if (*w == "home") {
        QDB_TRY(expect_word("database"));
        o.home_database = QDB_TRY(read_name());
      } else {
        return syntax();
      }
    }
    return o;
  }

  bool accept_role_word() { return accept_word("role") || accept_word("roles"); }

  Result<SecurityCommand> grant(bool deny) {
    using S = SecurityCommand;
    // DENY has no form for role membership, so after it the word ROLE stays part of the privilege
    // phrase, as in DENY ROLE MANAGEMENT ON DBMS TO r.
    if (!deny && accept_role_word()) {
      std::vector<std::string> roles = QDB_TRY(read_name_list());
      QDB_TRY(expect_word("to"));
      std::vector<std::string> users = QDB_TRY(read_name_list());
      return S{S::GrantRoles{std::move(roles), std::move(users), false}};
    }
    // revoke_mode stays empty here, which is how the execution recognises an addition.
    S::ChangePrivileges p;
    p.grants = QDB_TRY(privilege_clause(deny));
    QDB_TRY(expect_word("to"));
    p.roles = QDB_TRY(read_name_list());
    return S{std::move(p)};
  }

  Result<SecurityCommand> revoke() {
    using S = SecurityCommand;
    if (accept_role_word()) {
      std::vector<std::string> roles = QDB_TRY(read_name_list());
      QDB_TRY(expect_word("from"));
      std::vector<std::string> users = QDB_TRY(read_name_list());
      return S{S::GrantRoles{std::move(roles), std::move(users), true}};
    }
    S::ChangePrivileges p;
    // A plain REVOKE removes grants and denials alike; REVOKE GRANT and REVOKE DENY narrow it to
    // one of them.
    p.revoke_mode = RevokeMode::Both;
    if (accept_word("grant")) {
      p.revoke_mode = RevokeMode::GrantsOnly;
    } else if (accept_word("deny")) {
      p.revoke_mode = RevokeMode::DeniesOnly;
    }
    // The denied flag has no effect on a REVOKE, because the execution compares the other fields
    // and leaves the choice to the mode.
    p.grants = QDB_TRY(privilege_clause(false));
    QDB_TRY(expect_word("from"));
    p.roles = QDB_TRY(read_name_list());
    return S{std::move(p)};
  }

  // Kept apart from PrivilegeScope because the meaning of a phrase depends on the word after ON:
  // "all privileges" gives different lists for a graph and a database, and Load shares the Dbms
  // scope but allows only its own phrase.
  enum class ScopeKind : std::uint8_t { Dbms, Load, Graph, Database };

  // The phrase up to ON, the scope, an optional ELEMENTS *; the grants.
  Result<std::vector<Grant>> privilege_clause(bool denied) {
    // The items are joined by single spaces and in lower case, so the spacing and case of the
    // statement do not matter: READ {*} becomes "read {*}", and db.* becomes "db . *".
    std::string phrase;
    const auto add = [&](std::string_view item) {
      if (!phrase.empty()) phrase += ' ';
      phrase += item;
    };
    while (true) {
      if (auto w = next_word()) {
        // ON closes the phrase. Without it the loop reaches the end token, which no branch
        // accepts, and ends in the syntax error.
        if (*w == "on") break;
        add(*w);
      } else if (accept(Kind::LBrace)) {
        // Braces may hold only the star; a list of property names is refused.
        if (!accept(Kind::Star) || !accept(Kind::RBrace)) return syntax();
        add("{*}");
      } else if (accept(Kind::Star)) {
        add("*");
      } else if (accept(Kind::Dot)) {
        add(".");
      } else {
        return syntax();
      }
    }
    PrivilegeScope scope;
    ScopeKind kind;
    const std::optional<std::string> w = next_word();
    if (!w) return syntax();
    if (*w == "dbms") {
      scope = {PrivilegeScope::Dbms{}};
      kind = ScopeKind::Dbms;
    } else if (*w == "all") {
      QDB_TRY(expect_word("data"));
      // LOAD ON ALL DATA has no database to name, so it is stored with the Dbms scope, and kind
      // alone keeps it apart while the phrase is looked up.
      scope = {PrivilegeScope::Dbms{}};
      kind = ScopeKind::Load;
    } else if (*w == "home") {
      if (accept_word("graph")) {
        kind = ScopeKind::Graph;
      } else if (accept_word("database")) {
        kind = ScopeKind::Database;
      } else {
        return syntax();
      }
      scope = {PrivilegeScope::HomeDatabase{}};
    } else if (*w == "graph" || *w == "graphs" || *w == "database" || *w == "databases") {
      kind = (*w == "graph" || *w == "graphs") ? ScopeKind::Graph : ScopeKind::Database;
      // One star or one name: after GRAPH a, b the comma is left over and the caller fails on the
      // missing TO or FROM.
      if (accept(Kind::Star)) {
        scope = {PrivilegeScope::AllDatabases{}};
      } else {
        scope = {PrivilegeScope::Database{QDB_TRY(read_name())}};
      }
    } else {
      return syntax();
    }
    // ELEMENTS may be left out, but once written it needs the star. It adds nothing to the grants.
    if (accept_word("elements") && !accept(Kind::Star)) return syntax();

    std::vector<Privilege> privileges;
    // The star stays for all privileges but Execute, whose procedure pattern replaces it.
    std::string segment = "*";
    if (!privileges_for_phrase(phrase, kind, privileges, segment)) return syntax();
    std::vector<Grant> grants;
    // A phrase may stand for several privileges, each of which becomes a grant of its own: MATCH
    // {*} stores Traverse and Read, so a later REVOKE of READ {*} can take away just the second.
    for (Privilege p : privileges) grants.push_back(Grant{p, scope, denied, segment});
    return grants;
  }

  // Looks for the whole phrase under its scope kind and handles two cases outside the table: all
  // DBMS privileges and procedure patterns. False means that the phrase does not exist for that
  // kind, even if it does for another.
  static bool privileges_for_phrase(const std::string& phrase, ScopeKind kind, std::vector<Privilege>& out,
                                    std::string& segment) {
    using P = Privilege;
    struct Entry {
      ScopeKind kind;
      std::string_view phrase;
      // An initializer_list does not own its elements; they last here because the table is static
      // and initialised in place.
      std::initializer_list<P> privileges;
    };
    // Phrases must be written as privilege_clause joins them: lower case, single spaces, "{*}" as
    // one item. Both "all" entries for a database leave out AlterDatabase, which has to be granted
    // by its own phrase.
    static const Entry kTable[] = {
        {ScopeKind::Graph, "traverse", {P::Traverse}},
        {ScopeKind::Graph, "read {*}", {P::Read}},
        {ScopeKind::Graph, "match {*}", {P::Traverse, P::Read}},
        {ScopeKind::Graph, "write", {P::Write}},
        {ScopeKind::Graph, "all privileges", {P::Traverse, P::Read, P::Write}},
        {ScopeKind::Graph, "all graph privileges", {P::Traverse, P::Read, P::Write}},
        {ScopeKind::Database, "access", {P::Access}},
        {ScopeKind::Database, "create index", {P::CreateIndex}},
        {ScopeKind::Database, "drop index", {P::DropIndex}},
        {ScopeKind::Database, "show index", {P::ShowIndex}},
        {ScopeKind::Database, "index management", {P::CreateIndex, P::DropIndex, P::ShowIndex}},
        {ScopeKind::Database, "create constraint", {P::CreateConstraint}},
        {ScopeKind::Database, "drop constraint", {P::DropConstraint}},
        {ScopeKind::Database, "show constraint", {P::ShowConstraint}},
        {ScopeKind::Database,
         "constraint management",
         {P::CreateConstraint, P::DropConstraint, P::ShowConstraint}},
        {ScopeKind::Database, "alter database", {P::AlterDatabase}},
        {ScopeKind::Database, "table type management", {P::TableTypeManagement}},
        {ScopeKind::Database,
         "all privileges",
         {P::Access, P::CreateIndex, P::DropIndex, P::ShowIndex, P::CreateConstraint, P::DropConstraint,
          P::ShowConstraint, P::TableTypeManagement}},
        {ScopeKind::Database,
         "all database privileges",
         {P::Access, P::CreateIndex, P::DropIndex, P::ShowIndex, P::CreateConstraint, P::DropConstraint,
          P::ShowConstraint, P::TableTypeManagement}},
        {ScopeKind::Dbms, "create database", {P::CreateDatabase}},
        {ScopeKind::Dbms, "drop database", {P::DropDatabase}},
        {ScopeKind::Dbms, "alter database", {P::AlterDatabase}},
        {ScopeKind::Dbms,
         "database management",
         {P::CreateDatabase, P::DropDatabase, P::AlterDatabase, P::ShowDatabase}},
        {ScopeKind::Dbms, "create user", {P::CreateUser}},
        {ScopeKind::Dbms, "drop user", {P::DropUser}},
        {ScopeKind::Dbms, "alter user", {P::AlterUser}},
        {ScopeKind::Dbms, "show user", {P::ShowUser}},
        {ScopeKind::Dbms, "user management", {P::CreateUser, P::DropUser, P::AlterUser, P::ShowUser}},
        {ScopeKind::Dbms, "create role", {P::CreateRole}},
        {ScopeKind::Dbms, "drop role", {P::DropRole}},
        {ScopeKind::Dbms, "show role", {P::ShowRole}},
        {ScopeKind::Dbms, "assign role", {P::AssignRole}},
        {ScopeKind::Dbms, "remove role", {P::RemoveRole}},
        {ScopeKind::Dbms,
         "role management",
         {P::CreateRole, P::DropRole, P::ShowRole, P::AssignRole, P::RemoveRole}},
        {ScopeKind::Dbms, "assign privilege", {P::AssignPrivilege}},
        {ScopeKind::Dbms, "remove privilege", {P::RemovePrivilege}},
        {ScopeKind::Dbms, "show privilege", {P::ShowPrivilege}},
        {ScopeKind::Dbms, "privilege management", {P::AssignPrivilege, P::RemovePrivilege, P::ShowPrivilege}},
        {ScopeKind::Dbms, "execute admin procedures", {P::ExecuteAdmin}},
        {ScopeKind::Load, "load", {P::Load}},
    };
    if (kind == ScopeKind::Dbms && (phrase == "all privileges" || phrase == "all dbms privileges")) {
      // Walks the enum by number, so a privilege added to it is included without an edit here,
      // provided that the values run from 0 without gaps and kPrivilegeCount grows with them.
      for (std::uint8_t p = 0; p < kPrivilegeCount; ++p) out.push_back(static_cast<P>(p));
      return true;
    }
    for (const Entry& e : kTable) {
      if (e.kind == kind && e.phrase == phrase) {
        out.assign(e.privileges.begin(), e.privileges.end());
        return true;
      }
    }
    if (kind == ScopeKind::Dbms) {
      // The trailing space is part of each lead: "execute procedures x" does not match the first
      // one, because an s stands where the space should be.
      for (std::string_view lead : {"execute procedure ", "execute procedures "}) {
        if (!phrase.starts_with(lead)) continue;
        std::string pattern;
        for (char c : std::string_view(phrase).substr(lead.size())) {
          // Undoes the spacing that building the phrase put in: "execute procedure db . *" leaves
          // "db . *" after the lead, and the segment becomes "db.*".
          if (c != ' ') pattern += c;
        }
        if (pattern.empty()) return false;
        out.assign({P::Execute});
        segment = std::move(pattern);
        return true;
      }
    }
    return false;
  }

  // Only referred to, so the token vector must outlive the parser.
  const std::vector<Token>& t_;
  std::size_t pos_ = 0;
};

// Whether a text may set or check a password, so that nothing of it may be
// echoed in an error.
bool mentions_password(std::string_view text) { return ascii_lower(text).find("password") != std::string::npos; }

}  // namespace

EngineError security_syntax_error() {
  return EngineError::parse("unsupported or invalid security administration syntax");
}

// Has three outcomes: an empty optional when the text is some other kind of statement, a command,
// or an error. Once the first words claim the text, a later failure is an error and the text is
// not passed on as an ordinary query.
Result<std::optional<SecurityCommand>> parse_security_command(std::string_view text) {
  const std::string_view lead = skip_lead(text);
  std::size_t n = 0;
  while (n < lead.size() && is_ascii_letter(lead[n])) ++n;
  // Takes the whole run of letters, so "created" is not mistaken for CREATE.
  const std::string first = ascii_lower(lead.substr(0, n));
  static constexpr std::array<std::string_view, 7> kVerbs = {"show",  "drop",   "deny",  "alter",
                                                             "grant", "create", "revoke"};
  bool verb = false;
  for (std::string_view v : kVerbs) verb = verb || first == v;
  if (!verb) return std::optional<SecurityCommand>();
  // CREATE, SHOW, DROP and ALTER claim the statement only with certain
  // second words: most statements are decided here without lexing them.
  if (first != "grant" && first != "deny" && first != "revoke") {
    // Only a plain word outside the list settles it: CREATE INDEX leaves here, while CREATE (n)
    // gives no plain word and goes on to the lexer.
    if (const auto w2 = plain_second_word(lead.substr(n)); w2 && !claims_second_word(*w2)) {
      return std::optional<SecurityCommand>();
    }
  }

  // Lexes the full text and not the part after the lead, so that error positions and token offsets
  // refer to what the caller passed in.
  auto tokens = lex_cypher(text);
  if (!tokens) {
    // The lexer's own error might quote the text, so it is replaced by the fixed one as soon as
    // the word password occurs anywhere.
    if (mentions_password(text)) return syntax();
    return Unexpected(std::move(tokens.error()));
  }
  // A separate parser reads the two words, so the real one below starts again at the first token.
  Parser probe(*tokens);
  const std::optional<std::string> w1 = probe.next_word();
  const std::optional<std::string> w2 = probe.next_word();
  // Repeats the decision on tokens, which also settles the cases the quick test left open, such as
  // a comment between the two words.
  const bool claimed = w1 && (*w1 == "deny" || *w1 == "grant" || *w1 == "revoke" || (w2 && claims_second_word(*w2)));
  if (!claimed) return std::optional<SecurityCommand>();
  Parser parser(*tokens);
  SecurityCommand c = QDB_TRY(parser.statement());
  return std::optional<SecurityCommand>(std::move(c));
}

std::string redact_security_passwords(std::string_view text) {
  auto parsed = parse_security_command(text);
  // Anything that is not a security command keeps its text; one that claims
  // to be and does not parse may still hold a password.
  if (parsed && !*parsed) return std::string(text);
  auto tokens = lex_cypher(text);
  // Without tokens the literals cannot be located, so the whole text is replaced.
  if (!tokens) return "<security command>";
  std::string out;
  std::size_t from = 0;
  const std::vector<Token>& ts = *tokens;
  for (std::size_t i = 0; i < ts.size(); ++i) {
    // Masks each string literal, whether or not it is a password. Parameters stay, as the text
    // holds only their names.
    if (!ts[i].is(Kind::Str)) continue;
    // The literal reaches up to the white space before the next token (or
    // the end): whatever lies between goes with it.
    const std::size_t start = std::min<std::size_t>(ts[i].offset(), text.size());
    std::size_t end = i + 1 < ts.size() ? std::min<std::size_t>(ts[i + 1].offset(), text.size()) : text.size();
    // Gives the white space before the next token back to the output: in 'abc' CHANGE the next
    // token starts 6 characters after the quote and end moves back to 5. The first character of
    // the literal is never given up, so end stays above start.
    while (end > start + 1 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                               text[end - 1] == '\r')) {
      --end;
    }
    out.append(text.substr(from, start - from));
    // The mask has a fixed length, so it does not show how long the literal was.
    out += "'******'";
    from = end;
  }
  // Adds what follows the last literal, or the whole text if there was none.
  out.append(text.substr(from));
  return out;
}

}  // namespace qdb
