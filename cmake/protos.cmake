# Protocol-buffer schemas compiled into C++ (and optionally gRPC) libraries.
#
#   qchain_proto_library(NAME <target> PROTOS <files...> [SRCS <hand-written files...>]
#                        [IMPORT_ROOT <dir>] [DEPS <proto targets or libraries...>]
#                        [IMPORT_DIRS <extra protoc -I dirs...>] [GRPC])
#
# SRCS are hand-written helpers compiled into the same library (one folder, one target).
#
# PROTOS are paths relative to the calling folder. By default a schema is known by its path
# from the repository root ("protos/ledger.proto"), its generated code lands in the build tree
# at the same place and is included as "protos/ledger.pb.h". With IMPORT_ROOT set to the
# calling folder a schema is known by its bare file name ("contract.proto"): its generated code
# still lands in the matching build folder and is included with the folder path from the
# build root ("kernel/contract/bridge/pb/contract.pb.h"); schemas in that folder import each
# other by bare name.
#
# Every schema is also compiled for Python into ${QCHAIN_PYTHON_PROTO_DIR} (build/python), so
# tests can decode records with an independent implementation; the target <NAME>_python
# builds those files.
#
# GRPC adds the service stubs (<file>.grpc.pb.h) and links gRPC++.
#
# A target remembers its import directories, so a schema of a dependent target can import it.

include_guard(GLOBAL)

find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED HINTS /usr/lib/x86_64-linux-gnu/cmake/grpc)

set(QCHAIN_PYTHON_PROTO_DIR ${CMAKE_BINARY_DIR}/python CACHE INTERNAL
    "Python modules generated from the schemas")

find_program(QCHAIN_PROTOC protoc REQUIRED)
find_program(QCHAIN_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

function(qchain_proto_library)
  cmake_parse_arguments(A "GRPC" "NAME;IMPORT_ROOT" "PROTOS;SRCS;DEPS;IMPORT_DIRS" ${ARGN})
  if(NOT A_IMPORT_ROOT)
    set(A_IMPORT_ROOT ${CMAKE_SOURCE_DIR})
  endif()
  get_filename_component(root ${A_IMPORT_ROOT} ABSOLUTE)
  file(RELATIVE_PATH root_rel ${CMAKE_SOURCE_DIR} ${root})
  if(root_rel STREQUAL "")
    set(out_root ${CMAKE_BINARY_DIR})
  else()
    set(out_root ${CMAKE_BINARY_DIR}/${root_rel})
  endif()

  # Import directories: our root, those of the proto targets we build on, any extra ones.
  set(import_dirs ${root})
  foreach(dep ${A_DEPS})
    if(TARGET ${dep})
      get_target_property(dep_dirs ${dep} QCHAIN_PROTO_IMPORT_DIRS)
      if(dep_dirs)
        list(APPEND import_dirs ${dep_dirs})
      endif()
    endif()
  endforeach()
  list(APPEND import_dirs ${A_IMPORT_DIRS})
  list(REMOVE_DUPLICATES import_dirs)
  set(include_flags)
  foreach(dir ${import_dirs})
    list(APPEND include_flags -I ${dir})
  endforeach()

  set(srcs)
  set(hdrs)
  set(pys)
  set(dep_protos)
  foreach(dep ${A_DEPS})
    if(TARGET ${dep})
      get_target_property(dep_files ${dep} QCHAIN_PROTO_FILES)
      if(dep_files)
        list(APPEND dep_protos ${dep_files})
      endif()
    endif()
  endforeach()
  set(abs_protos)
  foreach(proto ${A_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE)
    list(APPEND abs_protos ${abs})
  endforeach()

  foreach(abs ${abs_protos})
    file(RELATIVE_PATH rel ${root} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(outs ${out_root}/${stem}.pb.cc ${out_root}/${stem}.pb.h)
    set(py_out ${QCHAIN_PYTHON_PROTO_DIR}/${stem}_pb2.py)
    set(args --cpp_out=${out_root} --python_out=${QCHAIN_PYTHON_PROTO_DIR})
    set(tools ${QCHAIN_PROTOC})
    if(A_GRPC)
      list(APPEND outs ${out_root}/${stem}.grpc.pb.cc ${out_root}/${stem}.grpc.pb.h)
      list(APPEND args --grpc_out=${out_root}
           --plugin=protoc-gen-grpc=${QCHAIN_GRPC_CPP_PLUGIN})
      list(APPEND tools ${QCHAIN_GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outs} ${py_out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_root} ${QCHAIN_PYTHON_PROTO_DIR}
      COMMAND ${QCHAIN_PROTOC} ${include_flags} ${args} ${abs}
      DEPENDS ${abs} ${abs_protos} ${dep_protos} ${tools}
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(FILTER outs INCLUDE REGEX "\\.cc$")
    list(APPEND srcs ${outs})
    list(APPEND pys ${py_out})
  endforeach()

  add_library(${A_NAME} STATIC ${srcs} ${A_SRCS})
  set(own ${A_SRCS})
  list(FILTER own INCLUDE REGEX "\\.(cc|cpp)$")
  if(own)
    set_source_files_properties(${own} PROPERTIES
      COMPILE_OPTIONS "-Wall;-Wextra;-Wno-unused-parameter")
  endif()
  # Generated code includes its schema's imports by their import path, from the output root.
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${out_root})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} protobuf::libprotobuf)
  if(A_GRPC)
    target_link_libraries(${A_NAME} PUBLIC gRPC::grpc++)
  endif()
  set_target_properties(${A_NAME} PROPERTIES
    QCHAIN_PROTO_IMPORT_DIRS "${import_dirs}"
    QCHAIN_PROTO_FILES "${abs_protos};${dep_protos}")
  add_custom_target(${A_NAME}_python DEPENDS ${pys})
  add_dependencies(${A_NAME} ${A_NAME}_python)
endfunction()
