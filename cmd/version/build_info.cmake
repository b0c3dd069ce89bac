# Writes build_info.cc with the release name, the short commit id and the build time. The file
# is rewritten only when the commit changes, so an unchanged tree does not relink the program;
# the build time is that of the first build at the commit.
execute_process(COMMAND git -C ${SRC} rev-parse --short=7 HEAD OUTPUT_VARIABLE commit
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "0000000")
endif()
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
string(FIND "${old}" "kCommitID[] = \"${commit}\"" found)
string(FIND "${old}" "kVersion[] = \"${VERSION}\"" found_version)
if(found EQUAL -1 OR found_version EQUAL -1)
  string(TIMESTAMP now "%Y-%m-%d-%H:%M:%S")
  file(WRITE ${OUT} "// Generated at build time.\n#include \"cmd/version/version.h\"\n\n"
       "namespace qchain::cmd {\nconst char kVersion[] = \"${VERSION}\";\n"
       "const char kCommitID[] = \"${commit}\";\nconst char kBuildTime[] = \"${now}\";\n}\n")
endif()
