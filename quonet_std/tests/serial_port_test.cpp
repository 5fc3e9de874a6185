/*
 * Checks the serial port wrapper against the kernel's own terminal layer, using pseudo terminals
 * in place of hardware. The test holds the master side and opens the other side by path through
 * open_serial_port. It then compares line flags, error codes and transferred bytes. Port
 * operations are coroutines, and the helper `run` drives each of them to its end on the test's own
 * thread, so nothing happens on a port between two calls.
 */
#include "quonet_std/radio/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quonet_std::radio {
namespace {

// The controlling side of a pseudo terminal; the test plays the device.
class PtyMaster {
 public:
  PtyMaster() {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave cannot be opened by name until it has been granted and unlocked, so both steps
    // come before the path is handed out.
    if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0) throw std::runtime_error("no pty");
    path_ = ::ptsname(fd_);
  }
  ~PtyMaster() { close(); }
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // May be called more than once. Setting fd_ to -1 keeps the destructor from closing a descriptor
  // number that has since been given to something else.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // The task must finish within the ten seconds below, because get() waits on a context that
  // nothing else runs.
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // A context that has run out of work stays stopped. Without restart() the second call in a test
  // would return at once and leave its task untouched.
  io.restart();
  io.run_for(std::chrono::seconds(10));
  return future.get();
}

// The settings together with the termios speed constant and character-size bits they have to
// produce.
struct LineCase {
  SerialSettings settings;
  speed_t speed;
  tcflag_t size;
};

TEST(SerialPort, AppliesLineSettingsRawWithoutFlowControl) {
  const LineCase cases[] = {
      {{115200, 8, SerialParity::none, 1}, B115200, CS8},
      {{9600, 7, SerialParity::even, 2}, B9600, CS7},
      {{57600, 5, SerialParity::odd, 1}, B57600, CS5},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    PtyMaster master;
    auto port = open_serial_port(io.get_executor(), master.path(), c.settings);
    ASSERT_TRUE(port.has_value()) << port.error().message();
    termios tio{};
    // Reads the flags back from the kernel through the port's own descriptor, so it sees what took
    // effect and not merely what was requested.
    ASSERT_EQ(::tcgetattr(port->native_handle(), &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), c.speed);
    EXPECT_EQ(::cfgetispeed(&tio), c.speed);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.settings.stopbits == 2);
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    const int flags = ::fcntl(port->native_handle(), F_GETFL);
    EXPECT_NE(flags & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(port->native_handle(), F_GETFD) & FD_CLOEXEC, 0);

    // A pseudo terminal forces 8 data bits without parity; the rest of the
    // character format is checked on what would be applied.
    tio = termios{};
    // Starting from a zeroed structure, each bit found set below was set by make_serial_termios
    // and not left over from the terminal.
    ASSERT_TRUE(make_serial_termios(c.settings, tio).has_value());
    EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
    EXPECT_EQ((tio.c_cflag & PARENB) != 0, c.settings.parity != SerialParity::none);
    EXPECT_EQ((tio.c_cflag & PARODD) != 0, c.settings.parity == SerialParity::odd);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.settings.stopbits == 2);
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  }
}

TEST(SerialPort, RefusesWhatIsNoSerialLine) {
  quonet_std_test::TempDir dir;
  std::ofstream(dir / "plain") << "x";
  PtyMaster master;
  struct Case {
    std::filesystem::path path;
    SerialSettings settings;
    int error;
  };
  // The first two fail because of the path: a regular file opens but is no terminal, and a missing
  // one does not open. The other three use a working pty, so EINVAL can only come from the speed,
  // the data bits or the stop bits.
  const Case cases[] = {
      {dir / "plain", {}, ENOTTY},
      {dir / "missing", {}, ENOENT},
      {master.path(), {12345, 8, SerialParity::none, 1}, EINVAL},
      {master.path(), {115200, 9, SerialParity::none, 1}, EINVAL},
      {master.path(), {115200, 8, SerialParity::none, 3}, EINVAL},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto port = open_serial_port(io.get_executor(), c.path, c.settings);
    ASSERT_FALSE(port.has_value()) << c.path;
    EXPECT_EQ(port.error().value(), c.error) << c.path;
  }
}

TEST(SerialPort, MovesBytesBothWaysUntouched) {
  PtyMaster master;
  asio::io_context io;
  auto port = open_serial_port(io.get_executor(), master.path(), {});
  ASSERT_TRUE(port.has_value());

  // Bytes a cooked line would change: CR, NL, XON/XOFF, DEL, ^C.
  const std::vector<std::uint8_t> in{0x0d, 0x0a, 0x11, 0x13, 0x7f, 0x03, 0xc0, 0x00};
  ASSERT_EQ(::write(master.fd(), in.data(), in.size()), static_cast<ssize_t>(in.size()));
  std::vector<std::uint8_t> got;
  // A read may return only part of what was written, so the pieces are collected until all eight
  // bytes are there.
  while (got.size() < in.size()) {
    std::vector<std::uint8_t> buffer(1024);
    auto n = run(io, port->read_some(buffer));
    ASSERT_TRUE(n.has_value()) << n.error().message();
    ASSERT_GT(*n, 0u);
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, in);

  std::vector<std::uint8_t> out(600);
  // Seven is odd, so i * 7 taken modulo 256 passes through all 256 byte values before it repeats,
  // and 600 bytes cover each of them at least twice.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
  // Nobody reads the master until this call returns, so the data has to fit into the terminal's
  // own buffer.
  ASSERT_TRUE(run(io, port->write_all(out)).has_value());
  std::vector<std::uint8_t> seen;
  while (seen.size() < out.size()) {
    std::uint8_t buffer[1024];
    const ssize_t n = ::read(master.fd(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    seen.insert(seen.end(), buffer, buffer + n);
  }
  EXPECT_EQ(seen, out);
}

TEST(SerialPort, BoundedReadEndsAtItsDeadlineAndStillReadsLater) {
  PtyMaster master;
  asio::io_context io;
  auto port = open_serial_port(io.get_executor(), master.path(), {});
  ASSERT_TRUE(port.has_value());
  std::vector<std::uint8_t> buffer(16);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  auto n = run(io, port->read_some_until(buffer, deadline));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), std::error_code(asio::error::timed_out));
  // The read must not give up early: the timeout counts only once the deadline has passed.
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);

  const std::uint8_t byte = 0x46;
  ASSERT_EQ(::write(master.fd(), &byte, 1), 1);
  // The same port and buffer are used again, which shows that an expired read neither closes the
  // port nor stays pending to take the next byte.
  n = run(io, port->read_some_until(buffer, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(buffer[0], byte);
}

TEST(SerialPort, GoneDeviceEndsAPendingRead) {
  PtyMaster master;
  asio::io_context io;
  auto port = open_serial_port(io.get_executor(), master.path(), {});
  ASSERT_TRUE(port.has_value());
  // The master is gone before the read starts. The read has to end with an error, not with a
  // success of zero bytes that a caller could take for a quiet line.
  master.close();
  std::vector<std::uint8_t> buffer(16);
  auto n = run(io, port->read_some(buffer));
  EXPECT_FALSE(n.has_value());
}

}  // namespace
}  // namespace quonet_std::radio
