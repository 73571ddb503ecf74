# Debian packages from the installed components (cpack -G DEB in a tree configured with
# -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib; tools/lib/package_check.sh does):
#   kvetto       component runtime: kvetto-scm, kvetto-sc, libkvwin32.so, the debug and
#                emulation libraries, the systemd unit, the init script and platform.ini,
#                the Ansible module
#   kvetto-dev   component dev: headers, the framework's static libraries, the CMake package,
#                kvetto.pc, the guide and the heartbeat example
#   kvetto-tone  component tone: KvettoTone (with its KvettoTone.INI), ToneClient, wavinfo
#   kvetto-services  component window: the services window (Qt 6)
if(KVETTO_WINDOWS)
    return()
endif()

set(KVETTO_DEB_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
# The maintainer of the packages (their Maintainer field), who also signs the changelogs.
set(KVETTO_PACKAGE_CONTACT "Kvetto developers <kvetto@example.org>" CACHE STRING
    "The maintainer named in the Debian packages")

# What every package carries in /usr/share/doc/<package>: copyright and changelog.
function(kvetto_package_docs package component)
    set(doc ${CMAKE_INSTALL_DATADIR}/doc/${package})
    install(FILES ${KVETTO_DEB_DIR}/copyright DESTINATION ${doc} COMPONENT ${component})
    # A native package (no Debian revision): its changelog is changelog.gz.
    set(changelog ${PROJECT_BINARY_DIR}/packaging/${package}/changelog)
    configure_file(${KVETTO_DEB_DIR}/changelog.in ${changelog} @ONLY)
    # Compressed as Debian wants it, with no time stamp so that builds are reproducible.
    file(ARCHIVE_CREATE OUTPUT ${changelog}.gz PATHS ${changelog} FORMAT raw COMPRESSION GZip
         MTIME 0)
    install(FILES ${changelog}.gz DESTINATION ${doc} COMPONENT ${component})
endfunction()

# Findings of lintian that do not apply, each with its reason in the file.
install(FILES ${KVETTO_DEB_DIR}/kvetto.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME kvetto COMPONENT runtime)

kvetto_package_docs(kvetto runtime)
kvetto_package_docs(kvetto-dev dev)
install(FILES ${PROJECT_SOURCE_DIR}/docs/guide.md ${PROJECT_SOURCE_DIR}/docs/porting.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kvetto-dev COMPONENT dev)
foreach(example heartbeat winsvc-c winsvc-cpp)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/${example}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kvetto-dev/examples COMPONENT dev
            PATTERN build EXCLUDE)
endforeach()
# The Ansible module (contrib/ansible), for the machine that runs the playbooks: in kvetto's
# data directory, and linked from the directory Ansible searches for modules by default
# (share/ansible/plugins/modules), so that a playbook finds it without being told where.
install(FILES ${PROJECT_SOURCE_DIR}/contrib/ansible/kvetto_service.py
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kvetto/ansible COMPONENT runtime)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging/ansible)
file(CREATE_LINK ../../../kvetto/ansible/kvetto_service.py
     ${PROJECT_BINARY_DIR}/packaging/ansible/kvetto_service.py SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/packaging/ansible/kvetto_service.py
        DESTINATION ${CMAKE_INSTALL_DATADIR}/ansible/plugins/modules COMPONENT runtime)

if(KVETTO_BUILD_TONE)
    kvetto_package_docs(kvetto-tone tone)
endif()
if(KVETTO_BUILD_CLIENT)
    kvetto_package_docs(kvetto-services window)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvetto)
set(CPACK_PACKAGE_VENDOR "Kvetto")
set(CPACK_PACKAGE_CONTACT ${KVETTO_PACKAGE_CONTACT})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(KVETTO_BUILD_TONE AND KVETTO_BUILD_CLIENT)
    list(APPEND CPACK_COMPONENTS_ALL tone)
endif()
if(KVETTO_BUILD_CLIENT)
    list(APPEND CPACK_COMPONENTS_ALL window)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kvetto.invalid/")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(version_dep "(= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME kvetto)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
    "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1, libsqlite3-0, libasound2")
