// Boost.JSON's compiled part, built here once: Debian ships the library's
// headers with Boost but no binary of it, and every reader of JSON in this
// layer links against this one copy.
#include <boost/json/src.hpp>
