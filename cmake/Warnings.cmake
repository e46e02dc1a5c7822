# One interface target that carries the warning flags to every product and test target.
add_library(motrek_warnings INTERFACE)
target_compile_options(motrek_warnings INTERFACE -Wall -Wextra)
if(MOTREK_WERROR)
  target_compile_options(motrek_warnings INTERFACE -Werror)
endif()

# g++ 12 at -O3 warns, falsely, of overlapping copies (-Wrestrict) inside std::string when a
# literal of at most one character is put in front of a temporary string, as in
# (i ? "|" : "") + text. The warning is silenced for that compiler alone and only in the
# source files named here, each of which holds that pattern.
function(motrek_false_restrict_warning)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                                PROPERTIES COMPILE_OPTIONS -Wno-restrict)
  endif()
endfunction()
