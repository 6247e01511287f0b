/*
 * Turns the connection form into a saved record and keeps the selected server's state consistent.
 * save_connection_form settles the id, has check_connection_form trim and check the fields, stores
 * the record, then closes the form and calls select_server. A failed check returns before anything
 * changes, so the form stays open with its input.
 */
#include "explore.h"

#include <algorithm>

#include <fmt/format.h>

#include "bolt_url.h"

namespace qdb::app {
namespace {

std::string trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Fallible<SavedConnection> check_connection_form(const ConnectionForm& form, std::string id) {
  auto endpoint = check_bolt_url(form.endpoint);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  SavedConnection c;
  c.id = std::move(id);
  c.user = trimmed(form.user);
  if (c.user.empty()) return std::unexpected(std::string("Enter a user name."));
  c.name = trimmed(form.name);
  // Copies the endpoint, so this must come before the move below.
  if (c.name.empty()) c.name = *endpoint;
  c.endpoint = std::move(*endpoint);
  c.database = trimmed(form.database);
  if (auto ca = trimmed(form.ca_file); !ca.empty()) c.ca_file = std::move(ca);
  return c;
}

ServerTarget target_of(const SavedConnection& c, std::string password) {
  return ServerTarget{c.endpoint, c.user, std::move(password), c.ca_file};
}

// Clears even when the same id is selected again, as after saving an edit.
void ExploreState::select_server(std::optional<std::string> id) {
  selected_server = std::move(id);
  server_description.reset();
  databases.clear();
  list_error.reset();
  listing = false;
}

Fallible<SavedForm> ExploreState::save_connection_form(std::int64_t now_ms) {
  if (!connection_form) return std::unexpected(std::string("no connection form is open"));
  const ConnectionForm& form = *connection_form;
  std::string id;
  if (form.editing) {
    id = *form.editing;
  } else {
    const auto taken = [&](const std::string& candidate) {
      return std::any_of(connections.begin(), connections.end(),
                         [&](const SavedConnection& c) { return c.id == candidate; });
    };
    // With now_ms 1700 and "c1700" taken, the new id is "c1701".
    std::int64_t n = now_ms;
    do {
      id = fmt::format("c{}", n++);
    } while (taken(id));
  }
  auto checked = check_connection_form(form, id);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Copies the record and password first: the record is moved into the list below, and form refers
  // into connection_form, which reset destroys.
  SavedForm out{*checked, form.password, form.remember_password};
  auto it = std::find_if(connections.begin(), connections.end(), [&](const SavedConnection& c) { return c.id == id; });
  if (it != connections.end()) {
    *it = std::move(*checked);
  } else {
    // Also reached when the edited id is no longer in the list; the record is then appended under
    // that id.
    connections.push_back(std::move(*checked));
  }
  connection_form.reset();
  select_server(id);
  return out;
}

}  // namespace qdb::app
