# Stored UTXO values and the message lists carried in transactions' write sets.
qchain_fuzz(NAME state_records_fuzz
  SRCS state_records_fuzz.cc ${CMAKE_SOURCE_DIR}/bcs/ledger/qledger/state/utxo/utxo_item.cc
  DEPS qchain_qldgpb qchain_protos qchain_kernel_ledger qchain_bigint qchain_json
       qchain_ledger_def)
