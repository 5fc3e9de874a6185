// The BlueZ side's pure pieces: device paths to addresses, the options
// BlueZ passes with its calls (typed by libdbus itself), and the choice of
// the subscription a notification goes out on.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quonet_std/interfaces/ble/bluez/dbus_message.h"
#include "quonet_std/interfaces/ble/bluez/peripheral_io.h"

namespace {

using namespace quonet_std::interfaces::ble;
using namespace quonet_std::interfaces::ble::bluez;

TEST(BleBluezDevicePath, AddressesFromPaths) {
  const std::optional<BleAddress> aabb = BleAddress{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const struct {
    const char* path;
    std::optional<BleAddress> address;
  } cases[] = {
      {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", aabb},
      {"/org/bluez/hci1/dev_aa_bb_cc_dd_ee_ff", aabb},
      {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE", std::nullopt},
      {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF_00", std::nullopt},
      {"/org/bluez/hci0/dev_AA:BB:CC:DD:EE:FF", std::nullopt},
      {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FG", std::nullopt},
      {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_F", std::nullopt},
      {"/org/bluez/hci0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ble_address_of_device_path(c.path), c.address) << c.path;
}

// An AcquireWrite-shaped call whose options dictionary `fill` writes.
DbusMessagePtr options_call(const std::function<void(DBusMessageIter*)>& fill) {
  DbusMessagePtr message(
      dbus_message_new_method_call(":1.1", "/app/char1", "org.bluez.GattCharacteristic1", "AcquireWrite"));
  DBusMessageIter iter, dict;
  dbus_message_iter_init_append(message.get(), &iter);
  dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{sv}", &dict);
  fill(&dict);
  dbus_message_iter_close_container(&iter, &dict);
  return message;
}

template <typename T>
void put(DBusMessageIter* dict, const char* key, int type, const char* signature, T value) {
  DBusMessageIter entry, variant;
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
  dbus_message_iter_append_basic(&variant, type, &value);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(dict, &entry);
}

TEST(BleBluezOptions, KnownKeysTypedUnknownSkipped) {
  const auto message = options_call([](DBusMessageIter* dict) {
    put<const char*>(dict, "device", DBUS_TYPE_OBJECT_PATH, "o", "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF");
    put<dbus_uint16_t>(dict, "mtu", DBUS_TYPE_UINT16, "q", 185);
    put<dbus_uint16_t>(dict, "offset", DBUS_TYPE_UINT16, "q", 5);
    put<const char*>(dict, "link", DBUS_TYPE_STRING, "s", "LE");
    put<dbus_uint32_t>(dict, "future", DBUS_TYPE_UINT32, "u", 7);
  });
  const auto options = dbus_read_gatt_options(message.get());
  ASSERT_TRUE(options);
  EXPECT_EQ(options->device, "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF");
  EXPECT_EQ(options->mtu, 185);
  EXPECT_EQ(options->offset, 5);
  EXPECT_EQ(options->link, "LE");
}

TEST(BleBluezOptions, WrongTypesRefused) {
  const std::function<void(DBusMessageIter*)> fills[] = {
      [](DBusMessageIter* d) { put<dbus_uint32_t>(d, "mtu", DBUS_TYPE_UINT32, "u", 185); },
      [](DBusMessageIter* d) { put<const char*>(d, "device", DBUS_TYPE_STRING, "s", "/org/bluez/hci0/dev_1"); },
      [](DBusMessageIter* d) { put<const char*>(d, "offset", DBUS_TYPE_STRING, "s", "5"); },
  };
  for (const auto& fill : fills) EXPECT_FALSE(dbus_read_gatt_options(options_call(fill).get()));
  // No arguments at all, or a first argument that is no dictionary.
  DbusMessagePtr bare(dbus_message_new_method_call(":1.1", "/app", "org.bluez.GattCharacteristic1", "ReadValue"));
  EXPECT_FALSE(dbus_read_gatt_options(bare.get()));
  const char* text = "mtu";
  dbus_message_append_args(bare.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  EXPECT_FALSE(dbus_read_gatt_options(bare.get()));
}

struct FakeSubscription : NotifySubscription {
  bool stopped = false;
  bool accepts = true;
  std::vector<quonet_core::Bytes> sent;
  bool is_stopped() const override { return stopped; }
  bool emit(quonet_core::ByteView value) override {
    if (!accepts) return false;
    sent.emplace_back(value.begin(), value.end());
    return true;
  }
};

TEST(BleBluezNotify, FirstAcceptingSubscriptionEmitsOnce) {
  auto stopped = std::make_shared<FakeSubscription>();
  stopped->stopped = true;
  auto refusing = std::make_shared<FakeSubscription>();
  refusing->accepts = false;
  auto first = std::make_shared<FakeSubscription>();
  auto second = std::make_shared<FakeSubscription>();
  std::vector<std::shared_ptr<NotifySubscription>> list{stopped, refusing, first, second};
  const quonet_core::Bytes value{1, 2, 3};

  EXPECT_TRUE(notify_subscribers(list, value));
  // The stopped one is gone, the refusing one stays; one emission only.
  EXPECT_EQ(list, (std::vector<std::shared_ptr<NotifySubscription>>{refusing, first, second}));
  EXPECT_EQ(first->sent, std::vector<quonet_core::Bytes>{value});
  EXPECT_TRUE(second->sent.empty());

  first->stopped = second->stopped = true;
  EXPECT_FALSE(notify_subscribers(list, value));
  EXPECT_EQ(list.size(), 1u);
  std::vector<std::shared_ptr<NotifySubscription>> none;
  EXPECT_FALSE(notify_subscribers(none, value));
}

}  // namespace
