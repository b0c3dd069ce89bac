# The genesis parser and the id functions, built from their sources so that the target does
# not pull in the rest of the ledger.
set(qledger_dir ${CMAKE_SOURCE_DIR}/bcs/ledger/qledger/ledger)
qchain_fuzz(NAME ledger_fuzz
  SRCS ledger_fuzz.cc ${qledger_dir}/genesis.cc ${qledger_dir}/blockid.cc
  DEPS qchain_txgen qchain_txhash qchain_bigint qchain_json qchain_cache qchain_qldgpb
       qchain_protos qchain_ledger_def)
