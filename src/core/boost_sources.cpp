// The compiled parts of Boost.Asio (with its TLS layer) and Boost.Beast, built
// once here instead of inline in every file that includes them: the project
// defines BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION,
// which roughly halves the build time of a file using them and keeps one
// copy of that code in the binary.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
