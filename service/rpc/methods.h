// The unary methods of service Qchain: X(method, request, reply), in the schema's order.
#pragma once

// Applies a macro of the caller's choice to the unary methods, one row after another, so that code
// needed per method can be generated from a single list. The caller defines X with three
// parameters and passes its name; for the PostTx row it receives PostTx, TxStatus and CommonReply.
// Nothing separates the rows, so X must bring its own semicolon or comma. The message names are
// unqualified, so X adds a namespace or is used where they resolve. Request and reply may be the
// same type, as in QueryTx, so X cannot overload on them. A new row needs a trailing backslash
// unless it is last.
#define QC_QCHAIN_METHODS(X)                                                          \
  X(SelectUTXOBySize, UtxoInput, UtxoOutput)                                          \
  X(PostTx, TxStatus, CommonReply)                                                    \
  X(QueryACL, AclStatus, AclStatus)                                                   \
  X(QueryUtxoRecord, UtxoRecordDetail, UtxoRecordDetail)                              \
  X(QueryContractStatData, ContractStatDataRequest, ContractStatDataResponse)         \
  X(GetAccountContracts, GetAccountContractsRequest, GetAccountContractsResponse)     \
  X(QueryTx, TxStatus, TxStatus)                                                      \
  X(GetBalance, AddressStatus, AddressStatus)                                         \
  X(GetBalanceDetail, AddressBalanceStatus, AddressBalanceStatus)                     \
  X(GetFrozenBalance, AddressStatus, AddressStatus)                                   \
  X(GetBlock, BlockID, Block)                                                         \
  X(GetBlockByHeight, BlockHeight, Block)                                             \
  X(GetBlockChainStatus, BCStatus, BCStatus)                                          \
  X(GetBlockChains, CommonIn, BlockChains)                                            \
  X(GetSystemStatus, CommonIn, SystemsStatusReply)                                    \
  X(GetConsensusStatus, ConsensusStatRequest, ConsensusStatus)                        \
  X(GetNetURL, CommonIn, RawUrl)                                                      \
  X(SelectUTXO, UtxoInput, UtxoOutput)                                                \
  X(PreExecWithSelectUTXO, PreExecWithSelectUTXORequest, PreExecWithSelectUTXOResponse) \
  X(DposCandidates, DposCandidatesRequest, DposCandidatesResponse)                    \
  X(DposNominateRecords, DposNominateRecordsRequest, DposNominateRecordsResponse)     \
  X(DposNomineeRecords, DposNomineeRecordsRequest, DposNomineeRecordsResponse)        \
  X(DposVoteRecords, DposVoteRecordsRequest, DposVoteRecordsResponse)                 \
  X(DposVotedRecords, DposVotedRecordsRequest, DposVotedRecordsResponse)              \
  X(DposCheckResults, DposCheckResultsRequest, DposCheckResultsResponse)              \
  X(DposStatus, DposStatusRequest, DposStatusResponse)                                \
  X(GetAccountByAK, AK2AccountRequest, AK2AccountResponse)                            \
  X(GetAddressContracts, AddressContractsRequest, AddressContractsResponse)           \
  X(PreExec, InvokeRPCRequest, InvokeRPCResponse)
