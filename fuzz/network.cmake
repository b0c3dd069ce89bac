# The envelope, key and address readers of the peer network, compiled without the network's
# logging (which the clang fuzzing build does not take).
find_library(QCHAIN_SNAPPY_LIB snappy REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
set(p2p ${CMAKE_SOURCE_DIR}/kernel/network/p2p)
qchain_fuzz(NAME network_fuzz
  SRCS network_fuzz.cc ${p2p}/message.cc ${p2p}/budget.cc ${p2p}/queue.cc ${p2p}/key.cc
       ${p2p}/multiaddr.cc ${p2p}/selection.cc
  DEPS qchain_protos qchain_crypto_hash qchain_crypto_core qchain_utils ${QCHAIN_SNAPPY_LIB}
       ZLIB::ZLIB OpenSSL::Crypto)
