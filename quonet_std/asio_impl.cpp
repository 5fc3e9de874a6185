// The one translation unit that compiles Asio's implementation
// (ASIO_SEPARATE_COMPILATION); every other file includes only its headers.
#include <asio/impl/src.hpp>
