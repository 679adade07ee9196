// The one translation unit that compiles Asio and Beast for the MQTT client
// (separate compilation keeps the client's own units light).
#include <utility>

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
