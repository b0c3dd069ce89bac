# The client's readers of other parties' files and of its user's arguments.
qchain_fuzz(NAME client_fuzz SRCS client_fuzz.cc DEPS qchain_client_cmd)
