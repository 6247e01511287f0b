// secret_cache.h: SecretCache, the GUI thread's way to the credential store.
// A locked keyring prompts and any call may block, so no frame waits for one:
// every store call runs in order on the thread "qdbcorvane-keyring", and the
// GUI thread reads what is known so far. A lookup that has no answer yet says
// Pending and starts the read; when the answer lands, the wake callable asks
// for a frame and the next lookup has it.
//
// Writes are seen at once (set shows the new password, delete shows none)
// and carried out in order behind the reads already queued; a write that
// fails is reported by poll() with its log text, and the entry is read again
// on the next lookup. A failed read is answered once, then forgotten, so a
// later lookup tries again (the user may unlock the keyring meanwhile).
//
// All methods except the constructor's wake callable run on the GUI thread;
// the callable runs on the keyring thread. The destructor carries out the
// writes still queued (reads are dropped) and joins the thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/secrets.h"

namespace qdb::app {

class SecretCache {
 public:
  struct Lookup {
    enum class Kind : std::uint8_t { Pending, Found, Missing, Failed };
    Kind kind = Kind::Pending;
    std::string text;  // the password when Found, the failure text when Failed
  };

  SecretCache(std::shared_ptr<SecretStore> store, std::function<void()> wake);
  ~SecretCache();
  SecretCache(const SecretCache&) = delete;
  SecretCache& operator=(const SecretCache&) = delete;

  // SecretStore::get, once known.
  Lookup get(const std::string& entry);
  // read_password: a missing entry is created with a generated password.
  Lookup read_password(const std::string& entry);
  // Stores the password; a failure is reported by poll() as the prefix
  // followed by the store's text (e.g. "Could not save the password in the
  // keyring: ").
  void set(const std::string& entry, std::string password, std::string failure_prefix);
  // Removes the entry; a failure is reported as "Could not remove the
  // password from the keyring: {}". A missing entry is fine.
  void delete_(const std::string& entry);
  // Runs work that reads and writes entries itself (moving an instance's
  // passwords) on the keyring thread, in order with the other calls. What
  // is known of the touched entries is forgotten now, so later lookups read
  // them again after the task. Kept on shutdown like a write.
  void run_task(const std::vector<std::string>& touched, std::function<void(SecretStore&)> task);

  // Takes the answers that arrived; returns the log texts of failed writes.
  std::vector<std::string> poll();
  // True when nothing is queued or running; answers may still wait for
  // poll() (for tests and shutdown).
  bool idle() const;

 private:
  enum class Op : std::uint8_t { Get, ReadPassword, Set, Delete, Task };
  struct Job {
    Op op;
    std::string entry;
    std::string password;
    std::string failure_log;  // prefix of the log line when a write fails
    std::uint64_t generation;
    std::function<void(SecretStore&)> task;
  };
  struct Answer {
    Job job;
    Fallible<std::optional<std::string>> result;
  };
  enum class State : std::uint8_t { Unknown, Pending, Found, Missing, Failed };
  struct Entry {
    State state = State::Unknown;
    std::string text;
    std::uint64_t generation = 0;  // bumped by every write, so stale reads are dropped
  };

  Lookup lookup(const std::string& entry, Op read_op);
  void enqueue(Job job);
  void run();

  std::shared_ptr<SecretStore> store_;
  std::function<void()> wake_;
  std::map<std::string, Entry> entries_;  // GUI thread only

  // lock order: mutex_ alone; store calls and wake_ run outside it.
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Job> queue_;
  std::vector<Answer> answers_;
  std::size_t running_ = 0;
  bool stop_ = false;
  std::jthread thread_;
};

}  // namespace qdb::app
