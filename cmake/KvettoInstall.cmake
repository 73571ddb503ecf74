# The installed layout and the rules that produce it.
#
#   <prefix>/bin                  the programs
#   <prefix>/<libdir>/kvetto      libkvwin32.so, the libraries loaded by name (debug and
#                                 emulation libraries) and the static framework libraries
#   <prefix>/include/kvetto       the public headers (win32/, runtime/, platform/, framework/)
#   <prefix>/include/kvetto/windows  the Windows headers (windows.h, tchar.h, strsafe.h, ...)
#   <prefix>/<libdir>/cmake/Kvetto     the CMake package (find_package(Kvetto CONFIG))
#   <prefix>/<libdir>/pkgconfig   kvetto.pc (the framework), kvetto-windows.pc (the Windows
#                                 headers and the layer)
#   /etc (for the prefix /usr)    kvetto/platform.ini and kvetto/KvettoTone.INI, the
#                                 settings; init.d/kvetto-scm, the manager's init script.
#                                 Other prefixes get them in <prefix>/etc, for an
#                                 administrator to copy: the layer reads /etc/kvetto.
#
# Everything is found relative to the program or library that needs it, so an installed
# tree can be moved: programs carry the RUNPATH $ORIGIN/../lib/kvetto (the relative path
# from bin to the library directory), the libraries there $ORIGIN, and the layer finds its
# library and program directories from where it was loaded itself.

set(KVETTO_INSTALL_PKGLIBDIR ${CMAKE_INSTALL_LIBDIR}/kvetto)
set(KVETTO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kvetto)
set(KVETTO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kvetto)
foreach(dir CMAKE_INSTALL_BINDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
    if(IS_ABSOLUTE "${${dir}}")
        message(FATAL_ERROR "${dir} is absolute (${${dir}}): the installed tree must be "
                            "relocatable, give it relative to the prefix")
    endif()
endforeach()
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(KVETTO_INSTALL_SYSCONFDIR /etc)
else()
    set(KVETTO_INSTALL_SYSCONFDIR ${CMAKE_INSTALL_SYSCONFDIR})
endif()
file(RELATIVE_PATH KVETTO_BINDIR_TO_PKGLIBDIR /p/${CMAKE_INSTALL_BINDIR} /p/${KVETTO_INSTALL_PKGLIBDIR})
file(RELATIVE_PATH KVETTO_PKGLIBDIR_TO_BINDIR /p/${KVETTO_INSTALL_PKGLIBDIR} /p/${CMAKE_INSTALL_BINDIR})

# kvetto_install_programs(targets...): programs installed to bin. On Linux they are linked
# with the RUNPATH they keep once installed. CMake would otherwise link the build tree's
# absolute path padded with empty entries (room for its rewrite at install time), and the
# loader reads an empty entry as the current directory. $ORIGIN itself comes second: in the
# build tree the libraries lie beside the programs.
function(kvetto_install_programs)
    foreach(target IN LISTS ARGN)
        if(NOT KVETTO_WINDOWS)
            set_target_properties(${target} PROPERTIES
                BUILD_WITH_INSTALL_RPATH ON
                INSTALL_RPATH "$ORIGIN/${KVETTO_BINDIR_TO_PKGLIBDIR}:$ORIGIN")
        endif()
        install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
                COMPONENT ${KVETTO_COMPONENT_${target}})
    endforeach()
endfunction()

