# The object store's list pages, and LevelDB files damaged on disk read through the storage layer.
qchain_fuzz(NAME s3_list_fuzz SRCS s3_list_fuzz.cc DEPS qchain_s3)
qchain_fuzz(NAME storage_files_fuzz SRCS storage_files_fuzz.cc
  DEPS qchain_leveldb qchain_mstorage qchain_utils)
