# What a libp2p peer sends: multiaddrs, key records, multistream, the secio and plaintext
# handshakes, yamux and mplex frames.
qchain_fuzz(NAME p2pv2host_fuzz SRCS p2pv2host_fuzz.cc DEPS qchain_p2pv2_host qchain_p2pv2_plaintext)
