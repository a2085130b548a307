// Separate compilation of Asio: its sources are built here once instead of in every translation
// unit that includes its headers. (Nothing uses Beast yet; its sources join here with its first
// user, as BOOST_BEAST_SEPARATE_COMPILATION beside BOOST_ASIO_SEPARATE_COMPILATION.)
#include <boost/asio/impl/src.hpp>
