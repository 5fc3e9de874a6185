// Records written through the process-wide log functions carry the label of
// the node the writing thread works for, and none outside any node.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "quonet_core/log.h"
#include "quonet_core/log_thread.h"
#include "quonet_std/thread.h"
#include "support/record_capture.h"

namespace {

namespace log = quonet_core::log;
using quonet_std_test::RecordCapture;

void write_each_kind() {
  log::message("t", log::Level::Info, "message");
  log::messagef("t", log::Level::Info, "messagef {}", 1);
  log::sentence("t", log::Level::Info, "sentence", {{"k", "v"}});
  log::event("t", log::Level::Info, "EVENT", {{"k", "v"}});
}

TEST(ThreadNodeLogger, LabelsRecordsNestsAndEndsWithItsScope) {
  RecordCapture capture;
  const log::Logger outer("outer");
  const log::Logger inner("inner");
  write_each_kind();
  {
    const log::ThreadNodeLogger as_outer(&outer);
    write_each_kind();
    {
      const log::ThreadNodeLogger as_inner(&inner);
      write_each_kind();
    }
    write_each_kind();
    // Another thread is not this node's unless it is told so.
    std::thread([] { log::message("t", log::Level::Info, "elsewhere"); }).join();
  }
  write_each_kind();
  std::vector<std::string> labels;
  for (const auto& entry : capture.entries()) labels.push_back(entry.label);
  const std::vector<std::string> expected{"",      "",      "",      "",      "outer", "outer", "outer",
                                          "outer", "inner", "inner", "inner", "inner", "outer", "outer",
                                          "outer", "outer", "",      "",      "",      "",      ""};
  EXPECT_EQ(labels, expected);
}

// A thread the runtime starts on a node's behalf works for that node too.
TEST(ThreadNodeLogger, DetachedThreadInheritsTheSpawnersNode) {
  RecordCapture capture;
  const log::Logger node("node");
  std::promise<void> written;
  {
    const log::ThreadNodeLogger as_node(&node);
    ASSERT_FALSE(quonet_std::spawn_detached_thread("labelled", [&written] {
      log::message("t", log::Level::Info, "spawned");
      written.set_value();
    }));
  }
  ASSERT_EQ(written.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto entries = capture.messages_containing("spawned");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].label, "node");
}

}  // namespace
