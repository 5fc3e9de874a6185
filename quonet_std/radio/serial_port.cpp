#include "quonet_std/radio/serial_port.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace quonet_std::radio {

namespace {

struct SpeedConstant {
  std::uint32_t baud;
  speed_t constant;
};

constexpr SpeedConstant SERIAL_SPEEDS[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<SerialPort, std::error_code> open_serial_port(const asio::any_io_executor& executor,
                                                            const std::filesystem::path& path,
                                                            const SerialSettings& settings) {
  speed_t speed = 0;
  bool known = false;
  for (const SpeedConstant& s : SERIAL_SPEEDS) {
    if (s.baud == settings.speed) {
      speed = s.constant;
      known = true;
    }
  }
  if (!known) return std::unexpected(std::make_error_code(std::errc::invalid_argument));

  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  SerialPort port(executor, fd);

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return std::unexpected(last_error());
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= CLOCAL | CREAD;
  switch (settings.databits) {
    case 5:
      tio.c_cflag |= CS5;
      break;
    case 6:
      tio.c_cflag |= CS6;
      break;
    case 7:
      tio.c_cflag |= CS7;
      break;
    default:
      tio.c_cflag |= CS8;
      break;
  }
  if (settings.parity != Parity::None) tio.c_cflag |= PARENB;
  if (settings.parity == Parity::Odd) tio.c_cflag |= PARODD;
  if (settings.stopbits == 2) tio.c_cflag |= CSTOPB;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // A read hands over whatever has arrived; the descriptor is non-blocking
  // anyway, and readiness comes from the reactor.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) return std::unexpected(last_error());
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return std::unexpected(last_error());
  return port;
}

}  // namespace quonet_std::radio
