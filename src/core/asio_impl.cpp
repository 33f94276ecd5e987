// The one translation unit that compiles Asio, its TLS layer and Beast (separate compilation):
// every other file includes only their declarations, which keeps the build lean.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
