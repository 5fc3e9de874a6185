// The BlueZ side's pure pieces: device paths to addresses, the options
// BlueZ passes with its calls (typed by libdbus itself), the choice of the
// subscription a notification goes out on, the values the central role
// reads out of BlueZ's replies and signals, and its batch spacing.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quonet_std/interfaces/ble/bluez/central.h"
#include "quonet_std/interfaces/ble/bluez/dbus_message.h"
#include "quonet_std/interfaces/ble/bluez/device.h"
#include "quonet_std/interfaces/ble/bluez/peripheral_io.h"

namespace {

using namespace quonet_std::interfaces::ble;
using namespace quonet_std::interfaces::ble::bluez;

// Either case of hex digit and either adapter number is accepted. The refused device paths each
// break one thing: five or seven octets, colons for underscores, a G among the digits, or a last
// octet of one digit.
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

// `type`, `signature` and `T` must describe the same D-Bus type. libdbus reads the value through
// an untyped pointer, so a 32-bit `T` with a 16-bit type, for example, would not be caught by the
// compiler.
template <typename T>
void put(DBusMessageIter* dict, const char* key, int type, const char* signature, T value) {
  DBusMessageIter entry, variant;
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  // For strings libdbus expects the address of the char pointer, hence &key. The key has to go in
  // before the variant, as a dictionary entry is a key followed by a value.
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
  dbus_message_iter_append_basic(&variant, type, &value);
  // Containers close from the inside out: the variant first, then the entry that holds it.
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(dict, &entry);
}

TEST(BleBluezOptions, KnownKeysTypedUnknownSkipped) {
  const auto message = options_call([](DBusMessageIter* dict) {
    put<const char*>(dict, "device", DBUS_TYPE_OBJECT_PATH, "o", "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF");
    put<dbus_uint16_t>(dict, "mtu", DBUS_TYPE_UINT16, "q", 185);
    put<dbus_uint16_t>(dict, "offset", DBUS_TYPE_UINT16, "q", 5);
    put<const char*>(dict, "link", DBUS_TYPE_STRING, "s", "LE");
    // An unknown key with a valid type. The read must still succeed and return the four known
    // values.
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
  // Each case puts a known key under the wrong type, and the whole read is refused rather than the
  // one key dropped. In the second, the text looks like a path but is typed as a string, not as an
  // object path.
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
  // The same message is reused, now with a string as its first argument. DBUS_TYPE_INVALID ends
  // the variable argument list.
  dbus_message_append_args(bare.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  EXPECT_FALSE(dbus_read_gatt_options(bare.get()));
}

// Two independent switches: `stopped` marks a subscription that is over, while `accepts` set to
// false models a live one that turns down an emission.
struct FakeSubscription : NotifySubscription {
  bool stopped = false;
  bool accepts = true;
  std::vector<quonet_core::Bytes> sent;
  bool is_stopped() const override { return stopped; }
  bool emit(quonet_core::ByteView value) override {
    if (!accepts) return false;
    // Copies the bytes, because the view does not own them and the record is compared after the
    // call has returned.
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
  // The order matters: the stopped and the refusing subscription come first, so the search has to
  // get past both before it reaches one that accepts.
  std::vector<std::shared_ptr<NotifySubscription>> list{stopped, refusing, first, second};
  const quonet_core::Bytes value{1, 2, 3};

  EXPECT_TRUE(notify_subscribers(list, value));
  // The stopped one is gone, the refusing one stays; one emission only.
  EXPECT_EQ(list, (std::vector<std::shared_ptr<NotifySubscription>>{refusing, first, second}));
  EXPECT_EQ(first->sent, std::vector<quonet_core::Bytes>{value});
  EXPECT_TRUE(second->sent.empty());

  // With both accepting subscriptions stopped, the refusing one is all that remains. The call
  // reports false since nobody emitted, but still removes the stopped entries.
  first->stopped = second->stopped = true;
  EXPECT_FALSE(notify_subscribers(list, value));
  EXPECT_EQ(list.size(), 1u);
  std::vector<std::shared_ptr<NotifySubscription>> none;
  EXPECT_FALSE(notify_subscribers(none, value));
}

// The wait is the last end plus 100 minus now, and 0 once that moment has passed: 1000 + 100 -
// 1030 = 70. In the last case a wrapping addition would give 89 instead of the largest value.
TEST(BleBluezCentral, BatchSpacingFromTheLastSpacedBatchEnd) {
  const struct {
    std::optional<std::uint64_t> last_end;
    std::uint64_t now;
    std::uint64_t wait;
  } cases[] = {
      {std::nullopt, 5, 0},                  // the first batch of the link
      {1000, 1030, 70},                      // 30 ms after the last one ended
      {1000, 1100, 0},                       // 100 ms later
      {1000, 5000, 0},                       //
      {1000, 1000, 100},                     // right after
      {UINT64_MAX - 10, 0, UINT64_MAX},      // the addition saturates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(central_batch_wait_ms(c.last_end, c.now), c.wait) << c.now;
  }
  auto batch = [](std::initializer_list<quonet_core::Bytes> items) {
    BleCommandBatch out;
    for (const auto& item : items) out.push_back(item);
    return out;
  };
  // A batch is short when it holds exactly one command of at most 4 bytes. Five bytes, two
  // commands of one byte, or no command at all do not qualify.
  EXPECT_TRUE(central_batch_is_short(batch({{0x00}})));
  EXPECT_TRUE(central_batch_is_short(batch({{1, 2, 3, 4}})));
  EXPECT_FALSE(central_batch_is_short(batch({{1, 2, 3, 4, 5}})));
  EXPECT_FALSE(central_batch_is_short(batch({{1}, {2}})));
  EXPECT_FALSE(central_batch_is_short(batch({})));
}

// The link MTU is the ATT MTU minus 5, held at 0: 517 gives 512, 23 gives 18, and 3 gives 0 where
// an unsigned subtraction would wrap. An absent ATT MTU gives 23 itself, with nothing taken off.
TEST(BleBluezCentral, LinkMtuFromTheAttMtu) {
  const std::pair<std::optional<std::uint16_t>, std::uint64_t> cases[] = {
      {517, 512}, {23, 18}, {5, 0}, {3, 0}, {0, 0}, {std::nullopt, 23}};
  for (const auto& [att, link] : cases) EXPECT_EQ(central_link_mtu(att), link);
}

TEST(BleBluezCentral, UuidTexts) {
  const auto ours = bluez_parse_uuid("37145b00-442d-4a94-917f-8f42c5da28e3");
  ASSERT_TRUE(ours);
  // Bytes are kept in the order of the text: the first two digits become byte 0 and the last two
  // become byte 15.
  EXPECT_EQ((*ours)[0], 0x37);
  EXPECT_EQ((*ours)[15], 0xe3);
  EXPECT_EQ(bluez_parse_uuid("37145B00-442D-4A94-917F-8F42C5DA28E3"), ours);
  // One digit short and one too many test the length. The other non-empty texts have the right 36
  // characters, so they must fail on content: an x where a dash belongs, a g as a digit, and
  // braces at the ends.
  for (const char* bad : {"", "37145b00-442d-4a94-917f-8f42c5da28e", "37145b00-442d-4a94-917f-8f42c5da28e30",
                          "37145b00x442d-4a94-917f-8f42c5da28e3", "37145b00-442d-4a94-917f-8f42c5da28eg",
                          "{37145b00-442d-4a94-917f-8f42c5da28}"}) {
    EXPECT_FALSE(bluez_parse_uuid(bad)) << bad;
  }
}

// A PropertiesChanged signal of `interface` carrying `properties`.
DbusMessagePtr properties_changed(const char* interface, const DbusProperties& properties) {
  DbusMessagePtr signal(dbus_message_new_signal("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF",
                                                "org.freedesktop.DBus.Properties", "PropertiesChanged"));
  DBusMessageIter iter, invalidated;
  // One iterator appends all three arguments in the order the signal defines: interface name,
  // changed properties, invalidated names.
  dbus_message_iter_init_append(signal.get(), &iter);
  dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &interface);
  dbus_append_properties(&iter, properties);
  // The invalidated list is empty, but the array is still opened and closed so that the third
  // argument exists.
  dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "s", &invalidated);
  dbus_message_iter_close_container(&iter, &invalidated);
  return signal;
}

TEST(BleBluezCentral, SignalValuesTypeChecked) {
  const quonet_core::Bytes beef{0xbe, 0xef};
  // One property for each value type under test, with two that are easy to mistake for a missing
  // value: an empty byte array and a false.
  const auto signal = properties_changed(
      "org.bluez.GattCharacteristic1",
      {{"Value", beef}, {"Empty", quonet_core::Bytes{}}, {"Connected", false}, {"MTU", std::uint16_t{517}},
       {"Mfd", DbusManufacturerData{{0xFFFF, {1, 2}}, {0x004C, {3}}}}, {"Name", std::string("x")}});
  std::map<std::string, std::string> read;
  // The callback runs once per property and tries all six readers on the same iterator, so no
  // reader may move it. A reader that accepted a foreign type would add its own text and spoil the
  // expected string.
  ASSERT_TRUE(dbus_read_properties_changed(signal.get(), "org.bluez.GattCharacteristic1",
                                           [&](std::string_view key, DBusMessageIter* v) {
                                             std::string text;
                                             if (auto b = dbus_variant_bytes(v)) text += "ay" + std::to_string(b->size());
                                             // Tests the optional first and the value second, so a
                                             // false that is present reads "b0" while a value of
                                             // another type adds nothing.
                                             if (auto f = dbus_variant_bool(v)) text += *f ? "b1" : "b0";
                                             if (auto q = dbus_variant_uint16(v)) text += "q" + std::to_string(*q);
                                             // No property here is a signed 16-bit value, so "n"
                                             // must not appear, not even for the unsigned MTU.
                                             if (dbus_variant_int16(v)) text += "n";
                                             if (auto m = dbus_variant_manufacturer_data(v)) {
                                               text += "m" + std::to_string(m->size());
                                             }
                                             if (auto s = dbus_variant_string(v)) text += "s" + *s;
                                             read[std::string(key)] = text;
                                           }));
  EXPECT_EQ(read, (std::map<std::string, std::string>{{"Value", "ay2"},
                                                      {"Empty", "ay0"},
                                                      {"Connected", "b0"},
                                                      {"MTU", "q517"},
                                                      {"Mfd", "m2"},
                                                      {"Name", "sx"}}));
  // Another interface's change is not ours.
  EXPECT_FALSE(dbus_read_properties_changed(signal.get(), "org.bluez.Device1", [](auto, auto) {}));
}

TEST(BleBluezCentral, ManufacturerDataSkipsValuesThatAreNoBytes) {
  // The message serves as a container for the variant and is not sent, so its being a method call
  // rather than a reply makes no difference to the reader.
  DbusMessagePtr reply(dbus_message_new_method_call(":1.1", "/x", "org.freedesktop.DBus.Properties", "Get"));
  DBusMessageIter iter, variant, dict, entry, value;
  dbus_message_iter_init_append(reply.get(), &iter);
  dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "a{qv}", &variant);
  dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "{qv}", &dict);
  // `entry` and `value` are shared between the calls, so each call must close both before the next
  // one reuses them.
  const auto add = [&](dbus_uint16_t company, bool bytes) {
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_UINT16, &company);
    if (bytes) {
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "ay", &value);
      dbus_append_bytes(&value, quonet_core::Bytes{9});
    } else {
      const char* text = "not bytes";
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &value);
      dbus_message_iter_append_basic(&value, DBUS_TYPE_STRING, &text);
    }
    dbus_message_iter_close_container(&entry, &value);
    dbus_message_iter_close_container(&dict, &entry);
  };
  // The entry to be skipped goes in first, so the reader has to carry on past it to find the good
  // one.
  add(0xFFFF, false);
  add(0x0001, true);
  dbus_message_iter_close_container(&variant, &dict);
  dbus_message_iter_close_container(&iter, &variant);
  DBusMessageIter read;
  ASSERT_TRUE(dbus_message_iter_init(reply.get(), &read));
  // One unusable value costs its own entry and not the whole map, unlike the GATT options above,
  // where a wrong type refuses everything.
  EXPECT_EQ(dbus_variant_manufacturer_data(&read), (DbusManufacturerData{{0x0001, {9}}}));
}

}  // namespace
