/*
 * Lists the system's interface addresses and narrows them to one IPv6 link-local address per
 * usable NIC. scan_nics joins the two steps: list_interface_addresses copies the system list into
 * plain entries, and select_nics filters them and looks up each NIC's index. select_nics gets both
 * the entries and the lookup as arguments, so its rules can run without touching the system.
 */
#include "quonet_std/interfaces/auto/nic.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "quonet_core/log.h"

namespace quonet_std::interfaces::auto_ {

namespace {

namespace qlog = quonet_core::log;

std::string nic_entry_address_text(const InterfaceAddressEntry& entry) {
  if (entry.ipv6) return ipv6_text(entry.address);
  char buffer[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, entry.address.data(), buffer, sizeof buffer);
  return buffer;
}

bool nic_entry_is_loopback(const InterfaceAddressEntry& entry) {
  if (!entry.ipv6) return entry.address[0] == 127;
  static constexpr Ipv6Address loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return entry.address == loopback;
}

bool nic_entry_is_link_local_v6(const InterfaceAddressEntry& entry) {
  // Tests the prefix fe80::/10, whose last two bits lie in the second byte. 0xBF & 0xC0 is 0x80,
  // so febf:: still counts, while fec0:: does not.
  return entry.ipv6 && entry.address[0] == 0xFE && (entry.address[1] & 0xC0) == 0x80;
}

bool nic_has_ignored_prefix(std::string_view name) {
  // The dash matters: "br-1a2b" is left out, but a bridge named "br0" stays eligible.
  return name.starts_with("docker") || name.starts_with("veth") || name.starts_with("br-");
}

bool nic_listed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::expected<std::vector<InterfaceAddressEntry>, int> list_interface_addresses() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return std::unexpected(errno);
  // Frees the system's list on every way out, including an exception from the vector. Names and
  // addresses are copied into the entries, so none of them points into the freed list.
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(head, freeifaddrs);
  std::vector<InterfaceAddressEntry> out;
  for (const ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    // getifaddrs reports interfaces without an address with a null ifa_addr, which must not be
    // dereferenced below.
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    InterfaceAddressEntry entry;
    entry.name = a->ifa_name;
    if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      entry.ipv6 = true;
      std::memcpy(entry.address.data(), &sa->sin6_addr, 16);
    } else if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // Fills only the first 4 bytes and leaves the rest zero. The ipv6 flag tells the two forms
      // apart.
      std::memcpy(entry.address.data(), &sa->sin_addr, 4);
    } else {
      continue;  // link-layer entries carry no IP address
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::uint32_t system_interface_index(const std::string& name) { return if_nametoindex(name.c_str()); }

std::vector<NicAddress> select_nics(const AutoInterfaceSettings& settings,
                                    const std::vector<InterfaceAddressEntry>& entries,
                                    const std::function<std::uint32_t(const std::string&)>& index_of) {
  qlog::messagef(AUTO_LOG_TARGET, qlog::Level::Debug, "AutoInterface: if_addrs returned {} entries", entries.size());
  // Unset means every NIC is allowed. A `devices` text that is set but empty becomes a list with
  // one empty name, which no named NIC matches.
  std::optional<std::vector<std::string>> allowed;
  if (settings.devices) allowed = split_device_list(*settings.devices);
  std::vector<std::string> ignored;
  if (settings.ignored_devices) ignored = split_device_list(*settings.ignored_devices);
  std::set<std::string> taken;
  std::vector<NicAddress> out;

  for (const InterfaceAddressEntry& entry : entries) {
    const bool loopback = nic_entry_is_loopback(entry);
    // The level is asked first so that the address text is not built when nobody will see it.
    if (qlog::enabled(AUTO_LOG_TARGET, qlog::Level::Trace)) {
      qlog::messagef(AUTO_LOG_TARGET, qlog::Level::Trace, "AutoInterface: evaluating iface '{}' addr={} loopback={}",
                     entry.name, nic_entry_address_text(entry), loopback);
    }
    // Loopback addresses would fail the link-local test as well; this earlier step gives the trace
    // its exact reason.
    if (loopback) {
      qlog::messagef(AUTO_LOG_TARGET, qlog::Level::Trace, "AutoInterface: '{}' skipped (loopback)", entry.name);
      continue;
    }
    if (!nic_entry_is_link_local_v6(entry)) {
      if (qlog::enabled(AUTO_LOG_TARGET, qlog::Level::Trace)) {
        qlog::messagef(AUTO_LOG_TARGET, qlog::Level::Trace, "AutoInterface: '{}' skipped (not link-local v6: {})",
                       entry.name, nic_entry_address_text(entry));
      }
      continue;
    }
    if (nic_has_ignored_prefix(entry.name)) {
      qlog::messagef(AUTO_LOG_TARGET, qlog::Level::Trace, "AutoInterface: '{}' skipped (default-ignored prefix)",
                     entry.name);
      continue;
    }
    if (allowed && !nic_listed(*allowed, entry.name)) continue;
    if (nic_listed(ignored, entry.name)) continue;
    // Comes after the address filters, so a global address listed first does not use up the NIC's
    // name. It comes before the index lookup, so a NIC with several link-local addresses is looked
    // up, and warned about, only once.
    if (!taken.insert(entry.name).second) continue;
    // The lookup takes a C string and would stop at an embedded null, finding the index of a
    // different, shorter name. Such a name gets index 0 and is skipped.
    const bool representable = entry.name.find('\0') == std::string::npos;
    const std::uint32_t index = representable ? index_of(entry.name) : 0;
    if (index == 0) {
      qlog::messagef(AUTO_LOG_TARGET, qlog::Level::Warn, "Could not get interface index for {}, skipping", entry.name);
      continue;
    }
    out.push_back(NicAddress{entry.name, entry.address, index});
  }
  return out;
}

std::vector<NicAddress> scan_nics(const AutoInterfaceSettings& settings) {
  auto entries = list_interface_addresses();
  if (!entries) {
    qlog::messagef(AUTO_LOG_TARGET, qlog::Level::Warn, "Failed to enumerate network interfaces: {}",
                   AutoIoError::from_errno(entries.error()).text);
    // Callers see the same empty list as when no NIC qualifies; only the warning tells the two
    // apart.
    return {};
  }
  return select_nics(settings, *entries, system_interface_index);
}

}  // namespace quonet_std::interfaces::auto_
