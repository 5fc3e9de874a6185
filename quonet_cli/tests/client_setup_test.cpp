// The tools' client set-up without a daemon: what the configuration
// directory decides (instance name, storage, RPC key), and a node that
// cannot attach failing with the instance it tried.

#include "quonet_cli/tools/client_setup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include <openssl/sha.h>

namespace {

using quonet_cli::tools::set_up_client;

// A directory of its own for each case, under a random name so that parallel runs do not share
// files, and deleted with its contents when the case ends.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    path = std::filesystem::temp_directory_path() / ("client-setup-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  void write(const std::filesystem::path& name, const std::string& text) const {
    // An ofstream does not create directories, and "keep/transport_identity" needs "keep" to exist
    // first.
    std::filesystem::create_directories((path / name).parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // set_up_client reads it.
    std::ofstream(path / name, std::ios::binary) << text;
  }
};

TEST(ClientSetup, TheConfigurationDirectoryNamesInstanceStorageAndKey) {
  // The key expected below is the SHA-256 digest of these 64 identity bytes.
  const std::string identity(64, '\x11');
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), digest.data());
  struct Case {
    const char* name;
    std::string config;  // empty: no file
    std::string identity_at;
    std::string instance;
    std::string storage;
    bool key;
  };
  // The last case leaves its section header unclosed: set-up still succeeds, with the default
  // instance and storage but without a parsed configuration.
  const Case cases[] = {
      {"no configuration", "", "storage/transport_identity", "default", "storage", true},
      {"a named instance and storage", "[varimesh]\n  instance_name = lab\n  storage_path = keep\n",
       "keep/transport_identity", "lab", "keep", true},
      {"no identity to derive a key from", "[varimesh]\n  instance_name = lab\n", "", "lab", "storage", false},
      {"an unreadable configuration", "[varimesh\n", "", "default", "storage", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (!c.config.empty()) dir.write("config", c.config);
    if (!c.identity_at.empty()) dir.write(c.identity_at, identity);
    auto setup = set_up_client(dir.path, false);
    ASSERT_TRUE(setup.has_value());
    EXPECT_EQ(setup->config_dir, dir.path);
    EXPECT_EQ(setup->config.has_value(), !c.config.empty() && c.config != "[varimesh\n");
    EXPECT_EQ(setup->instance_name, c.instance);
    // This must be an ASSERT, because the key is dereferenced next.
    ASSERT_EQ(setup->rpc_key.has_value(), c.key);
    if (c.key) {
      EXPECT_TRUE(std::equal(digest.begin(), digest.end(), setup->rpc_key->bytes().begin()));
    }
    EXPECT_FALSE(setup->node) << "no node was asked for";
  }
}

TEST(ClientSetup, ANodeWithNoDaemonToAttachToFailsWithTheInstanceItTried) {
  ScratchDir dir;
  // The random suffix makes it practically impossible that a running daemon already answers to
  // this name.
  const std::string instance = "nobody-" + std::to_string(std::random_device{}());
  dir.write("config", "[varimesh]\n  instance_name = " + instance + "\n");
  auto setup = set_up_client(dir.path, true);
  ASSERT_FALSE(setup.has_value());
  EXPECT_EQ(setup.error().instance_name, instance);
  // The detail depends on the system, so it is only required to be non-empty and is then spliced
  // into the expected message.
  EXPECT_FALSE(setup.error().error.text().empty());
  EXPECT_EQ(quonet_cli::tools::connect_failure_text(setup.error()),
            "Could not connect to a running Varimesh daemon on vns/" + instance +
                ".\nStart qnsd first.\nDetail: " + setup.error().error.text());
}

}  // namespace
