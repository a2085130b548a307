// Boost.JSON's own sources, compiled into the release build (cmake/Dependencies.cmake).
#include <boost/json/src.hpp>
