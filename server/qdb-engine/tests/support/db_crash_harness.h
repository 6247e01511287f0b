// db_crash_harness.h: kill-and-reopen rounds over a durable database. A
// forked writer creates a chain of nodes, one unit per step (node i
// carries label :N and property i, relationship i-1 joins node i-1 to node i) and reports each
// step on a pipe once the database acknowledged it; the parent kills it with
// SIGKILL at a random moment, reopens the directory and checks that every
// acknowledged step is there, whole.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "db_test_util.h"
#include "store/bits.h"
#include "store/graph.h"

namespace qdb::testing {

// The writer, in the child: never returns.
[[noreturn]] inline void crash_writer(const std::string& dir, StorageEngine engine, int fd) {
  auto opened = open_durable(dir, engine);
  if (!opened) _exit(3);
  Database& db = **opened;
  std::uint64_t i = db.graph().node_count();
  for (;; ++i) {
    // One unit per step, so a kill leaves each step whole or absent.
    const std::string text(16 + i % 64, static_cast<char>('a' + i % 26));
    if (!db.begin_unit()) _exit(4);
    auto n = db.create_node({"N"}, {{"i", Value::integer(static_cast<std::int64_t>(i))}, {"s", Value::string(text)}});
    if (!n || n->value != i) _exit(5);
    if (i > 0) {
      auto r = db.create_rel("NEXT", NodeId(i - 1), NodeId(i), {{"i", Value::integer(static_cast<std::int64_t>(i))}});
      if (!r || r->value != i - 1) _exit(6);
      if (!db.set_node_prop(NodeId(i - 1), "next", Value::integer(static_cast<std::int64_t>(i)))) _exit(7);
    }
    if (!db.commit_unit()) _exit(8);
    if (::write(fd, &i, sizeof i) != static_cast<ssize_t>(sizeof i)) _exit(9);
  }
}

// One round: returns the number of steps acknowledged so far (all rounds).
inline std::uint64_t crash_round(const std::string& dir, StorageEngine engine, std::mt19937_64& rng,
                                 std::chrono::milliseconds max_run) {
  int fds[2];
  if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    crash_writer(dir, engine, fds[1]);
  }
  ::close(fds[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % max_run.count()));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << WEXITSTATUS(status);
  std::uint64_t acked = 0;
  bool any = false;
  std::uint64_t v;
  while (::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    acked = v;
    any = true;
  }
  ::close(fds[0]);
  return any ? acked + 1 : 0;
}

// Every acknowledged step reads back whole.
inline void check_chain(const std::string& dir, StorageEngine engine, std::uint64_t acked) {
  auto opened = open_durable(dir, engine);
  ASSERT_TRUE(opened) << opened.error().to_string();
  Database& db = **opened;
  ASSERT_GE(db.graph().node_count(), acked);
  const auto i_key = db.prop_key_id("i");
  const auto next_key = db.prop_key_id("next");
  if (acked > 0) {
    ASSERT_TRUE(i_key);
  }
  for (std::uint64_t i = 0; i < acked; ++i) {
    const auto labels = db.node_labels(NodeId(i));
    ASSERT_TRUE(labels) << "node " << i << ": " << labels.error().to_string();
    ASSERT_EQ(labels->size(), 1u);
    ASSERT_EQ(*db.node_property(NodeId(i), *i_key), Value::integer(static_cast<std::int64_t>(i)));
    if (i == 0) continue;
    const auto rel = db.rel_record(RelId(i - 1));
    ASSERT_TRUE(rel) << "relationship " << i - 1;
    EXPECT_EQ(rel->source, NodeId(i - 1));
    EXPECT_EQ(rel->target, NodeId(i));
    ASSERT_TRUE(next_key);
    EXPECT_EQ(*db.node_property(NodeId(i - 1), *next_key), Value::integer(static_cast<std::int64_t>(i)));
    EXPECT_EQ(*db.rel_property(RelId(i - 1), *i_key), Value::integer(static_cast<std::int64_t>(i)));
  }
}

}  // namespace qdb::testing
