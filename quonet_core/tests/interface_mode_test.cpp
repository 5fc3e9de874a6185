/*
 * Checks the two small lookup modules for interfaces: modes, which convert between enum, byte,
 * keyword and display text, and kinds, which are derived from a configured type string and turned
 * back into a type name. The tests are table driven: rows of inputs and expected results are
 * looped over, and a row that isn't recognised expects nullopt, Other or a fallback name. They
 * share no state, so they can run in any order.
 */
#include "quonet_core/interface_mode.h"

#include <gtest/gtest.h>

#include "quonet_core/interface_kind.h"

namespace quonet_core {
namespace {

TEST(InterfaceMode, ValuesAndNames) {
  struct Case {
    InterfaceMode mode;
    int value;
    std::string_view display;
    std::string_view debug;
  };
  const Case cases[] = {
      {InterfaceMode::Full, 1, "Full", "Full"},
      {InterfaceMode::PointToPoint, 2, "Point-to-Point", "PointToPoint"},
      {InterfaceMode::AccessPoint, 3, "Access Point", "AccessPoint"},
      {InterfaceMode::Roaming, 4, "Roaming", "Roaming"},
      {InterfaceMode::Boundary, 5, "Boundary", "Boundary"},
      {InterfaceMode::Gateway, 6, "Gateway", "Gateway"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.mode), c.value);
    EXPECT_EQ(display_text(c.mode), c.display);
    EXPECT_EQ(debug_text(c.mode), c.debug);
    EXPECT_EQ(interface_mode_from_byte(static_cast<std::uint8_t>(c.value)), c.mode);
  }
  // Modes occupy bytes 1 to 6, so 0 and 7 are the nearest values outside on each side and 255 is
  // the largest byte. An unknown byte has to give nullopt, not an enum value without a name.
  EXPECT_EQ(interface_mode_from_byte(0), std::nullopt);
  EXPECT_EQ(interface_mode_from_byte(7), std::nullopt);
  EXPECT_EQ(interface_mode_from_byte(255), std::nullopt);
}

TEST(InterfaceMode, ParsesEveryKeyword) {
  const std::pair<std::string_view, InterfaceMode> keywords[] = {
      {"full", InterfaceMode::Full},
      {"pointtopoint", InterfaceMode::PointToPoint},
      {"ptp", InterfaceMode::PointToPoint},
      {"accesspoint", InterfaceMode::AccessPoint},
      {"access_point", InterfaceMode::AccessPoint},
      {"ap", InterfaceMode::AccessPoint},
      {"roaming", InterfaceMode::Roaming},
      {"boundary", InterfaceMode::Boundary},
      {"gateway", InterfaceMode::Gateway},
      {"gw", InterfaceMode::Gateway},
  };
  // Several spellings may lead to one mode, such as "accesspoint", "access_point" and "ap". The
  // keyword is streamed so that a failure names the row.
  for (const auto& [keyword, mode] : keywords) {
    EXPECT_EQ(parse_interface_mode(keyword), mode) << keyword;
  }
}

TEST(InterfaceMode, FoldsAsciiCaseAndTrimsUnicodeWhiteSpace) {
  const std::pair<std::string_view, InterfaceMode> cases[] = {
      {" Gateway\t", InterfaceMode::Gateway},
      {"GW", InterfaceMode::Gateway},
      {"PTP", InterfaceMode::PointToPoint},
      {"Access_Point", InterfaceMode::AccessPoint},
      {"PointToPoint", InterfaceMode::PointToPoint},
      {"\r\n\v\fROAMING\n", InterfaceMode::Roaming},
      {"\u00a0full\u3000", InterfaceMode::Full},        // no-break space, ideographic space
      {"\u2003\u0085boundary\u2028\u202f", InterfaceMode::Boundary},
  };
  for (const auto& [text, mode] : cases) {
    EXPECT_EQ(parse_interface_mode(text), mode) << text;
  }
}

TEST(InterfaceMode, UnknownKeywordsGiveNone) {
  // Only the ends are trimmed, so "fu ll" fails, and "gatewayx" shows that a keyword must match in
  // full, not as a prefix. The last row passes its length because a view built from the plain
  // literal would stop at the NUL and parse as "gw".
  const std::string_view unknown[] = {
      "",
      " \t ",
      "\u00a0",
      "point_to_point",
      "access point",
      "point-to-point",
      "Point-to-Point",
      "Access Point",
      "fu ll",
      "gatewayx",
      "\u200bgateway",            // zero-width space is not white space
      "ROAM\u0130NG",             // capital I with dot above is not folded
      "\u00c1P",                  // capital A with acute
      "\xef\xbc\xa6ull",          // fullwidth F
      "\xffgw",                   // an invalid byte is not white space
      std::string_view("gw\0", 3),
  };
  for (auto text : unknown) {
    EXPECT_EQ(parse_interface_mode(text), std::nullopt) << text;
  }
}

TEST(InterfaceMode, OnlySomeDisplayNamesParseBack) {
  for (int v = 1; v <= 6; ++v) {
    auto mode = static_cast<InterfaceMode>(v);
    // The display texts of modes 2 and 3 contain a hyphen or a space, which the parser doesn't
    // accept; the other four are their own keyword once case is folded.
    bool parses_back = mode != InterfaceMode::PointToPoint && mode != InterfaceMode::AccessPoint;
    EXPECT_EQ(parse_interface_mode(display_text(mode)).has_value(), parses_back)
        << display_text(mode);
    if (parses_back) {
      EXPECT_EQ(parse_interface_mode(display_text(mode)), mode);
    }
  }
}

TEST(InterfaceKind, KindOfConfiguredType) {
  // The type string is matched exactly and with its case: "udpinterface" gives Other although
  // "UDPInterface" gives Udp. Unknown and empty types also give Other rather than an error.
  const std::pair<std::string_view, InterfaceKind> cases[] = {
      {"TCPClientInterface", InterfaceKind::Tcp},
      {"TCPServerInterface", InterfaceKind::Tcp},
      {"UDPInterface", InterfaceKind::Udp},
      {"I2PInterface", InterfaceKind::I2p},
      {"SerialInterface", InterfaceKind::Serial},
      {"VNodeInterface", InterfaceKind::VNode},
      {"VNodeMultiInterface", InterfaceKind::VNode},
      {"KISSInterface", InterfaceKind::Kiss},
      {"AX25KISSInterface", InterfaceKind::Kiss},
      {"LocalInterface", InterfaceKind::LocalClient},
      {"LocalServerInterface", InterfaceKind::LocalClient},
      {"LocalClientInterface", InterfaceKind::LocalClient},
      {"PipeInterface", InterfaceKind::Pipe},
      {"AutoInterface", InterfaceKind::Auto},
      {"BLEInterface", InterfaceKind::Ble},
      {"BackboneInterface", InterfaceKind::Other},
      {"udpinterface", InterfaceKind::Other},
      {"", InterfaceKind::Other},
  };
  for (const auto& [type, kind] : cases) {
    EXPECT_EQ(interface_kind_for_type(type), kind) << type;
  }
  // These numbers are fixed because the kind is passed as a plain byte to interface_type_name,
  // whose rows below use 8, 10 and 11.
  EXPECT_EQ(static_cast<int>(InterfaceKind::ByteChannel), 8);
  EXPECT_EQ(static_cast<int>(InterfaceKind::Ble), 10);
  EXPECT_EQ(static_cast<int>(InterfaceKind::Other), 11);
}

TEST(InterfaceKind, TypeNameShown) {
  struct Case {
    std::uint8_t kind;
    std::string_view name;
    std::string_view type;
  };
  // Kinds 1 to 10 decide the type alone, so {1, "tcp_server"} is still UDP. Kind 0 looks at the
  // name only to tell a server from a client, with client as the default. Kind 11 and the unknown
  // 200 go by how the name starts, and fall back to "Interface" when nothing fits.
  const Case cases[] = {
      {0, "tcp_server/10.0.0.1:4242", "TCPServerInterface"},
      {0, "TCPServerInterface[main/0.0.0.0:4242]", "TCPServerInterface"},
      {0, "tcp_client_backbone", "TCPClientInterface"},
      {0, "anything", "TCPClientInterface"},
      {1, "tcp_server", "UDPInterface"},
      {2, "", "I2PInterface"},
      {3, "", "SerialInterface"},
      {4, "", "VNodeInterface"},
      {5, "", "KISSInterface"},
      {6, "", "LocalClientInterface"},
      {7, "", "PipeInterface"},
      {8, "", "ByteChannelInterface"},
      {9, "", "AutoInterface"},
      {10, "", "BLEInterface"},
      {11, "auto/fe80::1", "AutoInterface"},
      {11, "AutoInterface[lan]", "AutoInterface"},
      {11, "tcp_client_x", "TCPClientInterface"},
      {11, "TCPServer x", "TCPServerInterface"},
      {11, "udp_lan", "UDPInterface"},
      {11, "Local", "LocalClientInterface"},
      {11, "serial_x", "Interface"},
      {11, "", "Interface"},
      {200, "udp", "UDPInterface"},
  };
  for (const auto& c : cases) {
    // Without the int cast the uint8_t kind would be printed as a character.
    EXPECT_EQ(interface_type_name(c.kind, c.name), c.type) << int(c.kind) << " " << c.name;
  }
}

}  // namespace
}  // namespace quonet_core
