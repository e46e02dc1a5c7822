# motrek_windows_resources(TARGET DESCRIPTION): on Windows, gives the executable TARGET its
# manifest (UTF-8 code page, run as the invoking user, long paths) and its version resource
# with DESCRIPTION; elsewhere does nothing.
function(motrek_windows_resources target description)
  if(NOT WIN32)
    return()
  endif()
  set(MOTREK_RC_NAME ${target})
  set(MOTREK_RC_DESCRIPTION "${description}")
  set(MOTREK_RC_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/app.manifest.in ${MOTREK_RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/app.rc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  # The resource compiler reads the manifest when it compiles the script.
  set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc APPEND PROPERTY OBJECT_DEPENDS
               ${MOTREK_RC_MANIFEST})
endfunction()