if(KVETTO_HAVE_SYSTEMD)
    string(APPEND CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS ", libsystemd0")
endif()
# kvetto-sc's completion is read by bash-completion's loader; the module by Ansible.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "ansible-core | ansible")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "service host framework: service manager and Linux layer
kvetto-scm, the service control manager daemon (with its systemd unit),
kvetto-sc, its command-line tool, and libkvwin32, the layer of Windows
operations that Kvetto service hosts run on, with the debug library
(Tracehost) and the emulation library; and an Ansible module that
manages a service of a machine's Kvetto service manager.")
# The files in /etc are the administrator's: dpkg keeps their changes on upgrades and
# removals and deletes them on purge. (Only a tree for the prefix /usr puts them in /etc.)
# kvetto_conffiles(package files...) sets kvetto_conffiles_<package> to the control file.
function(kvetto_conffiles package)
    set(kvetto_conffiles_${package} "" PARENT_SCOPE)
    if(IS_ABSOLUTE "${KVETTO_INSTALL_SYSCONFDIR}")
        list(TRANSFORM ARGN PREPEND ${KVETTO_INSTALL_SYSCONFDIR}/)
        list(JOIN ARGN "\n" lines)
        set(file ${PROJECT_BINARY_DIR}/packaging/${package}/conffiles)
        file(WRITE ${file} "${lines}\n")
        set(kvetto_conffiles_${package} ${file} PARENT_SCOPE)
    endif()
endfunction()
kvetto_conffiles(kvetto init.d/kvetto-scm kvetto/platform.ini)
kvetto_conffiles(kvetto-tone kvetto/KvettoTone.INI)
# invoke-rc.d --skip-systemd-native and deb-systemd-helper in the maintainer scripts.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${KVETTO_DEB_DIR}/postinst ${KVETTO_DEB_DIR}/prerm ${KVETTO_DEB_DIR}/postrm
    ${kvetto_conffiles_kvetto})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME kvetto-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "kvetto ${version_dep}, g++ (>= 4:12), cmake (>= 3.25)")
# pkg-config for kvetto-windows.pc; windmc compiles the message files of Windows services.
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "pkg-config, binutils-mingw-w64-x86-64")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "service host framework: development files
Headers, the framework's libraries, the CMake package (find_package(Kvetto))
and the pkg-config files for writing service hosts with Kvetto, with a guide
and an example service (heartbeat); and the Windows headers (windows.h,
tchar.h, strsafe.h, ...) with which a Windows service builds unchanged, with
a porting guide and two sample services.")

set(CPACK_DEBIAN_TONE_PACKAGE_NAME kvetto-tone)
set(CPACK_DEBIAN_TONE_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_TONE_PACKAGE_DEPENDS "kvetto ${version_dep}, libc6 (>= 2.36), \
libstdc++6 (>= 12), libgcc-s1, libqt6widgets6, libqt6gui6, libqt6core6")
set(CPACK_DEBIAN_TONE_PACKAGE_CONTROL_EXTRA ${kvetto_conffiles_kvetto-tone})
set(CPACK_DEBIAN_TONE_DESCRIPTION
    "tone demo of the service host framework
KvettoTone installs, runs and removes tone services that play the notes
posted to them; ToneClient is a one-button window that plays a melody
through one; wavinfo analyses a WAV capture of the notes.")

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME kvetto-services)
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "kvetto ${version_dep}, libc6 (>= 2.36), \
libstdc++6 (>= 12), libgcc-s1, libqt6widgets6, libqt6gui6, libqt6core6")
set(CPACK_DEBIAN_WINDOW_DESCRIPTION
    "services window of the service host framework
kvetto-services shows the services of a Kvetto service manager, this
machine's or another's over SSH, with their state, start type and
account; it starts, stops, pauses and restarts them, changes their
settings and recovery actions, and shows their event-log entries.")

include(CPack)
