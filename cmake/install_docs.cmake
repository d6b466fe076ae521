# What the install puts beside the programs: their manual pages gzipped,
# and under share/doc/tessary the user's guide, the copyright file and the
# demo's drive root as an example to start from.

find_program(GZIP gzip REQUIRED)

# tessary_install_man(PAGE...): each page of doc/ (e.g. tessary.1) is
# gzipped at build time and installed in its section's folder.
function(tessary_install_man)
  foreach(page ${ARGN})
    string(REGEX MATCH "[0-9]+$" section "${page}")
    set(source ${PROJECT_SOURCE_DIR}/doc/${page})
    set(gz ${PROJECT_BINARY_DIR}/man/${page}.gz)
    # -n: no name or time stamp inside, so the same page gives the same file.
    add_custom_command(OUTPUT ${gz}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                       COMMAND ${GZIP} -n -9 -c ${source} > ${gz}
                       DEPENDS ${source}
                       COMMENT "Compressing the manual page ${page}")
    string(REPLACE "." "_" target man_${page})
    add_custom_target(${target} ALL DEPENDS ${gz})
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
endfunction()

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/doc/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/demo/root/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
