/*
 * Replaces the global log sink while it lives and copies each record into owned strings, which may
 * be read after the record is gone. One mutex guards the stored entries, and readers work on
 * copies. Overlapping captures must end in reverse order, because each restores the sink it found.
 */
#include "support/record_capture.h"

namespace quonet_std_test {

// The first match wins, and the marker tells a missing field from an empty one.
std::string RecordCapture::Entry::field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return "<absent>";
}

RecordCapture::RecordCapture() : previous_(quonet_core::log::sink()) { quonet_core::log::set_sink(this); }

RecordCapture::~RecordCapture() { quonet_core::log::set_sink(previous_); }

bool RecordCapture::enabled(std::string_view, quonet_core::log::Level) const { return true; }

void RecordCapture::write(const quonet_core::log::Record& record) {
  Entry e{std::string(record.target), record.level, std::string(record.event), std::string(record.message), {},
          std::string(record.label)};
  for (const auto& f : record.fields) e.fields.emplace_back(std::string(f.key), f.value);
  // Taken only once the entry is built, which keeps the copying outside the lock.
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(e));
}

std::vector<RecordCapture::Entry> RecordCapture::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<RecordCapture::Entry> RecordCapture::events(std::string_view name) const {
  std::vector<Entry> out;
  // entries() returns a copy, so moving out of it leaves the stored records intact.
  for (auto& e : entries()) {
    if (e.event == name) out.push_back(std::move(e));
  }
  return out;
}

std::vector<RecordCapture::Entry> RecordCapture::messages_containing(std::string_view text) const {
  std::vector<Entry> out;
  for (auto& e : entries()) {
    if (e.message.find(text) != std::string::npos) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace quonet_std_test
