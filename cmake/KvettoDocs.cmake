# The documentation the packages carry (Linux): docs/ in /usr/share/doc/kvetto, the manual
# pages and kvetto-sc's bash completion (installed with kvetto-sc).
if(KVETTO_WINDOWS)
    return()
endif()

# The pages of docs/ and the pictures they show. The guide goes with kvetto-dev as well,
# where its commands expect the example beside it.
file(GLOB kvetto_doc_pages ${PROJECT_SOURCE_DIR}/docs/*.md)
file(GLOB kvetto_doc_images ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${kvetto_doc_pages} ${kvetto_doc_images}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kvetto COMPONENT runtime)

# Manual pages, made at build time by help2man from what each program prints for --help and
# --version, so that the page and the program never disagree; docs/man/<program>.h2m adds
# the sections --help lacks (SEE ALSO, FILES, ...). Without help2man the tree builds and
# installs without them. Each page goes to the package of its program.
find_program(KVETTO_HELP2MAN help2man)
find_program(KVETTO_GZIP gzip)
if(NOT KVETTO_HELP2MAN OR NOT KVETTO_GZIP)
    message(STATUS "help2man or gzip not found: no manual pages")
    return()
endif()

# kvetto_man_page(target section "what it is"): <target>.<section>.gz, installed to
# share/man/man<section>.
function(kvetto_man_page target section summary)
    if(NOT TARGET ${target})
        return()
    endif()
    set(dir ${PROJECT_BINARY_DIR}/man)
    set(page ${dir}/${target}.${section})
    set(include ${PROJECT_SOURCE_DIR}/docs/man/${target}.h2m)
    # The programs run in a platform root of their own: answering --help and --version
    # they should touch none, and whatever a start-up makes (a framework program's message
    # listener) lands there, never in the system root of the machine that builds.
    add_custom_command(OUTPUT ${page}.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/root
        COMMAND ${CMAKE_COMMAND} -E env KVETTO_ROOT=${dir}/root --unset=DISPLAY
                ${KVETTO_HELP2MAN} --no-info --section=${section} --name=${summary}
                --include=${include} --output=${page} $<TARGET_FILE:${target}>
        COMMAND ${KVETTO_GZIP} -9nf ${page}
        DEPENDS ${target} ${include}
        COMMENT "Manual page ${target}(${section})"
        VERBATIM)
    add_custom_target(man-${target} ALL DEPENDS ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
            COMPONENT ${KVETTO_COMPONENT_${target}})
endfunction()

kvetto_man_page(kvetto-sc 1 "command-line tool of the Kvetto service manager")
kvetto_man_page(kvetto-scm 8 "service control manager of a Kvetto platform root")
kvetto_man_page(kvetto-services 1 "window of the services of a Kvetto service manager")
kvetto_man_page(KvettoTone 1 "install, run and remove the Kvetto tone services")
kvetto_man_page(ToneClient 1 "play a melody through the running Kvetto tone service")
kvetto_man_page(wavinfo 1 "the notes and silences of a WAV capture of Beep")
