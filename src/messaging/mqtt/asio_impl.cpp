// The one translation unit that compiles Asio and Beast for the whole
// project (separate compilation keeps every other unit light).
#include <utility>

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
