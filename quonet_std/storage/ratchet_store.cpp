/*
 * Stores ratchets and ratchet keys as one small file per destination, with the hex of the
 * destination hash as the file name. Loading lists a directory, turns each usable name back into a
 * hash and reads the file behind it; writing builds the same name, so the two directions must
 * agree. Junk is handled by kind: badly named entries are reported and left alone, unreadable
 * files are passed over, and files that were read but hold nothing usable are deleted. Writes
 * create the directory when needed and replace the file atomically.
 */
#include "quonet_std/storage/ratchet_store.h"

#include <dirent.h>
#include <unistd.h>

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "quonet_core/log.h"
#include "quonet_core/msgpack.h"
#include "quonet_core/text.h"
#include "quonet_std/atomic_file.h"
#include "quonet_std/storage/storage_files.h"

namespace quonet_std::storage {

namespace {

constexpr std::string_view RATCHET_LOG = "quonet_std::storage::ratchet_store";

// Steps through the name one UTF-8 character at a time and stops at the first invalid sequence.
// File names on POSIX systems are plain bytes, so a listing can hold names that are not text.
bool ratchet_name_is_text(std::string_view name) {
  for (std::size_t pos = 0; pos < name.size();) {
    quonet_core::Utf8Char c = quonet_core::next_utf8_char(name, pos);
    if (!c.valid) return false;
    pos += c.length;
  }
  return true;
}

// The counterpart of the from_hex step in ratchet_dir_entries: 16 bytes give 32 hex digits.
// Changing one without the other would leave written files unrecognised on the next load.
std::string destination_file_name(const quonet_core::Hash16& destination) { return quonet_core::to_hex(destination); }

// The files of a ratchet directory that are named by a destination hash, in
// directory order. Temporary siblings (and `extra_skipped`) pass silently;
// other names are reported.
std::expected<std::vector<std::pair<quonet_core::Hash16, std::filesystem::path>>, RuntimeError>
ratchet_dir_entries(const std::filesystem::path& dir, std::string_view label, std::string_view extra_skipped,
                    UnreadableEntryReports& reports) {
  std::vector<std::pair<quonet_core::Hash16, std::filesystem::path>> out;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    // A directory that does not exist is simply empty, as before the first write creates it.
    if (errno == ENOENT) return out;
    return std::unexpected(RuntimeError::storage(fmt::format("{} dir: {}", label, IoError::from_errno(errno).message)));
  }
  while (dirent* entry = ::readdir(handle)) {
    // The view points into the directory entry, which the next readdir may overwrite, so what is
    // kept goes into `path` and the decoded hash.
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    std::filesystem::path path = dir / entry->d_name;
    if (!ratchet_name_is_text(name)) {
      reports.report(path);
      continue;
    }
    // The test for an empty suffix matters: every string ends with the empty string, so without it
    // load_ratchet_keys, which passes none, would skip all its files.
    if (name.ends_with(".tmp") || (!extra_skipped.empty() && name.ends_with(extra_skipped))) continue;
    auto hash = quonet_core::from_hex(name);
    if (!hash || hash->size() != 16) {
      reports.report(path);
      continue;
    }
    out.emplace_back(quonet_core::to_array<16>(*hash), std::move(path));
  }
  ::closedir(handle);
  return out;
}

// A ratchet file's content: exactly the keys "ratchet" (32 bytes) and
// "received" (a number).
std::optional<std::pair<quonet_core::Hash32, double>> parse_ratchet_file(quonet_core::ByteView data) {
  // Checking the whole value first means that the map's count is backed by real data, so the loop
  // below cannot run on an invented length.
  if (!values::check_value(data)) return std::nullopt;
  std::size_t c = 0;
  auto count = quonet_core::msgpack::read_map_len(data, c);
  if (!count) return std::nullopt;
  std::optional<quonet_core::Hash32> ratchet;
  std::optional<double> received;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto key = values::read_text(data, c);
    if (!key) return std::nullopt;
    std::string_view name(reinterpret_cast<const char*>(key->data()), key->size());
    if (name == "ratchet") {
      auto bytes = values::read_byte_string(data, c);
      if (!bytes || bytes->size() != 32) return std::nullopt;
      ratchet = quonet_core::to_array<32>(*bytes);
    } else if (name == "received") {
      received = values::read_number(data, c);
      if (!received) return std::nullopt;
    } else {
      // An unknown key rejects the file, and load_ratchets then deletes it. A new field in the
      // format would therefore make this code remove files that carry it.
      return std::nullopt;
    }
  }
  // A map that lacks one of the two keys is as invalid as one with a wrong type; no default is
  // filled in.
  if (!ratchet || !received) return std::nullopt;
  return std::pair{*ratchet, *received};
}

}  // namespace

