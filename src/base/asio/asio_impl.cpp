// Separate compilation of Asio and Beast: their sources are built here once instead of in every
// translation unit that includes their headers.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
