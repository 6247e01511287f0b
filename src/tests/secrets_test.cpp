/*
 * Checks how passwords are generated, cached and chosen for a connection, using a fake store that
 * can be told to fail or to hold back its answers. Cache tests follow one cycle: a first lookup
 * gives Pending, the worker is left to finish, poll takes in its answers, and a second lookup
 * shows them. The Targets tests run the same cycle through AppState, repeating poll_secrets and
 * current_target until the answer is final. Several tests also count store calls, since a second
 * read or write can leave the result looking right.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "app_fixtures.h"
#include "platform/secret_cache.h"
#include "platform/secrets.h"
#include "shell/state.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::FakeSecretStore;
using Op = FakeSecretStore::Op;
using K = SecretCache::Lookup::Kind;

// Replays fixed draws, so the exact password made from known bytes can be checked. Each successful
// fill uses up one draw, and an empty list is how a test makes the source fail.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::deque<std::vector<std::uint8_t>> draws) : draws_(std::move(draws)) {}
  Fallible<> fill(std::span<std::uint8_t> out) override {
    if (draws_.empty()) return std::unexpected(std::string("Could not generate a password: out of entropy"));
    auto d = std::move(draws_.front());
    draws_.pop_front();
    // A short draw is padded with zeros and a long one is cut, so the copy fills out exactly. Zero
    // is a usable byte that yields 'a', so a draw of the wrong length changes the password instead
    // of failing.
    d.resize(out.size(), 0);
    std::copy(d.begin(), d.end(), out.begin());
    return {};
  }

 private:
  std::deque<std::vector<std::uint8_t>> draws_;
};

// Waits until the keyring thread has answered everything queued.
void settle(SecretCache& cache) {
  // The bound keeps a stuck worker from hanging the run. Idle only says that the worker is done;
  // callers still poll to see its answers.
  for (int i = 0; i < 2000 && !cache.idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(cache.idle());
}

TEST(Password, TakesBytesFromTheLastAndSkipsTheBiasedOnes) {
  // Positions 0..19 of the first draw, read from the last: 19 -> 'a' (0),
  // 18 -> skipped (224), 17 -> 'b' (57 % 56 = 1), the rest 255 (skipped).
  std::vector<std::uint8_t> first(20, 255);
  first[19] = 0;
  // 224 is 4 * 56, the end of the last full run of 56 symbols in a byte. The 32 values from 224 to
  // 255 would favour the first symbols if they were reduced by the remainder.
  first[18] = 224;
  first[17] = 57;
  // The second draw supplies the other 18 symbols: 55 is '9', the last one.
  std::vector<std::uint8_t> second(20, 55);
  ScriptedRandom r({first, second});
  auto pw = generate_password(r);
  ASSERT_TRUE(pw.has_value());
  // Symbols stand in the order they were accepted, so byte 19 gives the first character. Two come
  // from the first draw and 18 from the second.
  EXPECT_EQ(*pw, "ab" + std::string(18, '9'));

  ScriptedRandom none({});
  EXPECT_EQ(generate_password(none).error(), "Could not generate a password: out of entropy");

  // From the operating system: 20 symbols of the alphabet.
  auto real = generate_password();
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(real->size(), kPasswordLength);
  EXPECT_EQ(real->find_first_not_of(kPasswordAlphabet), std::string::npos);
}

TEST(Password, ReadPasswordCreatesOnceAndReportsStoreFailures) {
  FakeSecretStore store;
  auto first = read_password(store, "instance:local:qdb");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(store.items().at("instance:local:qdb"), *first);
  EXPECT_EQ(*read_password(store, "instance:local:qdb"), *first);
  // Two reads but one write: the second read found the stored password and generated nothing.
  EXPECT_EQ(store.calls(Op::Set), 1);

  // Every failure text of a store reaches the caller unchanged.
  const std::string texts[] = {
      platform_failure_text("the collection is locked"),
      no_storage_access_text("The name org.freedesktop.secrets was not provided by any .service files"),
      std::string(kNotUtf8Text),
      too_long_text("account", 4096),
      invalid_attribute_text("account", "it is not valid UTF-8"),
      ambiguous_text(2, "a, b"),
  };
  // Each text is tried at both points where read_password can fail. With only Set failing, the
  // read works and finds nothing, which is what leads to the write.
  for (const auto& text : texts) {
    FakeSecretStore failing;
    failing.fail(Op::Get, text);
    EXPECT_EQ(read_password(failing, "instance:x:qdb").error(), text);
    FakeSecretStore refusing;
    refusing.fail(Op::Set, text);
    EXPECT_EQ(read_password(refusing, "instance:x:qdb").error(), text);
    EXPECT_TRUE(refusing.items().empty());  // the generated password is dropped
  }
  // The loop above compares texts with themselves, whatever their wording. These lines pin the
  // wording.
  EXPECT_EQ(platform_failure_text("x"), "Platform secure storage failure: x");
  EXPECT_EQ(no_storage_access_text("x"), "Couldn't access platform secure storage: x");
  EXPECT_EQ(too_long_text("service", 255), "Attribute 'service' is longer than platform limit of 255 chars");
  EXPECT_EQ(invalid_attribute_text("account", "why"), "Attribute account is invalid: why");
  EXPECT_EQ(ambiguous_text(3, "d"), "Entry is matched by 3 credentials: d");
}

// Eight threads ask for the same missing entry. If looking up, generating and storing were not one
// step, two of them could each store a password, and one would return a value that had been
// replaced.
TEST(Password, ConcurrentReadersGetOnePassword) {
  FakeSecretStore store;
  std::vector<std::string> got(8);
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Each thread writes its own element of a vector that no longer grows, so got needs no lock.
    threads.emplace_back([&, i] { got[i] = read_password(store, "instance:mcp:mcp").value_or(""); });
  }
  // Destroying a jthread joins it, so this is the wait that must come before got is read.
  threads.clear();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(store.calls(Op::Set), 1);
}

TEST(SecretCacheTest, LookupsNeverWaitForTheStore) {
  auto store = std::make_shared<FakeSecretStore>();
  store->put("connection:c1", "pw");
  store->hold();  // a locked keyring, prompting
  std::atomic<int> wakes = 0;
  SecretCache cache(store, [&] { ++wakes; });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(cache.get("connection:c1").kind, K::Pending);
  EXPECT_EQ(cache.get("connection:c1").kind, K::Pending);
  // A lookup that waited for the held store would never get here, because release is called below
  // on this same thread. The limit catches shorter waits.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  store->release();
  settle(cache);
  // Poll comes after settle: polled before the worker is done, the entry could still be Pending.
  cache.poll();
  auto found = cache.get("connection:c1");
  EXPECT_EQ(found.kind, K::Found);
  EXPECT_EQ(found.text, "pw");
  EXPECT_GE(wakes.load(), 1);
  EXPECT_EQ(store->calls(Op::Get), 1);  // one read, however often asked
}

TEST(SecretCacheTest, WritesShowAtOnceAndFailuresAreReportedAndForgotten) {
  auto store = std::make_shared<FakeSecretStore>();
  SecretCache cache(store, {});
  cache.set("connection:c1", "typed", "Could not save the password in the keyring: ");
  // Read before settle, so the text must show whether or not the worker has written it yet.
  EXPECT_EQ(cache.get("connection:c1").text, "typed");
  settle(cache);
  EXPECT_TRUE(cache.poll().empty());
  EXPECT_EQ(store->items().at("connection:c1"), "typed");

  store->fail(Op::Set, platform_failure_text("locked"));
  cache.set("connection:c2", "other", "Could not save the password in the keyring: ");
  settle(cache);
  // The prefix handed to set is joined to the store's own text, so the caller decides how the
  // message begins.
  EXPECT_EQ(cache.poll(), std::vector<std::string>{
                              "Could not save the password in the keyring: Platform secure storage failure: locked"});
  // Not stored, not kept: the next lookup asks the store again.
  EXPECT_EQ(cache.get("connection:c2").kind, K::Pending);
  settle(cache);
  cache.poll();
  // Only Set was made to fail, so this read reaches the store and finds nothing, which is Missing
  // and not Failed.
  EXPECT_EQ(cache.get("connection:c2").kind, K::Missing);

  store->fail(Op::Delete, no_storage_access_text("no bus"));
  cache.delete_("connection:c1");
  EXPECT_EQ(cache.get("connection:c1").kind, K::Missing);
  settle(cache);
  EXPECT_EQ(cache.poll(), std::vector<std::string>{
                              "Could not remove the password from the keyring: Couldn't access platform secure "
                              "storage: no bus"});
}

TEST(SecretCacheTest, AFailedReadIsAnsweredOnceThenTriedAgain) {
  auto store = std::make_shared<FakeSecretStore>();
  store->fail(Op::Get, platform_failure_text("dismissed"));
  SecretCache cache(store, {});
  EXPECT_EQ(cache.get("connection:c1").kind, K::Pending);
  settle(cache);
  cache.poll();
  // This lookup also uses the failure up, and the next one queues a new read. Kind and text are
  // therefore taken from one result.
  auto failed = cache.get("connection:c1");
  EXPECT_EQ(failed.kind, K::Failed);
  EXPECT_EQ(failed.text, "Platform secure storage failure: dismissed");
  store->clear_failures();
  store->put("connection:c1", "now");
  EXPECT_EQ(cache.get("connection:c1").kind, K::Pending);
  settle(cache);
  cache.poll();
  EXPECT_EQ(cache.get("connection:c1").text, "now");
}

TEST(SecretCacheTest, AReadQueuedBeforeAWriteDoesNotUndoIt) {
  auto store = std::make_shared<FakeSecretStore>();
  store->hold();
  SecretCache cache(store, {});
  EXPECT_EQ(cache.get("connection:c1").kind, K::Pending);  // will find nothing
  // The held read will answer that there is nothing, after the write has already shown its text.
  // Taking that late answer in would make the typed password vanish.
  cache.set("connection:c1", "typed", "");
  store->release();
  settle(cache);
  cache.poll();
  EXPECT_EQ(cache.get("connection:c1").text, "typed");
}

class Targets : public ::testing::Test {
 protected:
  Targets() {
    store_ = std::make_shared<FakeSecretStore>();
    state_.secret_store = store_;
    state_.secret_cache = std::make_unique<SecretCache>(store_, std::function<void()>{});
    state_.clock = &clock_;
    state_.explore.connections.push_back(
        SavedConnection{"c1", "staging", "bolt://db.example:7687", "neo", "", std::string("/ca.pem")});
  }
  // current_target until it stops waiting for the credential store.
  std::expected<ServerTarget, TargetRefusal> target() {
    for (int i = 0; i < 2000; ++i) {
      // Polling first lets an answer that arrived during the sleep count in this round. A refusal
      // that is not pending is final and is returned like a target.
      state_.poll_secrets();
      auto t = state_.current_target();
      if (t || !t.error().pending) return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::unexpected(TargetRefusal::because("still pending"));
  }

  // state_ keeps a pointer to the clock, so the clock is declared first and destroyed last.
  test::FixedClock clock_{1'000};
  std::shared_ptr<FakeSecretStore> store_;
  AppState state_;
};

TEST_F(Targets, ASavedConnectionTakesItsPasswordFromMemoryThenTheStore) {
  state_.explore.selected_server = "c1";
  auto asked = target();
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error(), (TargetRefusal{"Enter the password for staging.", false, std::string("c1")}));

  state_.transient_passwords["c1"] = "typed";
  auto typed = target();
  ASSERT_TRUE(typed.has_value()) << typed.error().text;
  EXPECT_EQ(*typed, (ServerTarget{"bolt://db.example:7687", "neo", "typed", std::string("/ca.pem")}));

  state_.delete_secret("connection:c1");  // the removal became final
  EXPECT_FALSE(state_.transient_passwords.contains("c1"));
  // The delete has to reach the store before the put below, or it would remove the new value. The
  // new cache remembers nothing and must read the store.
  state_.secret_cache.reset();  // finishes the queued delete
  store_->put("connection:c1", "stored");
  state_.secret_cache = std::make_unique<SecretCache>(store_, std::function<void()>{});
  auto t = target();
  ASSERT_TRUE(t.has_value()) << t.error().text;
  EXPECT_EQ(t->password, "stored");

  state_.explore.selected_server = "gone";
  EXPECT_EQ(target().error().text, "That connection no longer exists.");
}

TEST_F(Targets, AStoreFailureReachesTheRequesterAndOpensNoForm) {
  state_.explore.selected_server = "c1";
  store_->fail(Op::Get, no_storage_access_text("Cannot autolaunch D-Bus without X11 $DISPLAY"));
  auto t = target();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), TargetRefusal::because(
                           "Couldn't access platform secure storage: Cannot autolaunch D-Bus without X11 $DISPLAY"));
  // A password typed in this run still connects.
  state_.transient_passwords["c1"] = "typed";
  // The store still fails here, so a typed password does not depend on its answer.
  EXPECT_TRUE(target().has_value());
}

TEST_F(Targets, TheLocalInstanceNeedsARunningServer) {
  EXPECT_EQ(target().error().text, "Start the local server, or choose a connection in the sidebar.");
  state_.server_status.state = ServerStatus::Running{5};
  auto t = target();
  ASSERT_TRUE(t.has_value()) << t.error().text;
  EXPECT_EQ(t->endpoint, "bolt://127.0.0.1:7687");
  EXPECT_EQ(t->user, "qdb");
  EXPECT_EQ(t->password.size(), kPasswordLength);
  EXPECT_EQ(store_->items().at("instance:local:qdb"), t->password);  // generated once, then reused
  auto again = target();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->password, t->password);

  const std::pair<std::string, std::string> addresses[] = {
      {"0.0.0.0:7687", "bolt://127.0.0.1:7687"},
      {"[::]:7687", "bolt://127.0.0.1:7687"},
      {"10.0.0.5:7690", "bolt://10.0.0.5:7690"},
      {"[::1]:7687", "bolt://[::1]:7687"},
  };
  for (const auto& [addr, endpoint] : addresses) {
    state_.server_addresses = {addr};
    auto at = target();
    ASSERT_TRUE(at.has_value()) << at.error().text;
    EXPECT_EQ(at->endpoint, endpoint) << addr;
  }
  store_->fail(Op::Get, platform_failure_text("locked"));
  // The old cache already knows the password and would hide the failure; a new one has to read.
  state_.secret_cache = std::make_unique<SecretCache>(store_, std::function<void()>{});
  EXPECT_EQ(target().error().text, "Platform secure storage failure: locked");
}

TEST_F(Targets, AFailedDeleteIsLoggedAndAMissingItemIsFine) {
  state_.delete_secret("connection:never-had-one");
  // Settling here keeps this delete from meeting the failure set on the next line. It must log
  // nothing, hence the single line expected below.
  settle(*state_.secret_cache);
  store_->fail(Op::Delete, platform_failure_text("locked"));
  state_.delete_secret("connection:c1");
  for (int i = 0; i < 2000 && !state_.secret_cache->idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  state_.poll_secrets();
  ASSERT_EQ(state_.log.lines.size(), 1u);
  // The time 1000 comes from the fixture's fixed clock.
  EXPECT_EQ(state_.log.lines[0],
            (LogLine{"Could not remove the password from the keyring: Platform secure storage failure: locked", 1000,
                     LogSource::App, LogLevel::Error}));
}

}  // namespace
}  // namespace qdb::app
