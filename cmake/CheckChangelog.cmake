# cmake -DVERSION=X -DCHANGELOG=PATH -P CheckChangelog.cmake: fails unless the newest entry of
# the Debian changelog at PATH is for version X. The package takes its version from there,
# and scripts/release stops when it is not the project's: a bump is caught here first.
file(STRINGS "${CHANGELOG}" head LIMIT_COUNT 1)
if(NOT head MATCHES "^motrek \\(([^)]+)\\)")
  message(FATAL_ERROR "${CHANGELOG}: no entry at the top: ${head}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG} is at version ${CMAKE_MATCH_1}, the project at ${VERSION}:"
                      " add an entry for ${VERSION} (dch -v ${VERSION})")
endif()