UnreadableEntryReports& UnreadableEntryReports::process_wide() {
  // A function-local static is initialised once even when several threads arrive together; after
  // that, the mutex in report guards the set.
  static UnreadableEntryReports reports;
  return reports;
}

void UnreadableEntryReports::report(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The size test comes first so that the set stops growing at the limit. A path already in the
  // set fails the insert and is not logged again, which makes repeated loads quiet.
  if (named_.size() >= MAX_NAMED || !named_.insert(path.string()).second) return;
  quonet_core::log::messagef(RATCHET_LOG, quonet_core::log::Level::Warn, "Skipping unreadable storage entry: {}",
                             path.string());
  // Reached only right after a successful insert, so the size equals the limit exactly once: the
  // 32nd path is logged, followed by this closing notice.
  if (named_.size() == MAX_NAMED) {
    quonet_core::log::messagef(RATCHET_LOG, quonet_core::log::Level::Warn,
                               "{} unreadable storage entries named; further ones are skipped silently", MAX_NAMED);
  }
}

quonet_core::Bytes encode_ratchet_file(const quonet_core::Hash32& ratchet, double received) {
  quonet_core::Bytes out;
  // The encoding takes 61 bytes: 1 for the map header, 8 and 34 for the first key and its 32
  // bytes, 9 and 9 for the second key and its number. One allocation is enough.
  out.reserve(64);
  quonet_core::msgpack::write_map_header(out, 2);
  quonet_core::msgpack::write_str(out, std::string_view("ratchet"));
  quonet_core::msgpack::write_bin(out, ratchet);
  quonet_core::msgpack::write_str(out, std::string_view("received"));
  quonet_core::msgpack::write_float64(out, received);
  return out;
}

std::expected<std::vector<StoredRatchet>, RuntimeError> RatchetStore::load_ratchets(
    UnreadableEntryReports& reports) const {
  auto entries = ratchet_dir_entries(ratchets_, RATCHETS_DIR, ".out", reports);
  if (!entries) return std::unexpected(entries.error());
  std::vector<StoredRatchet> out;
  for (const auto& [destination, path] : *entries) {
    auto data = read_file(path, STORAGE_FILE_LIMITS);
    // A file that could not be read, or that vanished since the listing, is left out but not
    // deleted, since its content may be fine. Only content that was read and failed to parse leads
    // to the unlink below.
    if (!data || !*data) continue;
    if (auto parsed = parse_ratchet_file(**data)) {
      out.push_back(StoredRatchet{destination, parsed->first, parsed->second});
    } else {
      ::unlink(path.c_str());
    }
  }
  return out;
}

std::expected<std::vector<StoredRatchetKeys>, RuntimeError> RatchetStore::load_ratchet_keys(
    UnreadableEntryReports& reports) const {
  auto entries = ratchet_dir_entries(ratchet_keys_, RATCHET_KEYS_DIR, {}, reports);
  if (!entries) return std::unexpected(entries.error());
  std::vector<StoredRatchetKeys> out;
  for (const auto& [destination, path] : *entries) {
    auto data = read_file(path, STORAGE_FILE_LIMITS);
    if (!data || !*data) continue;
    // Key bytes are otherwise passed on unparsed; emptiness is the one defect recognised here.
    if ((*data)->empty()) {
      ::unlink(path.c_str());
      continue;
    }
    out.push_back(StoredRatchetKeys{destination, std::move(**data)});
  }
  return out;
}

namespace {

std::expected<void, RuntimeError> write_destination_file(const std::filesystem::path& dir,
                                                         const quonet_core::Hash16& destination,
                                                         quonet_core::ByteView data) {
  // Done on every write, so the first write needs no setup and a directory removed while the
  // program runs is made again.
  if (auto made = create_private_directories(dir); !made) {
    return std::unexpected(RuntimeError::storage(made.error().message));
  }
  if (auto written = write_file_atomic(dir / destination_file_name(destination), data); !written) {
    return std::unexpected(RuntimeError::storage(written.error().text()));
  }
  return {};
}

}  // namespace

std::expected<void, RuntimeError> RatchetStore::write_ratchet(const quonet_core::Hash16& destination,
                                                              const quonet_core::Hash32& ratchet,
                                                              double received) const {
  return write_destination_file(ratchets_, destination, encode_ratchet_file(ratchet, received));
}

std::expected<void, RuntimeError> RatchetStore::write_ratchet_keys(const quonet_core::Hash16& destination,
                                                                   quonet_core::ByteView keys) const {
  return write_destination_file(ratchet_keys_, destination, keys);
}

void RatchetStore::remove_ratchet(const quonet_core::Hash16& destination) const {
  ::unlink((ratchets_ / destination_file_name(destination)).c_str());
}

}  // namespace quonet_std::storage