# kvetto_install_modules(targets...): shared libraries installed to the library directory
# (the layer and the libraries loaded by name); beside the programs on Windows.
function(kvetto_install_modules)
    foreach(target IN LISTS ARGN)
        if(KVETTO_WINDOWS)
            install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
                    COMPONENT ${KVETTO_COMPONENT_${target}})
        else()
            set_target_properties(${target} PROPERTIES
                BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
            install(TARGETS ${target} LIBRARY DESTINATION ${KVETTO_INSTALL_PKGLIBDIR}
                    COMPONENT ${KVETTO_COMPONENT_${target}})
        endif()
    endforeach()
endfunction()

# kvetto_public_library(target export-name dir): a library of the framework that services
# link: its headers (every .h in dir) and, on Linux, the library in the CMake package as
# Kvetto::<export-name>.
function(kvetto_public_library target export_name dir)
    target_include_directories(${target} INTERFACE
        $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
        $<INSTALL_INTERFACE:${KVETTO_INSTALL_INCLUDEDIR}>)
    target_compile_features(${target} INTERFACE cxx_std_20)
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
    add_library(Kvetto::${export_name} ALIAS ${target})
    file(GLOB headers RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${dir}/*.h)
    foreach(header IN LISTS headers)
        get_filename_component(header_dir ${header} DIRECTORY)
        install(FILES ${PROJECT_SOURCE_DIR}/${header}
                DESTINATION ${KVETTO_INSTALL_INCLUDEDIR}/${header_dir} COMPONENT dev)
    endforeach()
    if(KVETTO_WINDOWS)
        return()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
        # The layer: in the runtime package, named in the CMake package of the dev one.
        set_target_properties(${target} PROPERTIES
            BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
        install(TARGETS ${target} EXPORT KvettoTargets
                LIBRARY DESTINATION ${KVETTO_INSTALL_PKGLIBDIR} COMPONENT runtime)
    else()
        install(TARGETS ${target} EXPORT KvettoTargets
                ARCHIVE DESTINATION ${KVETTO_INSTALL_PKGLIBDIR} COMPONENT dev)
    endif()
endfunction()

# The CMake package and the pkg-config file (Linux).
function(kvetto_install_package)
    if(KVETTO_WINDOWS)
        return()
    endif()
    include(CMakePackageConfigHelpers)
    install(EXPORT KvettoTargets NAMESPACE Kvetto:: DESTINATION ${KVETTO_INSTALL_CMAKEDIR}
            COMPONENT dev)
    configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KvettoConfig.cmake.in
        ${PROJECT_BINARY_DIR}/KvettoConfig.cmake INSTALL_DESTINATION ${KVETTO_INSTALL_CMAKEDIR}
        PATH_VARS KVETTO_INSTALL_PKGLIBDIR CMAKE_INSTALL_BINDIR)
    write_basic_package_version_file(${PROJECT_BINARY_DIR}/KvettoConfigVersion.cmake
        COMPATIBILITY SameMinorVersion)
    install(FILES ${PROJECT_BINARY_DIR}/KvettoConfig.cmake
                  ${PROJECT_BINARY_DIR}/KvettoConfigVersion.cmake
            DESTINATION ${KVETTO_INSTALL_CMAKEDIR} COMPONENT dev)
    # The prefix is the one the tree is installed to (cmake --install --prefix included),
    # written when it is installed, as a plain normalised path: pkg-config does not resolve
    # "..", and what -L and -rpath name should be the directory itself.
    # kvetto.pc is the framework; kvetto-windows.pc the Windows headers and the layer alone.
    set(KVETTO_PC_PREFIX "@KVETTO_PC_PREFIX@")
    foreach(pc kvetto kvetto-windows)
        configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc.in
                       @ONLY)
        install(CODE "
            cmake_path(SET prefix NORMALIZE \"\${CMAKE_INSTALL_PREFIX}\")
            string(REGEX REPLACE \"/+$\" \"\" KVETTO_PC_PREFIX \"\${prefix}\")
            configure_file(\"${PROJECT_BINARY_DIR}/${pc}.pc.in\" \"${PROJECT_BINARY_DIR}/${pc}.pc\"
                           @ONLY)" COMPONENT dev)
        install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc
                DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
    endforeach()
endfunction()

# Which package each installed target goes to (see cmake/KvettoPackaging.cmake).
set(KVETTO_COMPONENT_kvwin32 runtime)
set(KVETTO_COMPONENT_tracehost runtime)
set(KVETTO_COMPONENT_kvettosvc runtime)
set(KVETTO_COMPONENT_kvetto-scm runtime)
set(KVETTO_COMPONENT_kvetto-sc runtime)
set(KVETTO_COMPONENT_KvettoTone tone)
set(KVETTO_COMPONENT_ToneClient tone)
set(KVETTO_COMPONENT_wavinfo tone)
set(KVETTO_COMPONENT_kvetto-services window)
