# One interface target that carries the warning flags to every product and test target.
add_library(motrek_warnings INTERFACE)
target_compile_options(motrek_warnings INTERFACE -Wall -Wextra)
if(MOTREK_WERROR)
  target_compile_options(motrek_warnings INTERFACE -Werror)
endif()
