/*
 * Keeps the window's record of transfers and the text it shows for them; no transfer work happens
 * here. An entry starts as running in add, takes new counts through progress, and ends when finish
 * stores a failure or a result, with the id from add tying these calls together. There is no
 * locking, so calls on one list must come from the thread that owns it. The remaining functions
 * answer questions about a request or build display text from its path.
 */
#include "admin/transfers.h"

#include <algorithm>

#include <fmt/format.h>

namespace qdb::app {
namespace {

// The length of the well-formed UTF-8 sequence at the start, or 0.
std::size_t sequence_length(std::string_view s) {
  // Reads the first byte unchecked, so the input must not be empty; cont checks the length before
  // it reads a later byte.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    // F4 90 and up would encode values above U+10FFFF, the end of Unicode.
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Bytes that are not UTF-8 become U+FFFD, one per byte.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const std::size_t n = sequence_length(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping a single byte lets decoding resume at the next valid start: E2 82 41 becomes two
      // U+FFFD and then "A".
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace

bool TransferRequest::replaces_data() const {
  if (std::holds_alternative<RestoreArchive>(request)) return true;
  const auto* job = std::get_if<DatabaseJob>(&request);
  return job && job->kind == DatabaseJob::Kind::Restore;
}

const std::string& TransferRequest::path() const {
  // Without the explicit return type the lambda would return a copy, and the reference handed out
  // would dangle.
  return std::visit([](const auto& r) -> const std::string& { return r.path; }, request);
}

std::vector<const Transfer*> page_transfers(const std::vector<Transfer>& list, std::string_view place,
                                            std::size_t limit) {
  std::vector<const Transfer*> out;
  for (auto it = list.rbegin(); it != list.rend() && out.size() < limit; ++it) {
    // The pointers lead into the caller's vector, so adding or erasing entries can invalidate
    // them.
    if (it->place == place) out.push_back(&*it);
  }
  return out;
}

std::uint64_t Transfers::add(TransferRequest request, std::string place) {
  list.push_back(Transfer{++last_id, std::move(request), Transfer::Running{}, std::move(place)});
  // The oldest finished entries go first; running ones are never dropped.
  while (list.size() > kMaxTransfers) {
    auto it = std::find_if(list.begin(), list.end(), [](const Transfer& t) { return !t.running(); });
    // With every entry running there is nothing to drop, so the list stays over the limit; without
    // this exit, end() would be erased.
    if (it == list.end()) break;
    list.erase(it);
  }
  return last_id;
}

bool Transfers::can_start() const {
  return std::none_of(list.begin(), list.end(), [](const Transfer& t) { return t.running(); });
}

Transfer* Transfers::find(std::uint64_t id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Transfer& t) { return t.id == id; });
  return it == list.end() ? nullptr : &*it;
}

void Transfers::progress(std::uint64_t id, std::uint64_t done, std::uint64_t total) {
  Transfer* t = find(id);
  // A report that arrives after finish is dropped; otherwise it would turn a finished entry back
  // into a running one.
  if (t && t->running()) t->state = Transfer::Running{done, total};
}

void Transfers::finish(std::uint64_t id, std::variant<Transfer::Failed, Transfer::Done> outcome) {
  Transfer* t = find(id);
  if (!t) return;
  std::visit([&](auto& o) { t->state = std::move(o); }, outcome);
}

bool confirmation_matches(std::string_view typed, std::string_view expected) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!typed.empty() && blank(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && blank(typed.back())) typed.remove_suffix(1);
  return typed == expected;
}

std::string file_title(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "/data/a.snap/" yields "a.snap" and not an empty name.
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return lossy_utf8(path);
}

std::string transfer_title(const TransferRequest& request) {
  using J = TransferRequest::DatabaseJob;
  const std::string name = file_title(request.path());
  if (const auto* job = std::get_if<J>(&request.request)) {
    switch (job->kind) {
      case J::Kind::Backup: return fmt::format("Back up to {}", name);
      case J::Kind::Restore: return fmt::format("Restore from {}", name);
      case J::Kind::ImportDump: return fmt::format("Import Neo4j dump {}", name);
      case J::Kind::RunScript: return fmt::format("Import script {}", name);
    }
  }
  if (std::holds_alternative<TransferRequest::Export>(request.request)) return fmt::format("Export to {}", name);
  if (std::holds_alternative<TransferRequest::ArchiveInstance>(request.request)) {
    return fmt::format("Archive the instance to {}", name);
  }
  // RestoreArchive is the one alternative left here; a new one added to the variant would get this
  // title too unless it is tested above.
  return fmt::format("Restore the instance from {}", name);
}

}  // namespace qdb::app
