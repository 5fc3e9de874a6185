// Opens a storage directory as a node does, for the process-level tests.
//
//   storage_node identity DIR [gate]
//       opens the storage and loads or creates its transport identity;
//       prints the identity hash. With "gate" it first prints "ready" and
//       waits for a line on standard input, so that a test can release
//       several processes at the same instant.
//   storage_node flush DIR TAG COUNT
//       opens the storage and COUNT times adds a known destination of its
//       own (first byte TAG) and a packet hash, then saves.
// Warnings and errors are logged (standard output); the error that ends a
// failed step goes to standard error and the exit status is 1.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_std/logging.h"
#include "quonet_std/storage/file_storage.h"
#include "quonet_std/storage/identity_file.h"

namespace {

int run_identity(const char* dir, bool gate) {
  if (gate) {
    std::printf("ready\n");
    std::fflush(stdout);
    char line[8];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
  }
  auto opened = quonet_std::storage::FileStorage::open(dir, quonet_core::transport::StorageCaps::default_caps());
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 1;
  }
  auto identity = quonet_std::storage::load_or_create_transport_identity(dir, quonet_core::system_random());
  if (!identity) {
    std::fprintf(stderr, "%s\n", identity.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", quonet_core::to_hex(identity->hash()).c_str());
  return 0;
}

int run_flush(const char* dir, std::uint8_t tag, int count) {
  auto opened = quonet_std::storage::FileStorage::open(dir, quonet_core::transport::StorageCaps::default_caps());
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 1;
  }
  quonet_core::transport::KnownIdentity record;
  record.public_key = quonet_core::get_public_key(quonet_core::generate_identity(quonet_core::system_random()));
  for (int i = 0; i < count; ++i) {
    quonet_core::Hash16 destination{};
    destination[0] = tag;
    destination[1] = static_cast<std::uint8_t>(i >> 8);
    destination[2] = static_cast<std::uint8_t>(i);
    opened->tables.insert_known_identity(destination, record);
    quonet_core::Hash32 packet{};
    packet[0] = tag;
    packet[1] = static_cast<std::uint8_t>(i >> 8);
    packet[2] = static_cast<std::uint8_t>(i);
    opened->tables.add_packet_hash(packet);
    auto snapshot = opened->persistence->snapshot_dirty_tables(opened->tables);
    if (!snapshot) return 1;
    auto result = quonet_std::storage::save_storage_tables(std::move(*snapshot));
    if (!result.known_destinations.written || !result.packet_hashes.written) return 1;
    opened->persistence->clear_after_save(opened->tables, result);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  quonet_std::build_logging("warn");
  std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "identity" && (argc == 3 || argc == 4)) {
    return run_identity(argv[2], argc == 4 && std::string_view(argv[3]) == "gate");
  }
  if (command == "flush" && argc == 5) {
    return run_flush(argv[2], static_cast<std::uint8_t>(std::atoi(argv[3])), std::atoi(argv[4]));
  }
  std::fprintf(stderr, "usage: storage_node identity DIR [gate] | flush DIR TAG COUNT\n");
  return 2;
}
